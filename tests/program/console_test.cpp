// The console window and the console log, in-process and headless.
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "shell/console_window.h"
#include "shell/startup.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Each test works in a temporary directory that is also the current one, with a fresh AppState and
// empty service hooks, so settings and logs do not pass from one test to the next.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_widget_platform();
        reset_message_queue();
        clear_shown_boxes();
        old_cwd = fs::current_path();
        fs::current_path(dir.path);
        app() = AppState{};
        app().data_dir = dir.str();
        app().config_file = dir.str() + "/inet.ini";
        app().caption = load_string(100);
        // The hooks are global and tests fill them with lambdas that capture their own locals,
        // which no longer exist when the next test starts.
        for (ServiceKind k : {ServiceKind::Ftp, ServiceKind::Mail, ServiceKind::News}) service_hooks(k) = {};
    }
    // The log file name and the logging switch outlive a test and are put back here. The old
    // current directory is restored before the fixture's members, and with them the temporary
    // directory, are destroyed.
    void TearDown() override {
        if (is_window(app().console)) destroy_window(app().console);
        test::drain_queue();
        set_console_log_file("");
        set_console_logging(true);
        fs::current_path(old_cwd);
    }
    // The settings must be on disk before load_configuration reads them, and both the settings and
    // the log file are in place before the window is created.
    void start_console(const std::string& ini = "") {
        if (!ini.empty()) test::write_file(dir.path / "inet.ini", ini);
        load_configuration(app().config_file, app().data_dir);
        set_console_log_file(dir.str() + "/console.log");
        ASSERT_NE(create_console_window(), 0u);
        show_window(app().console, SW_SHOWNORMAL);
    }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> t;
        for (const BoxRecord& b : shown_boxes()) t.push_back(b.text);
        return t;
    }
    test::TempDir dir;
    fs::path old_cwd;
};

TEST(ConsoleLogLine, LayoutAndByteReplacement) {
    // The expected lines hold a local time, so the zone is fixed first; tzset makes the C library
    // take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    const long when = 86400L * 365 + 3723;  // Fri Jan  1 01:02:03 1971
    // CR, LF, tab and the bytes 0x80 and 0xe9 each become one space, so the length is kept: "\r\n"
    // gives two spaces. 0x7f passes unchanged.
    struct Case {
        std::string message, line;
    } cases[] = {
        {"FTP: started", "Fri Jan  1 01:02:03 1971 : FTP: started"},
        {"two\r\nlines", "Fri Jan  1 01:02:03 1971 : two  lines"},
        {"caf\xe9 \x7f\x80tab\there", "Fri Jan  1 01:02:03 1971 : caf  \x7f tab here"},
        {"", "Fri Jan  1 01:02:03 1971 : "},
    };
    for (const Case& c : cases) EXPECT_EQ(console_log_line(c.message, when), c.line) << c.message;
    // The date and " : " take 27 characters, so 230 of the 400 are kept in a line of 257.
    EXPECT_EQ(console_log_line(std::string(400, 'x'), when).size(), 257u);
}

TEST_F(ConsoleTest, LinesGoToListAndFileAndLoggingOffStopsTheFileAtOnce) {
    start_console();
    console_log("first\r\n");
    set_console_logging(false);
    console_log("second");
    set_console_logging(true);
    console_log("third");
    const auto lines = console_lines();
    // The list has all three lines, as switching logging off affects the file alone.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" : first  "));
    const std::string file = test::read_file(dir.path / "console.log");
    // The message's own line end became two spaces; the CR LF after them is the one the file adds.
    EXPECT_NE(file.find(" : first  \r\n"), std::string::npos);
    EXPECT_EQ(file.find("second"), std::string::npos);
    EXPECT_TRUE(file.ends_with(" : third\r\n"));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST_F(ConsoleTest, LargeLogQuestionAtMoreThan99999Bytes) {
    struct Case {
        std::size_t size;
        // The limit is passed at 100000 bytes, not at 99999. Answering no leaves the log where it
        // is, and answering yes renames it to conslog.old.
        int answer;
        bool asked, moved;
    } cases[] = {{99999, IDYES, false, false}, {100000, IDNO, true, false}, {100000, IDYES, true, true}};
    for (const Case& c : cases) {
        // The cases share one directory, so the old log, the current log and the recorded boxes
        // are set up anew each time.
        fs::remove(dir.path / "conslog.old");
        test::write_file(dir.path / "console.log", std::string(c.size, 'a'));
        clear_shown_boxes();
        test::BoxScript answer([&](const BoxRecord&) { return c.answer; });
        check_console_log_size();
        EXPECT_EQ(!shown_boxes().empty(), c.asked) << c.size;
        if (c.asked) {
            EXPECT_EQ(shown_boxes()[0].text, load_string(200));
        }
        EXPECT_EQ(fs::exists(dir.path / "conslog.old"), c.moved);
        EXPECT_EQ(fs::exists(dir.path / "console.log"), !c.moved);
        if (c.moved) {
            EXPECT_EQ(fs::file_size(dir.path / "conslog.old"), c.size);
        }
    }
}

TEST_F(ConsoleTest, ViewHideTogglesAndRemembersTheState) {
    start_console("[console]\nwindow=hidden\n");
    EXPECT_TRUE(console_collapsed());
    QWidget* v = view_of(app().console);
    const int collapsed_height = v->height();
    // The same command opens the collapsed console and, sent again below, collapses it. Both times
    // the new state is in the settings as soon as the queue has run.
    choose_menu_item(app().console, 1051);
    test::drain_queue();
    EXPECT_FALSE(console_collapsed());
    EXPECT_GT(v->height(), collapsed_height);
    EXPECT_EQ(read_setting("console", "window", ""), "visible");
    choose_menu_item(app().console, 1051);
    test::drain_queue();
    EXPECT_EQ(read_setting("console", "window", ""), "hidden");
}

TEST_F(ConsoleTest, WinposBeyondTheScreenPutsTheConsoleAtTheLeftEdge) {
    start_console("[console]\nwinpos=100000,5\n");
    EXPECT_EQ(view_of(app().console)->x(), 0);
}

TEST_F(ConsoleTest, NewMailIndicatorBeepsOnlyOnChange) {
    start_console();
    // The counter runs on from earlier tests, so only the increase counts.
    const std::size_t beeps = beep_count();
    post_message(app().console, WM_CONSOLE_NEW_MAIL, 1, 0);
    // The second message repeats the state that the first has set, so it adds no beep.
    post_message(app().console, WM_CONSOLE_NEW_MAIL, 1, 0);
    test::drain_queue();
    EXPECT_TRUE(app().new_mail);
    EXPECT_EQ(beep_count(), beeps + 1);
    post_message(app().console, WM_CONSOLE_NEW_MAIL, 0, 0);
    test::drain_queue();
    EXPECT_FALSE(app().new_mail);
    EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(ConsoleTest, CloseWithNothingConnectedAsksNothingAndEndsTheLoop) {
    start_console();
    bool ftp_closed = false;
    // This window destroys itself on WM_CLOSE, which lets the test see that closing the console
    // closes an open service window too.
    Hwnd ftp = create_window("inet_ftp", "", 0, 0, [&](Hwnd h, unsigned m, WParam, LParam) -> LResult {
        if (m == WM_CLOSE) {
            ftp_closed = true;
            destroy_window(h);
        }
        return 0;
    });
    service_hooks(ServiceKind::Ftp).window = [ftp] { return ftp; };
    // The service has a window but no active session, and that is why no question is asked.
    service_hooks(ServiceKind::Ftp).session_active = [] { return false; };
    post_message(app().console, WM_CLOSE, 0, 0);
    test::drain_queue();
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(ftp_closed);
    EXPECT_FALSE(is_window(app().console));
    Msg m;
    // WM_QUIT is still there after drain_queue and can be taken from the queue here.
    EXPECT_TRUE(peek_message(m));
    EXPECT_EQ(m.message, unsigned{WM_QUIT});
    // Closing saves the position as a pair, so the comma shows that it was written.
    EXPECT_NE(read_setting("console", "winpos", "").find(','), std::string::npos);
}

TEST_F(ConsoleTest, CloseAsksAboutAConnectedSessionAndNoKeepsEverything) {
    start_console();
    Hwnd ftp = create_window("inet_ftp", "", 0, 0, [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
    service_hooks(ServiceKind::Ftp).window = [ftp] { return ftp; };
    service_hooks(ServiceKind::Ftp).session_active = [] { return true; };
    test::BoxScript no([](const BoxRecord&) { return IDNO; });
    post_message(app().console, WM_CLOSE, 0, 0);
    test::drain_queue();
    // Exactly one box is shown, the question about the session; after the answer no, the console
    // stays open.
    EXPECT_EQ(box_texts(), std::vector<std::string>{load_string(204)});
    EXPECT_TRUE(is_window(app().console));
    EXPECT_TRUE(is_window(ftp));
    // TearDown destroys the console only, so the test removes its own window.
    destroy_window(ftp);
}

TEST_F(ConsoleTest, CloseRefusedWhileTheBackgroundMailCheckRuns) {
    start_console();
    service_hooks(ServiceKind::Mail).session_active = [] { return true; };
    service_hooks(ServiceKind::Mail).background_busy = [] { return true; };
    post_message(app().console, WM_CLOSE, 0, 0);
    test::drain_queue();
    // The session counts as active too, yet only the refusal is shown: the background check is
    // looked at before any question is asked.
    EXPECT_EQ(box_texts(), std::vector<std::string>{load_string(202)});
    EXPECT_TRUE(is_window(app().console));
}

TEST_F(ConsoleTest, AltLettersOpenServicesWhoseButtonsAreEnabled) {
    int ftp_opened = 0;
    service_hooks(ServiceKind::Ftp).open = [&](bool) { ++ftp_opened; };
    start_console();
    // Alt+P reaches the hook set above through the key message alone, with no button clicked.
    post_key_message(app().console, WM_SYSKEYDOWN, 'P', 1, "p");
    post_key_message(app().console, WM_SYSKEYDOWN, 'N', 1, "n");  // no news host: disabled
    test::drain_queue();
    EXPECT_EQ(ftp_opened, 1);
    EXPECT_FALSE(console_command_enabled(1013));
    EXPECT_TRUE(menu_item_enabled(app().console, 1015));
    EXPECT_TRUE(menu_item_exists(app().console, 1003));
}

TEST_F(ConsoleTest, SiblingProgramsAreEnabledExactlyWhenPresentOnPath) {
    // tvbrowse on PATH; tarnvik only where the classic layout put it, beside the data
    // directory, which is not searched.
    fs::create_directories(dir.path / "bin");
    test::write_file(dir.path / "bin" / "tvbrowse", "#!/bin/sh\n");
    // The owner's execute permission is set as well, so the file can pass as a program.
    fs::permissions(dir.path / "bin" / "tvbrowse", fs::perms::owner_all);
    test::write_file(dir.path / "tarnvik", "#!/bin/sh\n");
    fs::permissions(dir.path / "tarnvik", fs::perms::owner_all);
    fs::create_directories(dir.path / "data");
    fs::current_path(dir.path / "data");
    // The value is copied into a string because setenv may change or free the text that getenv
    // points to.
    const std::string old_path = std::getenv("PATH");
    // Seen from the data directory, ".." is the directory that holds tarnvik. Its command staying
    // disabled shows that this relative entry does not count, while the full path to bin does.
    setenv("PATH", (old_path + ":" + dir.str() + "/bin:..").c_str(), 1);
    start_console();
    post_message(app().console, WM_CONSOLE_PROBE_PROGRAMS, 0, 0);
    test::drain_queue();
    // PATH has to stay changed until the probe message is handled, and is put back before the
    // checks.
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(console_command_enabled(1017));
    EXPECT_FALSE(console_command_enabled(1018));
    EXPECT_FALSE(console_command_enabled(1019));
}

TEST_F(ConsoleTest, NewsButtonFollowsTheNewsHost) {
    service_hooks(ServiceKind::News).open = [](bool) {};
    // With a host in the settings the command is enabled; without one it stays disabled, as the
    // Alt letters test shows.
    start_console("[nntp]\nhost=news.example.org\n");
    post_message(app().console, WM_CONSOLE_CHECK_NEWS, 0, 0);
    test::drain_queue();
    EXPECT_TRUE(console_command_enabled(1013));
}

TEST(AutoStart, CommandLineSplitsAtCommas) {
    // An unknown name is kept at this stage, a comma at the end adds no empty entry, and a name of
    // 40 characters is cut to 32.
    struct Case {
        std::string line;
        std::vector<std::string> names;
    } cases[] = {
        {"news,ftp", {"news", "ftp"}},
        {"ftp,unknown,mail", {"ftp", "unknown", "mail"}},
        {"ftp,", {"ftp"}},
        {"", {}},
        {std::string(40, 'x'), {std::string(32, 'x')}},
    };
    for (const Case& c : cases) {
        // The list is global and a filled one makes the command line be ignored, so it is emptied
        // before each case.
        app().auto_start.fill("");
        fill_auto_start_from_command_line(c.line);
        std::vector<std::string> got;
        for (const auto& e : app().auto_start)
            if (!e.empty()) got.push_back(e);
        EXPECT_EQ(got, c.names) << c.line;
    }
    app().auto_start.fill("");
    app().auto_start[0] = "mail";  // from [console] auto_start: the command line is ignored
    fill_auto_start_from_command_line("ftp");
    EXPECT_EQ(app().auto_start[0], "mail");
    // The command line is not added behind the configured entry either.
    EXPECT_EQ(app().auto_start[1], "");
}

}  // namespace
