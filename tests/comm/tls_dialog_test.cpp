// The certificate question as a dialog, answered by script through its control numbers.
#include "comm/views/certificate_dialog.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "resources/dialogs/dialog_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

// Runs tls_certificate_dialog under a dialog hook that reads the controls and clicks a button,
// then checks the texts and the answer returned. The hook has to be set before the call, because
// it does its work while the call is under way. SetUp supplies the layouts; TearDown clears the
// hook, which refers to locals of the finished test.
TlsCertificateFacts sample(bool changed) {
    TlsCertificateFacts f;
    f.host = "ftp.example";
    f.port = 21;
    f.reasons = {"The certificate is self-signed.", "The certificate was issued to another name."};
    f.changed = changed;
    f.subject = "CN = other.example";
    f.issuer = "CN = other.example";
    f.valid_from = "Dec 22 12:00:00 2026 GMT";
    f.valid_until = "Dec 24 12:00:00 2026 GMT";
    f.fingerprint = "AB:CD";
    return f;
}

class TlsDialog : public ::testing::Test {
protected:
    void SetUp() override { set_dialog_layouts(build_dialog_layout); }
    void TearDown() override {
        set_dialog_hook({});
        test::drain_queue();
    }
};

TEST_F(TlsDialog, ShowsTheFactsAndEachButtonGivesItsAnswer) {
    const struct {
        int button;
        TlsAnswer answer;
    } cases[] = {{kTlsCertConnectOnce, TlsAnswer::connect_once},
                 {kTlsCertAlwaysTrust, TlsAnswer::always_trust},
                 {IDCANCEL, TlsAnswer::cancel}};
    for (const auto& c : cases) {
        // Fresh for each button, so a size of six shows that the hook ran exactly once.
        std::vector<std::string> shown;
        set_dialog_hook([&](Hwnd dlg, int resource) {
            EXPECT_EQ(resource, kTlsCertificateDialog);
            for (int id : {kTlsCertHeading, kTlsCertWhy, kTlsCertSubject, kTlsCertIssuer, kTlsCertValidity,
                           kTlsCertFingerprint})
                shown.push_back(get_dlg_item_text(dlg, id));
            click_dlg_button(dlg, c.button);
            test::drain_queue();  // the click arrives as a queued command
        });
        EXPECT_EQ(tls_certificate_dialog(0, sample(false)), c.answer);
        ASSERT_EQ(shown.size(), 6u);
        EXPECT_NE(shown[0].find("ftp.example:21"), std::string::npos);
        // The reasons share one control, one to a line in the order given.
        EXPECT_EQ(shown[1], "The certificate is self-signed.\nThe certificate was issued to another name.");
        EXPECT_EQ(shown[2], "CN = other.example");
        // Both dates end up in the single validity control.
        EXPECT_EQ(shown[4], "Dec 22 12:00:00 2026 GMT to Dec 24 12:00:00 2026 GMT");
        EXPECT_EQ(shown[5], "AB:CD");
    }
}

TEST_F(TlsDialog, AChangedCertificateSaysSo) {
    std::string heading;
    set_dialog_hook([&](Hwnd dlg, int) {
        heading = get_dlg_item_text(dlg, kTlsCertHeading);
        click_dlg_button(dlg, IDCANCEL);
    });
    // The answer is ignored here; only the heading depends on the changed flag being tested.
    tls_certificate_dialog(0, sample(true));
    EXPECT_NE(heading.find("not the one you trusted before"), std::string::npos) << heading;
}

TEST_F(TlsDialog, NobodyToAnswerMeansCancel) {
    // No hook is set, so nothing clicks a button: the call has to come back by itself with cancel.
    EXPECT_EQ(tls_certificate_dialog(0, sample(false)), TlsAnswer::cancel);
}

}  // namespace
