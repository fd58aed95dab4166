// The settings dialogs and About, driven by control numbers as a user would.
#include "comm/comm.h"
#include "log/console_log.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "servers/register.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "shell/settings_dialogs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each test works on an inet.ini of its own and drives a real dialog through a hook. The helpers
// cover the usual round: load the file, run a dialog with a script, then look at the file and the
// settings in memory.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_widget_platform();
        reset_message_queue();
        clear_shown_boxes();
        app() = AppState{};
        app().data_dir = dir.str();
        app().config_file = ini();
        app().caption = load_string(100);
        // The hook tables are global, so servers or clients registered by an earlier test must be
        // cleared before dialogs consult them.
        for (ServiceKind k : {ServiceKind::Ftp, ServiceKind::Mail, ServiceKind::News}) service_hooks(k) = {};
        server_hooks() = {};
        ftp_option_hooks() = {};
        lpr_hooks() = {};
        set_console_logging(true);
    }
    void TearDown() override {
        set_dialog_hook(nullptr);
        // A test may have destroyed the console itself, so its handle is checked first.
        if (is_window(app().console)) destroy_window(app().console);
        test::drain_queue();
        // The console log is global too, and a test may have pointed it into its own directory.
        set_console_log_file("");
        set_console_logging(true);
    }
    std::string ini() const { return dir.str() + "/inet.ini"; }
    // The whole file is replaced before it is read, so a second load within a test starts from
    // exactly this text.
    void load(const std::string& text) {
        test::write_file(ini(), text);
        load_configuration(ini(), dir.str());
    }
    std::string file() const { return test::read_file(ini()); }
    // Runs dialog `resource`; `script` plays the user once it is filled, and the queue is
    // drained after it so that the clicks it made are handled.
    int run(int resource, const std::function<void(Hwnd)>& script) {
        // The hook is called while the dialog is open, so the script can act before
        // run_settings_dialog returns with the result.
        set_dialog_hook([&](Hwnd dlg, int) {
            script(dlg);
            test::drain_queue();
        });
        const int result = run_settings_dialog(0, resource);
        // The hook refers to this call's `script`, so it must not stay in place after the call.
        set_dialog_hook(nullptr);
        return result;
    }
    // Sets the text and then posts the change notice that typing would cause. Use this where a
    // dialog reacts to edits, for example by enabling OK; setting the text alone serves for fields
    // that are read when OK is pressed.
    static void type(Hwnd dlg, int id, const std::string& text) {
        set_dlg_item_text(dlg, id, text);
        post_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
        test::drain_queue();
    }
    test::TempDir dir;
};

// Every Setup item opens its dialog with its caption; About closes on any button with 1.
TEST_F(SettingsTest, SetupMenuOpensEachDialogWithItsCaption) {
    load("");
    ASSERT_NE(create_console_window(), 0u);
    struct Case {
        int command, resource;
        const char* caption;
    } cases[] = {{1015, 103, "Tarnvik Servers"},           {1022, 115, "Tarnvik Console Setup"},
                 {1023, 109, "FTP Configuration"},         {1024, 110, "News Reader Configuration"},
                 {1025, 111, "Mail Reader Configuration"}, {1027, 118, "lpr Setup"},
                 {1006, 10, "About Tarnvik Internet Utilities"}};
    for (const Case& c : cases) {
        // Stays 0 when the hook is not called, so a menu item that opens nothing fails the
        // comparison below.
        int seen = 0;
        std::string caption;
        set_dialog_hook([&](Hwnd dlg, int resource) {
            seen = resource;
            caption = get_window_text(dlg);
            // Every dialog has to be closed from inside the hook before the next menu item can be
            // tried.
            click_dlg_button(dlg, 2);
            test::drain_queue();
        });
        EXPECT_TRUE(menu_item_enabled(app().console, c.command)) << c.command;
        choose_menu_item(app().console, c.command);
        test::drain_queue();
        EXPECT_EQ(seen, c.resource) << c.command;
        EXPECT_EQ(caption, c.caption) << c.command;
    }
    set_dialog_hook(nullptr);
    EXPECT_EQ(run(10, [](Hwnd dlg) { click_dlg_button(dlg, 1); }), 1);
    // Command 2 gives 0 in the other dialogs, but About has nothing to cancel and returns 1 for it
    // as well.
    EXPECT_EQ(run(10, [](Hwnd dlg) { post_message(dlg, WM_COMMAND, make_command(2), 0); }), 1);
}

TEST_F(SettingsTest, CancelChangesNothingInAnyDialog) {
    // The file holds values for just two of the six dialogs, so a section added by one of the
    // others would also be noticed.
    const std::string before = "[nntp]\nhost=news.example.org\n[pop]\nsmtp_return=me@example.org\n";
    load(before);
    // Each pair is a dialog and one of its edit fields.
    const std::pair<int, int> fields[] = {{103, 10307}, {115, 11508}, {109, 10912}, {110, 11001}, {111, 11101}, {118, 11804}};
    for (const auto& [resource, edit] : fields) {
        const int result = run(resource, [&](Hwnd dlg) {
            set_dlg_item_text(dlg, edit, "changed");
            // 10311 is the Set Defaults box of the servers dialog, so there the cancel has to win
            // even over a request to save.
            check_dlg_button(dlg, 10311, true);
            click_dlg_button(dlg, 2);
        });
        EXPECT_EQ(result, 0) << resource;
        // The whole text is compared, which also catches a rewrite with the same values in another
        // form.
        EXPECT_EQ(file(), before) << resource;
    }
    EXPECT_EQ(settings().news.host, "news.example.org");
    // The file does not name an editor, so this is the built-in default, still in place in memory.
    EXPECT_EQ(settings().console.editor, "NOTEPAD");
}

TEST_F(SettingsTest, ConsoleSetupWritesAsyncButKeepsPollingAndLoggingChangesAtOnce) {
    load("");
    // A log file has to be in use, or the last check could not tell whether logging stopped.
    set_console_log_file(dir.str() + "/console.log");
    int result = run(115, [](Hwnd dlg) {
        // An empty file gives the defaults, so these two boxes stand for polling and for logging
        // switched on.
        EXPECT_TRUE(is_dlg_button_checked(dlg, 11501));
        EXPECT_TRUE(is_dlg_button_checked(dlg, 11506));
        EXPECT_EQ(get_dlg_item_text(dlg, 11508), "NOTEPAD");
        check_dlg_button(dlg, 11502, true);
        check_dlg_button(dlg, 11507, true);
        set_dlg_item_text(dlg, 11508, "gedit --new-window");
        click_dlg_button(dlg, 1);
    });
    EXPECT_EQ(result, 1);
    // The file already says async while the running mode below is unchanged: the choice is saved
    // for the next start.
    EXPECT_EQ(read_setting("console", "dispatch", ""), "async");
    EXPECT_EQ(read_setting("console", "logging", ""), "off");
    EXPECT_EQ(read_setting("console", "editor", ""), "gedit --new-window");
    EXPECT_FALSE(settings().console.dispatch_async) << "the running dispatch mode stays until the next start";
    EXPECT_EQ(settings().console.editor, "gedit --new-window");
    // This is written after OK, so its absence from the file shows that logging went off without a
    // restart.
    console_log("not in the file");
    EXPECT_EQ(test::read_file(dir.path / "console.log").find("not in the file"), std::string::npos);
}

TEST_F(SettingsTest, NewsFieldsFollowTheirRules) {
    // Each row is the typed text, the field, its key and the value expected in the file. A value
    // out of range falls back to a default and not to the nearest limit, so a list height of 16
    // becomes 5. The article limit accepts 0 and negative numbers, and just text that is no number
    // gives 500.
    struct Case {
        const char* field_text;
        int id;
        std::string key, written;
    } cases[] = {
        {"1", 11003, "list_height", "5"},   {"16", 11003, "list_height", "5"}, {"7", 11003, "list_height", "7"},
        {"0", 11004, "article_limit", "0"}, {"x", 11004, "article_limit", "500"},
        {"-20", 11004, "article_limit", "-20"},
        {"0", 11011, "expire", "5"},        {"-3", 11011, "expire", "5"},      {"14", 11011, "expire", "14"},
        {"0", 11002, "port", "119"},        {"70000", 11002, "port", "119"},   {"abc", 11002, "port", "119"},
        {"1190", 11002, "port", "1190"},
    };
    for (const Case& c : cases) {
        // Loading an empty file for each row keeps the value written by the previous one from
        // being read as this one's result.
        load("");
        run(110, [&](Hwnd dlg) {
            set_dlg_item_text(dlg, c.id, c.field_text);
            click_dlg_button(dlg, 1);
        });
        EXPECT_EQ(read_setting("nntp", c.key, ""), c.written) << c.key << " " << c.field_text;
    }
}

TEST_F(SettingsTest, NewsSaveWritesEveryKeyCreatesTheDirectoryAndUpdatesTheNewsButton) {
    load("");
    ASSERT_NE(create_console_window(), 0u);
    // The News command needs a client that can be opened as well as a host. With the client
    // provided here, the missing host alone keeps it disabled.
    service_hooks(ServiceKind::News).open = [](bool) {};
    EXPECT_FALSE(console_command_enabled(1013));
    run(110, [](Hwnd dlg) {
        set_dlg_item_text(dlg, 11001, "news.example.org");
        // An emptied directory field is saved as the default, news below the data directory, and
        // that directory is created.
        set_dlg_item_text(dlg, 11007, "");
        set_dlg_item_text(dlg, 11008, "Me <me@example.org>");
        check_dlg_button(dlg, 11013, false);
        // Two boxes are changed in opposite directions, so that both "on" and "off" are seen to be
        // written.
        check_dlg_button(dlg, 11012, true);
        click_dlg_button(dlg, 1);
    });
    EXPECT_EQ(read_setting("nntp", "host", ""), "news.example.org");
    EXPECT_EQ(read_setting("nntp", "savedir", ""), dir.str() + "/news");
    EXPECT_TRUE(fs::is_directory(dir.path / "news"));
    EXPECT_EQ(read_setting("nntp", "posthdr_from", ""), "Me <me@example.org>");
    EXPECT_EQ(read_setting("nntp", "viewmultimedia", ""), "off");
    EXPECT_EQ(read_setting("nntp", "autologin", ""), "on");
    // The button may be updated through a posted message, so the queue is emptied before its state
    // is read.
    test::drain_queue();
    EXPECT_TRUE(console_command_enabled(1013)) << "the News button follows the host";
}

TEST_F(SettingsTest, OkIsDisabledWhileTheServiceWindowIsOpen) {
    load("[pop]\nsmtp_return=me@example.org\n");
    // A plain window plays the part of each open client; the dialogs just need a valid handle from
    // the hooks.
    const Hwnd window = create_window("TestService", "", 0, 0, [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
    for (ServiceKind k : {ServiceKind::Ftp, ServiceKind::Mail, ServiceKind::News})
        service_hooks(k).window = [window] { return window; };
    lpr_hooks().dialog = [window] { return window; };
    for (int resource : {109, 110, 111, 118}) {
        const int result = run(resource, [&](Hwnd dlg) {
            // Settings of a client whose window is open must not change under it, so OK is
            // disabled from the start.
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 1)) << resource;
            post_message(dlg, WM_COMMAND, make_command(1), 0);  // Return on the disabled OK
            test::drain_queue();
            click_dlg_button(dlg, 2);
        });
        // If the posted OK had been obeyed, the dialog would have ended with 1 before the cancel.
        // The 0 shows that the command itself is refused and not just the button.
        EXPECT_EQ(result, 0) << resource;
    }
    destroy_window(window);
}

TEST_F(SettingsTest, MailReturnAddressEnablesOkAndSmtpNeedsAHost) {
    load("");
    int result = run(111, [&](Hwnd dlg) {
        // The loaded file has no return address, and without one OK is not available.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
        type(dlg, 11108, "me@example.org");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 1));
        // Clearing the field again shows that OK follows each edit and is not just enabled once.
        type(dlg, 11108, "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
        type(dlg, 11108, "me@example.org");
        // Selects SMTP, for which an empty host is refused with message 279.
        check_dlg_button(dlg, 11106, true);
        set_dlg_item_text(dlg, 11113, "");
        click_dlg_button(dlg, 1);
        // The click is handled here, inside the script, so that the box and the open dialog can be
        // checked before the fields are corrected.
        test::drain_queue();
        ASSERT_EQ(shown_boxes().size(), 1u);
        EXPECT_EQ(shown_boxes()[0].text, load_string(279));
        EXPECT_TRUE(is_window(dlg)) << "the dialog stays open";
        set_dlg_item_text(dlg, 11113, "smtp.example.org");
        // This field and the next two hold values that are out of range: the check interval 0 is
        // raised to 1, the list height 40 becomes 15 and the port 99999 falls back to 110.
        set_dlg_item_text(dlg, 11107, "0");
        set_dlg_item_text(dlg, 11102, "40");
        set_dlg_item_text(dlg, 11112, "99999");
        // Neither "in" nor "mail" exists yet, so saving has to create the parent directory too.
        set_dlg_item_text(dlg, 11109, dir.str() + "/in/mail");
        check_dlg_button(dlg, 11111, true);
        check_dlg_button(dlg, 11116, true);
        click_dlg_button(dlg, 1);
    });
    EXPECT_EQ(result, 1);
    // Some of these keys belong to fields the script did not touch, such as autologin: OK writes
    // the defaults as well.
    const std::pair<const char*, std::string> keys[] = {
        {"smtp_return", "me@example.org"}, {"protocol", "smtp"},       {"smtp_host", "smtp.example.org"},
        {"mailcheck_interval", "1"},       {"list_height", "15"},      {"port", "110"},
        {"savedir", dir.str() + "/in/mail"}, {"login_messages", "new"}, {"retain", "local"},
        {"autologin", "off"},
    };
    for (const auto& [key, value] : keys) EXPECT_EQ(read_setting("pop", key, ""), value) << key;
    EXPECT_TRUE(fs::is_directory(dir.path / "in" / "mail"));
    // The corrected value has to reach the running program too, not just the file.
    EXPECT_EQ(settings().mail.mailcheck_interval, 1);
}

TEST_F(SettingsTest, FtpConfigurationHandsTheSwitchesToTheClient) {
    // The file switches hash on while the client below reports it off. The dialog has to show the
    // client's state.
    load("[ftp]\nhash=on\n");
    // Stays empty until the dialog calls the hook, which tells "not handed over" apart from "all
    // switches off".
    std::optional<FtpSwitches> handed;
    ftp_option_hooks().get = [] { return FtpSwitches{true, false, true, false, true}; };
    ftp_option_hooks().set = [&](const FtpSwitches& s) { handed = s; };
    run(109, [&](Hwnd dlg) {
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10907)) << "from the client's current switches";
        EXPECT_FALSE(is_dlg_button_checked(dlg, 10908));
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10911));
        EXPECT_EQ(get_dlg_item_text(dlg, 10912), dir.str());
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10914)) << "passive mode by default";
        check_dlg_button(dlg, 10914, false);
        check_dlg_button(dlg, 10906, true);
        check_dlg_button(dlg, 10908, true);
        // The emptied login directory is saved as the data directory, as the key list below shows.
        set_dlg_item_text(dlg, 10912, "");
        set_dlg_item_text(dlg, 10913, dir.str() + "/got");
        click_dlg_button(dlg, 1);
    });
    // Has to stop the test on failure, because the lines below read through the optional.
    ASSERT_TRUE(handed);
    EXPECT_FALSE(handed->binary);
    EXPECT_TRUE(handed->hash);
    EXPECT_FALSE(handed->prompting);
    // The switches are handed to the running client and also written here, along with the settings
    // the client does not get through its hook.
    const std::pair<const char*, std::string> keys[] = {{"logindir", dir.str()}, {"savedir", dir.str() + "/got"},
                                                        {"filemode", "ascii"},  {"hash", "on"},
                                                        {"verbose", "on"},      {"prompt", "off"},
                                                        {"bell", "on"},         {"passive", "off"}};
    for (const auto& [key, value] : keys) EXPECT_EQ(read_setting("ftp", key, ""), value) << key;
    EXPECT_TRUE(fs::is_directory(dir.path / "got"));
    EXPECT_FALSE(settings().ftp.passive);
}

TEST_F(SettingsTest, FtpConfigurationChoosesTheTlsMode) {
    load("[ftp]\ntls=Implicit\n");
    run(109, [](Hwnd dlg) {
        // Stops the script if the list is not filled as expected, before entries are looked up in
        // it.
        ASSERT_EQ(list_count(dlg, 10915), 4);
        EXPECT_EQ(list_text(dlg, 10915, list_selection(dlg, 10915)), "implicit") << "the current setting, any case";
        // The entry is found by its text, so the test does not depend on the order of the list.
        list_select(dlg, 10915, list_find(dlg, 10915, "require"));
        click_dlg_button(dlg, 1);
    });
    EXPECT_EQ(read_setting("ftp", "tls", ""), "require");
    load("");
    run(109, [](Hwnd dlg) {
        EXPECT_EQ(list_text(dlg, 10915, list_selection(dlg, 10915)), "auto") << "the default";
        click_dlg_button(dlg, 2);
    });
    // The dialog displayed "auto" but was cancelled, so a default that was just shown must not end
    // up in the file.
    EXPECT_EQ(read_setting("ftp", "tls", ""), "");
}

TEST_F(SettingsTest, LprSetupWritesTheFileAndTheSettings) {
    load("");
    run(118, [](Hwnd dlg) {
        set_dlg_item_text(dlg, 11804, "printhost");
        set_dlg_item_text(dlg, 11805, "lp");
        set_dlg_item_text(dlg, 11806, "me");
        click_dlg_button(dlg, 1);
    });
    // The whole file is compared, so this also fixes the order of the keys and the absence of
    // other sections.
    EXPECT_EQ(file(), "[lpr]\nhost=printhost\nqueue=lp\nusername=me\n");
    EXPECT_EQ(settings().lpr.host, "printhost");
}

// Servers with hooks of the test: FTP running, RCP serving a client, SMTP not built.
class ServersDialogTest : public SettingsTest {
protected:
    void SetUp() override {
        // The base part clears the server hooks, so it has to run before they are filled in.
        SettingsTest::SetUp();
        ServerHooks& h = server_hooks();
        // Switching also changes what ftp_running reports. A save that asks for the state after
        // switching therefore sees the new one.
        h.ftp = [this](bool on) { ftp_on = on; switched.push_back(on ? "ftp on" : "ftp off"); };
        h.ftp_running = [this] { return ftp_on; };
        h.ftp_busy = [] { return false; };
        // This just records the call; rcp_running keeps saying true and rcp_busy marks a client
        // being served.
        h.rcp = [this](bool on) { switched.push_back(on ? "rcp on" : "rcp off"); };
        h.rcp_running = [] { return true; };
        h.rcp_busy = [] { return true; };
    }
    bool ftp_on = true;
    // The order of switching as well as the calls themselves can be compared through this list.
    std::vector<std::string> switched;
};

TEST_F(ServersDialogTest, BusyAndMissingServersCannotBeSwitchedAndEditsNeedSetDefaults) {
    load("[servers]\nsmtp=on\n");
    run(103, [](Hwnd dlg) {
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10301));
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 10301));
        // RCP is busy and SMTP has no hooks, so the on and off buttons of both are disabled. That
        // the file says smtp=on makes no difference.
        for (int id : {10303, 10304, 10305, 10306}) EXPECT_FALSE(is_dlg_item_enabled(dlg, id)) << id;
        check_dlg_button(dlg, 10302, true);
        set_dlg_item_text(dlg, 10307, "/etc/tvsuite/passwd");
        click_dlg_button(dlg, 1);
    });
    // The FTP server is switched off right away even without Set Defaults, and nothing is called
    // for the other servers.
    EXPECT_EQ(switched, std::vector<std::string>{"ftp off"});
    EXPECT_EQ(file(), "[servers]\nsmtp=on\n") << "without Set Defaults nothing is written";
    // The edited password file is dropped from memory too, so the program does not go on with a
    // value that was never saved.
    EXPECT_EQ(settings().servers.passfile, "");
}

TEST_F(ServersDialogTest, SetDefaultsWritesTheStateAfterSwitchingAndLeavesSmtpAlone) {
    load("[servers]\nsmtp=on\n");
    // 300 characters are typed and 255 are expected back.
    const std::string long_path(300, 'p');
    run(103, [&](Hwnd dlg) {
        check_dlg_button(dlg, 10302, true);
        set_dlg_item_text(dlg, 10307, "/etc/tvsuite/passwd");
        set_dlg_item_text(dlg, 10308, long_path);
        check_dlg_button(dlg, 10310, true);
        // This is the box that the previous test leaves alone; with it the same edits are written
        // to the file.
        check_dlg_button(dlg, 10311, true);
        click_dlg_button(dlg, 1);
    });
    EXPECT_EQ(read_setting("servers", "passfile", ""), "/etc/tvsuite/passwd");
    EXPECT_EQ(read_setting("servers", "anonftp_dir", "", 1000), std::string(255, 'p')) << "what the loader keeps";
    EXPECT_EQ(read_setting("servers", "acl_default", ""), "deny");
    // The server was running when the dialog opened. "off" shows that the state is taken after the
    // switch and not before it.
    EXPECT_EQ(read_setting("servers", "ftp", ""), "off");
    EXPECT_EQ(read_setting("servers", "rcp", ""), "on");
    // The dialog has no SMTP server to ask, so the loaded value has to survive the save instead of
    // turning into "off".
    EXPECT_EQ(read_setting("servers", "smtp", ""), "on");
    EXPECT_FALSE(settings().servers.acl_allow_default);
}

// The real FTP server, switched on and off from the dialog at once.
TEST_F(SettingsTest, TheRealFtpServerSwitchesFromTheDialog) {
    // Binding to port 0 lets the system pick a free port. The socket is closed again so that the
    // FTP server can take that number, which avoids the privileged standard port.
    const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = test::loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int p = test::local_port_of(fd);
        ::close(fd);
        return p;
    }();
    load("[servers]\nftp_port=" + std::to_string(port) + "\n");
    ASSERT_NE(create_console_window(), 0u);  // the server's windows are its children
    ASSERT_EQ(comm_startup(), 1);
    // SetUp emptied the hook table; this fills it with the real servers, and communication has
    // been started before.
    servers_register();
    run(103, [](Hwnd dlg) {
        // The server has not been started yet, so the dialog opens with its off button checked.
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10302));
        check_dlg_button(dlg, 10301, true);
        click_dlg_button(dlg, 1);
    });
    // A real connection attempt straight after the dialog closed shows that the server listens
    // without a restart.
    EXPECT_TRUE(test::accepts_connections(port));
    // The second run has to find the on button checked, which shows that the dialog asks the
    // running server for its state.
    run(103, [](Hwnd dlg) {
        EXPECT_TRUE(is_dlg_button_checked(dlg, 10301));
        check_dlg_button(dlg, 10302, true);
        click_dlg_button(dlg, 1);
    });
    EXPECT_FALSE(test::accepts_connections(port));
    // Communication is shut down while the console still exists, since the server's windows are
    // its children.
    comm_shutdown();
    destroy_window(app().console);
}

}  // namespace
