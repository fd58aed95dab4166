// The mail window's test fixture: dovecot with three messages, a throwaway data directory
// with one remote mailbox "work", the login dialog answered by control number, and the
// connection poll the console's timer makes in the default dispatch mode.
#pragma once

#include "comm/comm.h"
#include "mail/mail_window.h"
#include "mail/password_store.h"
#include "mail/views/register_views.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "resources/dialogs/dialog_table.h"
#include "shell/app.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/dialog_script.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace mailviewtest {

// The window's dialogs by script; the compose window (126) is left open.
struct Dialogs : test::DialogScript {
    Dialogs()
        : DialogScript([](Hwnd dlg, int resource) { return resource == 126 || cancel(dlg, resource); }) {}
};

class MailWindow : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        install_widget_platform();
        set_dialog_layouts(build_dialog_layout);
        mail_register();
        keyring_set_timeout_for_tests(2000);  // no keyring here: its calls fail at once or time out
    }
    void SetUp() override {
        dovecot = std::make_unique<mailtest::Dovecot>(server_dir.str());
        for (int i = 1; i <= 3; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "1000000%03d.M1P1.tv", i);
            dovecot->add_message(name, mailtest::make_message("test message " + std::to_string(i),
                                                             {"body of message " + std::to_string(i)}));
        }
        ASSERT_TRUE(dovecot->running()) << dovecot->error();
        start_env("");
    }
    void start_env(const std::string& extra) {
        env.reset();
        env.emplace("port=" + std::to_string(dovecot->port()) + "\n" + extra);
        app().data_dir = env->data_dir;
        app().config_file = env->data_dir + "/inet.ini";
        test::write_file(env->data_dir + "/mailbox.rc", "work,remote,127.0.0.1,bob, ,bob@example.org\n");
    }
    void TearDown() override {
        if (Hwnd w = mail_window()) {
            post_message(w, WM_CLOSE, 0, 0);
            test::pump_until([] { return mail_window() == 0; });
        }
        set_dialog_hook(nullptr);
        env.reset();
        app().data_dir.clear();
        EXPECT_TRUE(mailtest::all_slots_free());
    }
    bool command(int id, const std::function<bool()>& until) {
        post_message(mail_window(), WM_COMMAND, static_cast<WParam>(id), 0);
        test::drain_queue();
        return test::pump_until([&] { return until() && !mail_state().busy; }, 20000);
    }
    // Chooses "work" with the password; more() sets the other choices before OK.
    void login(Dialogs& d, const std::string& password, std::function<void(Hwnd)> more = nullptr) {
        d.then(501, [password, more](Hwnd dlg) {
            EXPECT_EQ(list_text(dlg, 5011, 0), "work");
            list_select(dlg, 5011, 0);
            test::drain_queue();
            EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
            set_dlg_item_text(dlg, 5014, password);
            send_message(dlg, WM_COMMAND, make_command(5014, EN_CHANGE), 0);
            if (more) more(dlg);
            test::drain_queue();
            click_dlg_button(dlg, IDOK);
        });
    }
    // Opens a session on "work", in list mode.
    bool log_in() {
        Dialogs d;
        login(d, dovecot->password);
        return command(MAIL_OPEN, [] { return mail_state().view_state == 0; });
    }
    bool key(unsigned vk) {
        post_message(mail_window(), WM_KEYDOWN, vk, 0);
        test::drain_queue();
        return test::pump_until([] { return !mail_state().busy; }, 20000);
    }

    test::TempDir server_dir;
    std::unique_ptr<mailtest::Dovecot> dovecot;
    std::optional<mailtest::MailEnv> env;
    // The console's timer polls the connections in the default dispatch mode.
    struct Poll {
        Hwnd w = create_window("MailTestPoll", "", 0, 0, [](Hwnd, unsigned m, WParam, LParam) -> LResult {
            if (m == WM_TIMER && !comm_async_mode()) comm_poll();
            return 0;
        });
        Poll() { set_timer(w, 1, 5); }
        ~Poll() { destroy_window(w); }
    };
};

}  // namespace mailviewtest
