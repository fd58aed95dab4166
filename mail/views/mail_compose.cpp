// The compose window "Send Mail Message" (dialog 126, modeless): new, reply and forward,
// aliases from ALIAS.RC, an attachment with its method, a signature, Insert File, Save and
// Send through the SMTP client.
#include "mail/alias_expand.h"
#include "mail/mail_window.h"
#include "mail/send/header_encoding.h"
#include "mail/send/smtp_client.h"
#include "mail/views/mail_dialogs.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/fonts.h"
#include "shell/text_helpers.h"
#include "shell/ui_helpers.h"

#include <QComboBox>
#include <QPlainTextEdit>

#include <fstream>
#include <sstream>
#include <strings.h>

namespace {

// The most bytes taken from a signature or an inserted file, and the length to which a quoted or
// forwarded body is cut.
constexpr std::size_t kBodyMax = 32256;
constexpr int kHelpButton = 3, kComposeHelp = 353;
// 0 when there is no compose window. The handle alone is not trusted: the functions that other
// files call also ask is_window.
Hwnd g_compose = 0;
std::vector<MailAlias> g_aliases;
int g_mode = COMPOSE_NEW;
// Noted by on_send and written to the settings only when WM_SMTP_DONE reports success; both are
// emptied on either outcome.
std::string g_sent_attachment, g_sent_signature;

// Null when the control is missing or is of another class, so callers test the result before using
// it.
QPlainTextEdit* editor(Hwnd dlg) { return qobject_cast<QPlainTextEdit*>(dialog_control(dlg, 10607)); }

bool is_none(const std::string& s) { return s.empty() || strcasecmp(s.c_str(), "None") == 0; }

// SECURITY: header fields typed or pasted here carry no line breaks or control characters.
std::string field(Hwnd dlg, int id, std::size_t max) {
    // Cleaned before it is cut, so max applies to the text that is really used.
    std::string v = header_safe(get_dlg_item_text(dlg, id));
    if (v.size() > max) v.resize(max);
    return v;
}

// Reads at most max bytes; gcount trims the buffer to what arrived, so a longer file is cut
// without notice. ok says only that the file opened, and a failed open gives an empty string.
std::string read_file(const std::string& path, std::size_t max, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string out(max, '\0');
    in.read(out.data(), static_cast<std::streamsize>(max));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Each round drops leading spaces and then one "Re:" in any letter case, so " Re: RE: Lunch"
// becomes "Lunch" and prefixes do not pile up in long exchanges. The loop ends because a further
// round needs three characters removed; a subject of spaces alone becomes empty.
std::string strip_re(std::string subject) {
    for (;;) {
        const auto start = subject.find_first_not_of(' ');
        subject = start == std::string::npos ? "" : subject.substr(start);
        if (subject.size() >= 3 && strncasecmp(subject.c_str(), "RE:", 3) == 0) subject = subject.substr(3);
        else return subject;
    }
}

// Resets the form for a mode. It runs for a new dialog and again for one already open, so fields
// and lists are emptied before they are filled. The method list 12608 is the exception:
// compose_proc fills it once, before the first call.
void set_up_mode(Hwnd dlg, int mode) {
    g_mode = mode;
    MailState& s = mail_state();
    set_window_text(dlg, mode == COMPOSE_REPLY ? "Send Reply" : mode == COMPOSE_FORWARD ? "Forward Mail Message"
                                                                                       : "Send Mail Message");
    // An address remembered from an earlier send is added to the lists once and then forgotten;
    // the list_find test keeps a known address from appearing twice.
    if (!s.remembered_address.empty() && list_find(dlg, 12603, s.remembered_address) < 0) {
        list_add(dlg, 12602, s.remembered_address);
        list_add(dlg, 12603, s.remembered_address);
    }
    s.remembered_address.clear();
    // Filling a combo's list makes its first entry the text: the fields start empty.
    set_dlg_item_text(dlg, 12602, "");
    set_dlg_item_text(dlg, 10603, "");
    set_dlg_item_text(dlg, 12605, "");
    list_reset(dlg, 12606);
    list_add(dlg, 12606, "None");
    const std::string last_attachment = read_setting("pop", "Attachment", "");
    if (!last_attachment.empty()) list_add(dlg, 12606, last_attachment);
    // The last attachment is offered in the list but "None" stays chosen, so the file does not go
    // out again unless the user picks it. The method box is disabled below for the same reason.
    list_select(dlg, 12606, 0);
    const int method = list_find(dlg, 12608, read_setting("pop", "Attachmethod", ""));
    list_select(dlg, 12608, method >= 0 ? method : 0);
    enable_dlg_item(dlg, 12608, false);
    list_reset(dlg, 12609);
    list_add(dlg, 12609, "None");
    list_select(dlg, 12609, 0);
    const std::string sig = read_setting("pop", "SignatureFile", "");
    // Unlike the attachment, the stored signature is selected at once and goes with the next
    // message unless the user changes it.
    if (!sig.empty()) list_select(dlg, 12609, list_add(dlg, 12609, sig));
    std::string body;
    const std::string shown = mail_panes().text;
    if (mode == COMPOSE_FORWARD) {
        body = "---- Begin Forwarded Message ----\r\n" + shown + "\r\n---- End Forwarded Message ----\r\n";
    } else if (mode == COMPOSE_REPLY) {
        // The first blank line ends the headers, and the reply quotes only what follows; without
        // one the whole text is quoted. "From: a\r\n\r\nHi\r\nBye" gives ">Hi\r\n>Bye\r\n".
        const auto blank = shown.find("\r\n\r\n");
        const std::string quoted = blank == std::string::npos ? shown : shown.substr(blank + 4);
        std::istringstream in(quoted);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            body += ">" + line + "\r\n";
        }
    }
    // The limit is applied while each line end still counts as two characters; the CRs are taken
    // out afterwards for the editor.
    if (body.size() > kBodyMax) body.resize(kBodyMax);
    std::string plain = body;
    std::erase(plain, '\r');
    if (QPlainTextEdit* e = editor(dlg)) e->setPlainText(QString::fromStdString(plain));
    const std::string subject = strip_re(s.subject);
    if (mode == COMPOSE_REPLY) {
        set_dlg_item_text(dlg, 12602, extract_address(s.reply_address));
        if (!subject.empty()) set_dlg_item_text(dlg, 10603, "Re: " + subject);
    } else if (mode == COMPOSE_FORWARD && !subject.empty()) {
        set_dlg_item_text(dlg, 10603, "Fwd: " + subject);
    }
    enable_dlg_item(dlg, 12613, !get_dlg_item_text(dlg, 12602).empty());
}

// Locks the form while a message is going out and frees it afterwards. mail_compose_open takes a
// disabled 10603 as the sign of a running send, so that id has to stay in the list.
void set_controls(Hwnd dlg, bool on) {
    for (int id : {12602, 10603, 12605, 12606, 12607, 12608, 12609, 12610, 10610, 12612, 12613, 2})
        enable_dlg_item(dlg, id, on);
    // The loop has just enabled the method box too; without an attachment it must be off again.
    if (on) enable_dlg_item(dlg, 12608, !is_none(get_dlg_item_text(dlg, 12606)));
    if (QPlainTextEdit* e = editor(dlg)) e->setReadOnly(!on);
}

// Gathers the message, locks the form and sends over the open POP3 connection or by SMTP.
// Whichever way is taken, a started send ends in WM_SMTP_DONE, where compose_proc unlocks the
// form. The attachment is checked first, so that error returns before anything is locked.
void on_send(Hwnd dlg) {
    const std::string attachment = get_dlg_item_text(dlg, 12606);
    std::string attach_path;
    if (!attachment_of_box(attachment, attach_path)) {
        show_error(dlg, false, 313, attachment);
        return;
    }
    const AttachMethod method = attach_method_named(get_dlg_item_text(dlg, 12608));
    std::string signature;
    const std::string sig_path = get_dlg_item_text(dlg, 12609);
    bool sig_ok = false;
    if (!is_none(sig_path)) signature = read_file(sig_path, kBodyMax, sig_ok);
    std::string text = editor(dlg) ? editor_text_as_sent(editor(dlg), settings().mail.editwidth) : std::string();
    if (sig_ok) text += "\r\n\r\n" + signature + "\r\n";
    std::optional<std::string> body;
    // An empty text leaves body absent, which the SMTP client treats as a message without a body.
    // A signature alone is enough to make it present.
    if (!text.empty()) body = text;
    MailState& s = mail_state();
    std::string remembered = s.remembered_address;
    const auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& a : v) out += (out.empty() ? "" : ", ") + a;
        return out;
    };
    // Only the To field can supply an address to remember; Cc passes nullptr. The value is kept
    // below only if none is waiting, and set_up_mode adds it to the lists next time.
    const std::string to = join(expand_aliases(field(dlg, 12602, 511), g_aliases, &remembered));
    const std::string cc = join(expand_aliases(field(dlg, 12605, 511), g_aliases, nullptr));
    const std::string subject = field(dlg, 10603, 80);
    if (s.remembered_address.empty()) s.remembered_address = remembered;
    set_controls(dlg, false);
    g_sent_attachment = attach_path;
    g_sent_signature = sig_ok ? sig_path : "";
    mail_set_sending(true);
    // The POP3 way needs a remote mailbox, SMTP sending not chosen in the settings, view_state not
    // negative and a connection that is wanted. If one of these fails, the message goes straight
    // to smtp_send.
    if (s.kind == MAILBOX_REMOTE && !settings().mail.send_by_smtp && s.view_state >= 0 && mail_connection_wanted()) {
        // A connection the server dropped is made again before the message goes through it.
        if (!s.pop.connected) pop_command(s.pop, "NOOP");
        OutgoingMessage m;
        m.from = !s.address.empty() ? s.address : settings().mail.smtp_return;
        m.to = to;
        m.cc = cc;
        m.subject = subject;
        m.body = body;
        m.attachment = attach_path;
        m.method = method;
        Pop3Channel channel;
        channel.send = [&s](const std::string& command) { return pop_send(s.pop, command); };
        // Pop3Channel expects 0 for a positive reply, so POP_OK is mapped to 0 and anything else
        // to 1.
        channel.reply = [&s] { return pop_reply(s.pop) == POP_OK ? 0 : 1; };
        channel.slot = s.pop.slot;
        const XmitResult r = xtnd_xmit_send(dlg, channel, m);
        if (r == XmitResult::Sent) {
            // The result is posted to this dialog just as the SMTP client would report it, so
            // saving the settings and unlocking happen in one place.
            post_message(dlg, WM_SMTP_DONE, 0, 0);
            return;
        }
        // A failed message ends here without the question. A refused one asks whether to use SMTP:
        // no ends the send as a failure, yes falls through to smtp_send below with the form still
        // locked.
        if (r == XmitResult::Failed || !show_message(dlg, MESSAGE_QUESTION, 318)) {
            if (r == XmitResult::Failed) show_error(dlg, false, 319);
            post_message(dlg, WM_SMTP_DONE, 1, 0);
            return;
        }
    }
    // A return of 0 means nothing was started and no WM_SMTP_DONE will follow, so the lock is
    // undone here. The last argument keeps the connection for another message while view_state is
    // not negative.
    if (!smtp_send(dlg, to, cc, subject, body, attach_path, method, true, s.view_state >= 0)) {
        mail_set_sending(false);
        set_controls(dlg, true);
    }
}

// Saves To, Subject and the body with the line breaks it would be sent with, using LF line ends.
// Cc, the attachment and the signature choice are not written.
void on_save(Hwnd dlg) {
    const std::optional<std::string> chosen = mail_choose_save_path(dlg);
    if (!chosen) return;
    const std::string& path = *chosen;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string to = get_dlg_item_text(dlg, 12602).substr(0, 200);
    std::string subject = get_dlg_item_text(dlg, 10603).substr(0, 200);
    std::string body = editor(dlg) ? editor_text_as_sent(editor(dlg), settings().mail.editwidth) : std::string();
    std::erase(body, '\r');
    out << "To: " << to << "\nSubject: " << subject << "\n" << body;
    // Flushing first brings a late write error, such as a full disk, into the stream state tested
    // next; a failed open shows up there as well.
    out.flush();
    if (!out) show_error(dlg, false, 313, path);
}

void on_insert(Hwnd dlg) {
    std::string path = settings().mail.savedir + "/*.txt";
    if (choose_open_file(dlg, path, "Insert Text File", "Text Files (*.txt)") != 1) return;
    bool ok = false;
    const std::string text = read_file(path, kBodyMax, ok);
    if (!ok) {
        show_error(dlg, false, 313, path);
        return;
    }
    if (QPlainTextEdit* e = editor(dlg)) e->insertPlainText(QString::fromStdString(text));
}

// Closing by the user also posts to the mail window, which mail_compose_close does not do.
void close_compose(Hwnd dlg) {
    destroy_window(dlg);
    g_compose = 0;
    if (mail_window()) post_message(mail_window(), WM_MAIL_COMPOSE, 3, 0);
}

LResult compose_proc(Hwnd dlg, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_INITDIALOG: {
        if (QPlainTextEdit* e = editor(dlg)) {
            e->setFont(font_from_spec(settings().mail.font));
            // The editor is [pop] editwidth characters wide, so its lines are the lines sent.
            fit_editor_to_columns(e, settings().mail.editwidth);
        }
        g_aliases = aliases_load(alias_file_path(app().data_dir));
        for (const MailAlias& a : g_aliases) {
            list_add(dlg, 12602, a.name);
            list_add(dlg, 12605, a.name);
            list_add(dlg, 12603, a.addresses);
        }
        for (const char* m : {"Binary - MIME", "Binary - UUencode", "Text"}) list_add(dlg, 12608, m);
        // The change is posted rather than handled inside the signal, so the WM_COMMAND case runs
        // later and reads the text as it is by then. This also covers the texts that set_up_mode
        // sets.
        if (auto* to = qobject_cast<QComboBox*>(dialog_control(dlg, 12602)))
            QObject::connect(to, &QComboBox::editTextChanged, to,
                             [dlg] { post_message(dlg, WM_COMMAND, make_command(12602, EN_CHANGE), 0); });
        if (auto* at = qobject_cast<QComboBox*>(dialog_control(dlg, 12606)))
            QObject::connect(at, &QComboBox::editTextChanged, at,
                             [dlg] { post_message(dlg, WM_COMMAND, make_command(12606, EN_CHANGE), 0); });
        // lparam is the mode that mail_compose_open gave to create_modeless_dialog. The lists
        // above must be filled first, because set_up_mode searches them.
        set_up_mode(dlg, static_cast<int>(lparam));
        return 1;
    }
    case WM_COMMAND:
        switch (command_id(wparam)) {
        case 12602: enable_dlg_item(dlg, 12613, !get_dlg_item_text(dlg, 12602).empty()); break;
        case 12606: enable_dlg_item(dlg, 12608, !is_none(get_dlg_item_text(dlg, 12606))); break;
        case 12607: {
            std::string path = settings().mail.savedir + "/*";
            if (choose_open_file(dlg, path, "File Attachment Selection", "") == 1) set_dlg_item_text(dlg, 12606, path);
            break;
        }
        case 12610: {
            std::string path = settings().mail.savedir + "/*.sig";
            if (choose_open_file(dlg, path, "File Attachment Selection", "Signature File (*.sig)") == 1)
                set_dlg_item_text(dlg, 12609, path);
            break;
        }
        case 12612: on_insert(dlg); break;
        case 10610: on_save(dlg); break;
        case 12613: on_send(dlg); break;
        case IDCANCEL: close_compose(dlg); break;
        case kHelpButton: show_help_context(kComposeHelp); break;
        default: break;
        }
        return 0;
    case WM_SMTP_STATUS:
        if (lparam) set_dlg_item_text(dlg, 12618, reinterpret_cast<const char*>(lparam));
        return 0;
    case WM_SMTP_DONE:
        mail_set_sending(false);
        // Only an accepted message changes the stored attachment, method and signature. With
        // "None" chosen the names are empty and the earlier settings stay.
        if (wparam == 0) {
            if (!g_sent_attachment.empty()) {
                write_setting("pop", "Attachment", g_sent_attachment);
                write_setting("pop", "Attachmethod", get_dlg_item_text(dlg, 12608));
            }
            if (!g_sent_signature.empty()) write_setting("pop", "SignatureFile", g_sent_signature);
            set_dlg_item_text(dlg, 2, "Close");
        }
        g_sent_attachment.clear();
        g_sent_signature.clear();
        set_controls(dlg, true);
        return 0;
    case WM_CLOSE: close_compose(dlg); return 0;
    default: return 0;
    }
}

}  // namespace

// At most one compose window is kept. An open one is restored if minimized and refilled for the
// new mode, which replaces its text, but not while a send has its fields locked.
void mail_compose_open(Hwnd window, int mode) {
    if (g_compose && is_window(g_compose)) {
        if (is_minimized(g_compose)) show_window(g_compose, SW_RESTORE);
        if (is_dlg_item_enabled(g_compose, 10603)) set_up_mode(g_compose, mode);
        return;
    }
    g_compose = create_modeless_dialog(window, 126, compose_proc, mode);
}

void mail_compose_close() {
    if (g_compose && is_window(g_compose)) destroy_window(g_compose);
    g_compose = 0;
}

Hwnd mail_compose_window() { return g_compose && is_window(g_compose) ? g_compose : 0; }

// Returns nullopt when the dialog is not confirmed. path goes in as the suggested pattern and
// comes back as the chosen file.
std::optional<std::string> mail_choose_save_path(Hwnd owner) {
    std::string path = settings().mail.savedir + "/*.txt";
    if (choose_save_file(owner, path, settings().mail.savedir, "Save Mail Message As", "") != 1) return std::nullopt;
    return path;
}
