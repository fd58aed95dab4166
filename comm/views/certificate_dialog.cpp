/*
 * Words the certificate question and turns the button pressed into a TlsAnswer. Registration hands
 * the TLS layer a callback that runs the modal dialog; WM_INITDIALOG fills in the certificate's
 * facts, and a button ends the dialog with its own control number. That number is mapped to the
 * answer once the dialog has closed.
 */
#include "comm/views/certificate_dialog.h"

#include "platform/dialog.h"
#include "platform/msgbox.h"

#include <string>

namespace {

std::string heading_of(const TlsCertificateFacts& f) {
    const std::string where = f.host + ":" + std::to_string(f.port);
    if (f.changed)
        return "The certificate of " + where +
               " is not the one you trusted before. Someone may be listening in, or the server has a new certificate.";
    return "The certificate of " + where + " could not be checked. Someone may be listening in.";
}

std::string why_of(const TlsCertificateFacts& f) {
    std::string text;
    // The separator goes before each reason but the first, so "a" and "b" give "a\nb" without a
    // stray line break at either end.
    for (const std::string& reason : f.reasons) text += (text.empty() ? "" : "\n") + reason;
    return text;
}

void fill(Hwnd dlg, const TlsCertificateFacts& f) {
    set_dlg_item_text(dlg, kTlsCertHeading, heading_of(f));
    set_dlg_item_text(dlg, kTlsCertWhy, why_of(f));
    set_dlg_item_text(dlg, kTlsCertSubject, f.subject);
    set_dlg_item_text(dlg, kTlsCertIssuer, f.issuer);
    set_dlg_item_text(dlg, kTlsCertValidity, f.valid_from + " to " + f.valid_until);
    set_dlg_item_text(dlg, kTlsCertFingerprint, f.fingerprint);
    // Focus starts on Cancel, the answer that refuses the certificate.
    set_dlg_item_focus(dlg, IDCANCEL);
}

}  // namespace

TlsAnswer tls_certificate_dialog(Hwnd owner, const TlsCertificateFacts& facts) {
    // Holds facts by reference, which works because the dialog is modal and ends before this
    // function returns.
    WndProc proc = [&](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            fill(dlg, facts);
            return 0;
        }
        if (message != WM_COMMAND) return 0;
        switch (command_id(w)) {
        case kTlsCertConnectOnce: end_dialog(dlg, kTlsCertConnectOnce); break;
        case kTlsCertAlwaysTrust: end_dialog(dlg, kTlsCertAlwaysTrust); break;
        case IDCANCEL: end_dialog(dlg, IDCANCEL); break;
        default: break;
        }
        return 0;
    };
    switch (run_dialog_box(owner, kTlsCertificateDialog, proc)) {
    case kTlsCertConnectOnce: return TlsAnswer::connect_once;
    case kTlsCertAlwaysTrust: return TlsAnswer::always_trust;
    default: return TlsAnswer::cancel;  // SECURITY: anything but a clear yes refuses the certificate
    }
}

void tls_certificate_dialog_register() {
    // No owner window is known here, so the dialog is opened with owner 0.
    comm_tls_set_question([](const TlsCertificateFacts& facts) { return tls_certificate_dialog(0, facts); });
}
