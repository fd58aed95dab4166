// The FTP window's view without a server: opening it, typing, painting and scrolling, the
// menu's check marks and local commands, the login dialog, font, colours and position.
#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_view_hooks.h"
#include "ftp/views/ftp_console_view.h"
#include "ftp/views/ftp_menu.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/strings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "socktbl/socktbl.h"
#include "tests/ftp_views/view_test_support.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QScrollBar>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using namespace ftpviewstest;
using ftptest::screen_has;

// A model line as the screen shows it: tabs stop every eight columns.
std::string shown(const std::string& line) {
    std::string out;
    for (char c : line) {
        // Fills up to the next multiple of eight: after "row 39" (6 characters) the tab becomes 2
        // spaces, and at column 8 it becomes 8, never 0.
        if (c == '\t') out.append(8 - out.size() % 8, ' ');
        else out.push_back(c);
    }
    return out;
}

bool screen_matches_model(const FtpScreen* screen) {
    // The model keeps more lines than the screen shows. Screen row 0 is model line c.scroll, so
    // both are compared from there, with the tabs expanded on the model's side.
    const FtpConsole& c = ftp_console();
    for (int row = 0; row < kFtpOutputRows; ++row)
        if (screen->row_text(row) != shown(ftp_console_line(c.scroll + row))) return false;
    return true;
}

TEST_F(FtpViewTest, ConsoleCommandOpensTheWindowWithItsViewAndMenu) {
    // The paths are set before the console window is created, so that the program works with the
    // test's own directory and inet.ini.
    app().data_dir = env->data_dir;
    app().config_file = env->data_dir + "/inet.ini";
    app().caption = load_string(100);
    ASSERT_NE(create_console_window(), 0u);
    ASSERT_TRUE(service_hooks(ServiceKind::Ftp).open) << "the FTP client offers no window to the console";
    // post_message() only queues the command; the window appears once the events are pumped.
    post_message(app().console, WM_COMMAND, 1012, 0);
    ASSERT_TRUE(test::pump_until([] { return ftp_window() != 0; }));
    window = ftp_window();
    FtpConsoleView* v = view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(view_of(window), v);
    EXPECT_TRUE(v->isVisible());
    EXPECT_EQ(v->windowTitle().toStdString(), "FTP");
    // 24 output rows above the separator, the input row below.
    EXPECT_GE(v->screen()->height(), (kFtpOutputRows + 1) * v->screen()->row_height());
    EXPECT_EQ(v->screen()->input_row_text(), "ftp> ");
    EXPECT_EQ(v->scroll_bar()->maximum(), kFtpScrollMax);
    EXPECT_EQ(v->scroll_bar()->value(), kFtpScrollMax);
    struct Item { int id; bool enabled; bool checked; };
    // The state without a connection: close, remote list and receive are grayed, while open and
    // the local commands work. The checks stand for ASCII mode, glob, prompting and verbose, which
    // are on by default.
    for (const Item& i : {Item{3011, true, false}, Item{3012, false, false}, Item{3021, true, true},
                          Item{3022, true, false}, Item{3024, true, true}, Item{3026, true, true},
                          Item{3027, true, true}, Item{3041, false, false}, Item{3062, false, false},
                          Item{3051, true, false}, Item{3900, true, false}}) {
        EXPECT_TRUE(menu_item_exists(window, i.id)) << i.id;
        EXPECT_EQ(menu_item_enabled(window, i.id), i.enabled) << i.id;
        EXPECT_EQ(menu_item_checked(window, i.id), i.checked) << i.id;
    }
    // A second 1012 activates the same window.
    post_message(app().console, WM_COMMAND, 1012, 0);
    test::drain_queue();
    // The same handle after the queue is empty shows that the second command made no new window.
    EXPECT_EQ(ftp_window(), window);
}

TEST_F(FtpViewTest, KeysTypedOnTheScreenReachTheInputRowAndEnterRunsTheLine) {
    open_window();
    FtpScreen* screen = view()->screen();
    press_keys(screen, "help");
    // The program's own routing, which gives the FTP window its key-downs untranslated.
    ASSERT_TRUE(route_until([&] { return screen->input_row_text() == "ftp> help"; }))
        << "input row: " << screen->input_row_text();
    // The prompt "ftp> " takes 5 columns and "help" 4, so the caret stands at column 9.
    EXPECT_EQ(screen->caret_column(), 9);
    press_enter(screen);
    // Waits for the help text and for the prompt as well. The text alone could be seen while the
    // command is still printing, and the comparisons below need the finished screen.
    ASSERT_TRUE(route_until([] { return screen_has("Commands may be abbreviated.") && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(screen_matches_model(screen));
    EXPECT_EQ(screen->input_row_text(), "ftp> ");
}

TEST_F(FtpViewTest, PaintedRowsFollowTheModelAndTheScrollBarAsksTheWindowToScroll) {
    open_window();
    FtpConsoleView* v = view();
    // Forty lines are more than the 24 rows of the screen, so the view has to follow the output.
    for (int i = 0; i < 40; ++i) ftp_println("row " + std::to_string(i) + "\tend");
    test::drain_queue();
    EXPECT_TRUE(screen_matches_model(v->screen()));
    // ftp_println() ends its line, which leaves the bottom row empty and puts the last text one
    // row above it.
    EXPECT_EQ(v->screen()->row_text(kFtpOutputRows - 2), "row 39  end");  // the tab stops at column 8
    const std::size_t beeps = beep_count();
    struct Step { QAbstractSlider::SliderAction action; int expected; };
    // The steps build on each other, starting from the bottom at 96: a page up of 24 rows gives
    // 72, then come the top at 0, one line down at 1 and the bottom again at 96. Their order must
    // therefore stay as it is.
    for (const Step& s : {Step{QAbstractSlider::SliderPageStepSub, 72}, Step{QAbstractSlider::SliderToMinimum, 0},
                          Step{QAbstractSlider::SliderSingleStepAdd, 1}, Step{QAbstractSlider::SliderToMaximum, 96}}) {
        v->scroll_bar()->triggerAction(s.action);
        test::drain_queue();
        EXPECT_EQ(ftp_console().scroll, s.expected) << s.action;
        EXPECT_EQ(v->scroll_bar()->value(), s.expected) << s.action;
        EXPECT_TRUE(screen_matches_model(v->screen())) << s.action;
    }
    EXPECT_EQ(beep_count(), beeps);
    v->scroll_bar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // at the bottom already
    test::drain_queue();
    // Scrolling that moves the view is silent, as the check before shows. Asking for a line below
    // the last position beeps once.
    EXPECT_EQ(beep_count(), beeps + 1);
}

TEST_F(FtpViewTest, ThePaintedScreenUsesTheConfiguredColours) {
    // The colours must be in the configuration before the window opens. Pure red on pure blue
    // makes text and background easy to tell apart by their channels.
    restart("forecolor=255,0,0\nbackcolor=0,0,255\n");
    open_window();
    FtpScreen* screen = view()->screen();
    ftp_println("XXXXXXXXXXXX");
    test::drain_queue();
    const QImage image = screen->grab().toImage();
    const int rh = screen->row_height();
    // Counts the red pixels between two heights across the 12 columns that the X characters cover.
    // The limits of 200 and 100 leave room for glyph edges that are blended with the background.
    auto count_red = [&](int top, int bottom) {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < 12 * screen->char_width(); ++x)
                if (QColor(image.pixel(x, y)).red() > 200 && QColor(image.pixel(x, y)).blue() < 100) ++n;
        return n;
    };
    // This point lies in row 0 near the right edge, well past the 12 characters, so it shows the
    // background alone.
    EXPECT_EQ(QColor(image.pixel(image.width() - 2, rh / 2)), QColor(0, 0, 255));
    EXPECT_GT(count_red(0, rh), 0);      // the text of row 0
    EXPECT_EQ(count_red(rh, 2 * rh), 0);  // row 1 is empty
    EXPECT_EQ(QColor(image.pixel(2, kFtpOutputRows * rh)), QColor(255, 0, 0));  // the separator
}

TEST_F(FtpViewTest, CheckMarksFollowTheMenuTogglesAndTheTypedCommands) {
    open_window();
    FtpSession& s = ftp_session();
    // The flag is a pointer to a member, so one loop can read the session field that belongs to
    // each menu item.
    struct Toggle { int item; bool FtpSession::*flag; const char* command; };
    for (const Toggle& t : {Toggle{3023, &FtpSession::bell, "bell"}, Toggle{3024, &FtpSession::glob, "glob"},
                            Toggle{3025, &FtpSession::hash, "hash"}, Toggle{3026, &FtpSession::prompting, "prompt"},
                            Toggle{3027, &FtpSession::verbose, "verbose"}}) {
        // Each round flips the flag twice, first through the menu and then by the typed command,
        // so it ends where it began and the check mark has been seen in both states.
        const bool before = s.*t.flag;
        EXPECT_EQ(menu_item_checked(window, t.item), before) << t.command;
        // Taken after the check and before the menu command, so any message printed by the toggle
        // would make the two texts differ.
        const std::string shown = ftptest::screen_all();
        ASSERT_TRUE(choose(t.item)) << t.command;
        EXPECT_EQ(ftptest::screen_all(), shown) << t.command << ": the menu toggles show no message";
        EXPECT_EQ(s.*t.flag, !before) << t.command;
        EXPECT_EQ(menu_item_checked(window, t.item), !before) << t.command;
        ASSERT_TRUE(ftptest::run(window, t.command)) << t.command;
        EXPECT_EQ(s.*t.flag, before) << t.command;
        EXPECT_EQ(menu_item_checked(window, t.item), before) << t.command;
    }
}

TEST_F(FtpViewTest, MenuCommandsRunTheirCommandLines) {
    open_window();
    const fs::path work = env->work_dir;
    fs::create_directory(work / "sub");
    test::write_file(work / "gone.txt", "x");
    test::write_file(work / "kept.txt", "y");
    DialogAnswers dialogs;
    // The answers follow the order of the menu commands that open dialogs: list local, make
    // directory, remove directory, delete files and change directory. Help (3031) and status
    // (3032) ask nothing and use up no answer.
    dialogs.then(1010, [](Hwnd dlg) {
               EXPECT_EQ(get_dlg_item_text(dlg, 10102), "*.*");  // List Local starts with every name
               EXPECT_EQ(get_window_text(dlg), "FTP - List Local Directory");
               press(dlg, 1);
           })
        .then(1010, answer_prompt("made"))
        .then(1010, answer_prompt("made"))
        .then(401, [](Hwnd dlg) {
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
            select_names(dlg, 4012, {"gone.txt"});
            press(dlg, 1);
        })
        .then(403, [](Hwnd dlg) {
            // Files are left out and directories carry a slash. "made" is not listed because 3054
            // has removed it by then, so 3054 has to run before 3052.
            EXPECT_EQ(list_names(dlg, 4012), (std::vector<std::string>{"..", "sub/"}));
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 4031));
            select_names(dlg, 4012, {"sub/"});
            press(dlg, 1);
        });
    struct Case { int command; const char* echo; };
    for (const Case& c : {Case{3031, "> help"}, Case{3032, "> stat"}, Case{3051, "> lls *.*"},
                          Case{3053, "> lmkdir made"}}) {
        ASSERT_TRUE(choose(c.command)) << c.command;
        EXPECT_TRUE(screen_has(c.echo)) << c.command << "\n" << ftptest::screen_all();
    }
    EXPECT_TRUE(screen_has("Commands may be abbreviated."));
    EXPECT_TRUE(screen_has("Transfer mode is ASCII"));
    EXPECT_TRUE(screen_has("gone.txt"));
    EXPECT_TRUE(fs::is_directory(work / "made"));
    ASSERT_TRUE(choose(3054));
    EXPECT_TRUE(screen_has("> lrmdir made"));
    EXPECT_FALSE(fs::exists(work / "made"));
    ASSERT_TRUE(choose(3055));
    EXPECT_TRUE(screen_has("> ldele gone.txt"));
    EXPECT_FALSE(fs::exists(work / "gone.txt"));
    // The file that was not selected shows that the delete took just the chosen name.
    EXPECT_TRUE(fs::exists(work / "kept.txt"));
    ASSERT_TRUE(choose(3052));
    // lcd changes the working directory of the whole process, so the test can read the result from
    // current_path().
    EXPECT_EQ(fs::current_path(), work / "sub");
    EXPECT_TRUE(screen_has("> lcd " + (work / "sub").string()));
    EXPECT_TRUE(dialogs.all_used());
}

TEST_F(FtpViewTest, PromptAndFileDialogsKeepOkForARealAnswer) {
    open_window();
    const fs::path work = env->work_dir;
    test::write_file(work / "a.txt", "a");
    fs::create_directory(work / "sub");
    test::write_file(work / "sub" / "inner.txt", "i");
    DialogAnswers dialogs;
    dialogs
        .then(1010,
              [](Hwnd dlg) {
                  EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));  // Create requires a name
                  // OK follows the text in both directions: one character enables it, and clearing
                  // the field grays it again.
                  type_into(dlg, 10102, "x");
                  EXPECT_TRUE(is_dlg_item_enabled(dlg, 1));
                  type_into(dlg, 10102, "");
                  EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
                  // Button 2 cancels, so no lmkdir line may appear on the screen at the end.
                  press(dlg, 2);
              })
        .then(401, [work](Hwnd dlg) {
            EXPECT_FALSE(is_dlg_button_checked(dlg, 4013));
            EXPECT_EQ(get_window_text(dlg), "FTP - Delete Local Files");
            select_names(dlg, 4012, {"a.txt"});
            EXPECT_TRUE(is_dlg_item_enabled(dlg, 1));
            // Index -1 clears the selection. The queue is drained first so that the dialog has
            // handled the change before its OK button is checked.
            list_select(dlg, 4012, -1);
            test::drain_queue();
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
            // OK on a directory opens it; ".." goes back up.
            select_names(dlg, 4012, {"sub/"});
            // With a directory selected, OK keeps the dialog open: the path field gains "/sub" and
            // the list is read again. The checks that follow therefore run in the same dialog.
            press(dlg, 1);
            EXPECT_EQ(get_dlg_item_text(dlg, 4011), work.string() + "/sub");
            EXPECT_EQ(list_names(dlg, 4012), (std::vector<std::string>{"..", "inner.txt"}));
            select_names(dlg, 4012, {".."});
            press(dlg, 1);
            EXPECT_EQ(get_dlg_item_text(dlg, 4011), work.string());
            press(dlg, 2);
        });
    ASSERT_TRUE(choose(3053));
    ASSERT_TRUE(choose(3055));
    // The file was selected at one point, but the dialog ended with cancel, so it must still be
    // there.
    EXPECT_TRUE(fs::exists(work / "a.txt"));
    EXPECT_FALSE(screen_has("> lmkdir"));
    EXPECT_TRUE(dialogs.all_used());
}

// A command that asks for a missing argument waits in a nested prompt. This test sends one command
// that runs a line and one toggle into that wait, and expects only the toggle to take effect.
TEST_F(FtpViewTest, DuringANestedPromptOnlyTheTogglesAct) {
    open_window();
    ftptest::Script script;
    // Waits until lmkdir, typed without a name, is asking for one. The menu commands must not be
    // sent before that, or they would meet the ordinary prompt.
    script.when([] { return ftp_session().prompt_active && ftp_console().prompt == "Mkdir local: "; },
                [this] {
                    choose_menu_item(window, 3031);  // runs a line: ignored
                    choose_menu_item(window, 3025);  // a toggle: acts
                });
    // The toggle was chosen after the help command, so a set hash flag and an empty queue mean
    // that both have been dealt with. The prompt must still be the nested one, and only then is it
    // answered.
    script.when([] { return ftp_session().hash && queued_message_count() == 0; }, [this] {
        EXPECT_EQ(ftp_console().prompt, "Mkdir local: ");
        ftptest::type_line(window, "nested");
    });
    ftptest::set_script(&script);
    ftptest::type_line(window, "lmkdir");
    ASSERT_TRUE(test::pump_until([&] { return script.done(); }));
    ASSERT_TRUE(ftptest::wait_idle());
    // The script is a local object, so its pointer is taken back before the test returns.
    ftptest::set_script(nullptr);
    EXPECT_TRUE(fs::is_directory(fs::path(env->work_dir) / "nested"));
    EXPECT_TRUE(menu_item_checked(window, 3025));
    EXPECT_FALSE(screen_has("Commands may be abbreviated."));
}

TEST_F(FtpViewTest, AutologinOpensTheLoginDialogWithTheWindow) {
    restart("autologin=ON\nhost=ftp.example\n");
    // The dialog opens together with the window, so its answer has to be ready before
    // open_window().
    DialogAnswers dialogs;
    dialogs.then(404, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 4045), "ftp.example");
        // Cancelling keeps the test from trying to reach the host.
        press(dlg, 2);
    });
    open_window();
    ASSERT_TRUE(ftptest::wait_idle());
    EXPECT_EQ(dialogs.seen, (std::vector<int>{404}));
}

TEST_F(FtpViewTest, NotConnectedMenuCommandsSendNothing) {
    open_window();
    // Grayed in the menu; the command itself (an accelerator, a script) answers with a box.
    EXPECT_FALSE(choose_menu_item(window, 3012));
    EXPECT_FALSE(choose_menu_item(window, 3041));
    EXPECT_FALSE(choose_menu_item(window, 3061));
    // Posting the command goes past the grayed menu item, so this reaches the window's own check
    // for a connection. It answers with one box and runs no close line.
    post_message(window, WM_COMMAND, 3012, 0);
    ASSERT_TRUE(ftptest::wait_idle());
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, "Not Connected!");
    EXPECT_FALSE(screen_has("> close"));
}

TEST_F(FtpViewTest, LoginDialogOffersTheHostCacheAndAllowsOkOnlyWithHostUserAndPort) {
    restart("username=alice\n");
    settings().ftp.password = "wonder";  // a password is read only from an inet.ini nobody else can read
    open_window();
    // The order matters: the host added last is the one the dialog proposes. The hidden entry
    // stands between the other two, so the list has to skip it and still go on.
    SHOSTADD("older.example");
    HostEntry* hidden = SHOSTADD("hidden.example");
    hidden->hidden = 1;
    SHOSTADD("newest.example");
    DialogAnswers dialogs;
    dialogs.then(404, [](Hwnd dlg) {
        const auto hosts = list_names(dlg, 4045);
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), "newest.example"), hosts.end());
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), "older.example"), hosts.end());
        EXPECT_EQ(std::find(hosts.begin(), hosts.end(), "hidden.example"), hosts.end());
        EXPECT_EQ(get_dlg_item_text(dlg, 4045), "newest.example");
        EXPECT_EQ(get_dlg_item_text(dlg, 4046), "alice");
        EXPECT_EQ(get_dlg_item_text(dlg, 4047), "wonder");
        // 21 is the standard FTP control port, offered when nothing else is configured.
        EXPECT_EQ(get_dlg_item_text(dlg, 4048), "21");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 1));
        // One field at a time is emptied and then filled again, so a grayed OK can come only from
        // that field. The password (4047) is not among them because a login may go without one.
        for (int field : {4045, 4046, 4048}) {
            const std::string kept = get_dlg_item_text(dlg, field);
            type_into(dlg, field, "");
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 1)) << field;
            type_into(dlg, field, kept);
            EXPECT_TRUE(is_dlg_item_enabled(dlg, 1)) << field;
        }
        press(dlg, 2);
    });
    ASSERT_TRUE(choose(3011));
    EXPECT_TRUE(dialogs.all_used());
    EXPECT_FALSE(screen_has("> open"));
    // After the cancel no control connection exists, which the session shows as -1.
    EXPECT_EQ(ftp_session().control, -1);
}

TEST_F(FtpViewTest, ABiggerFontNarrowsTheLineWidthToTheScreen) {
    open_window();
    FtpConsoleView* v = view();
    const int screen_width = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_EQ(ftp_line_width(), kFtpScreenColumns);
    // At this size the full number of columns would be wider than the screen, so the view has to
    // lower the line width for the window to fit.
    ftp_view_set_font("Courier,-40");
    EXPECT_LT(ftp_line_width(), kFtpScreenColumns);
    EXPECT_LT(v->width(), screen_width);
    ftp_println(std::string(100, 'w'));
    // In a window just opened, output begins in the top row, which is model line kFtpScrollMax. Of
    // the 100 characters it holds only as many as the reduced width allows.
    EXPECT_EQ(ftp_console_line(kFtpScrollMax), std::string(static_cast<std::size_t>(ftp_line_width()), 'w'));
    ftp_view_set_font("Courier,-13");
    // Going back to a small font must restore the full width, so the narrowing is worked out anew
    // for each font.
    EXPECT_EQ(ftp_line_width(), kFtpScreenColumns);
}

TEST_F(FtpViewTest, WinposPlacesTheWindowAndClosingWritesWhereItIs) {
    // Reads the current options, changes only the position and writes them back, so the other
    // settings survive. This has to come before open_window(), where the position is applied.
    FtpOptions o = ftp_get_options();
    o.x = 100;
    o.y = 120;
    ftp_set_options(o);
    open_window();
    int x = 0, y = 0;
    ASSERT_TRUE(ftp_view_hooks().window_position(x, y));
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 120);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The saved position counts from the corner of the available screen area. Adding area.x() and
    // area.y() makes the expected "150,160" hold also where a panel moves that corner.
    view()->move(area.x() + 150, area.y() + 160);
    // The position is written when the window closes, so inet.ini is read only after this.
    env->close_window();
    EXPECT_NE(test::read_file(env->data_dir + "/inet.ini").find("winpos=150,160"), std::string::npos);
}

}  // namespace
