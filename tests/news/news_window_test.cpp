// The news window headless (Qt offscreen) through the platform layer: commands by number,
// panes and menu items as the views show them, dialogs answered by number; against a
// private INN and a scripted server.
#include "news/group_store.h"
#include "news/news_store_paths.h"
#include "news/news_window.h"
#include "news/views/news_view.h"
#include "news/views/register_views.h"

#include "comm/comm.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"
#include "tests/news/news_window_support.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <QPlainTextEdit>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using newstest::InnPeer;
using newstest::Dialogs;
using newstest::start_dialog_only;
using newstest::NewsEnv;

// The status and group texts checked below spell out numbers that follow from this one, such as
// 60, 59 and 57, and have to change with it.
constexpr int kSmall = 60;
// One server serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, so the tests may read from it but share its articles.
InnPeer* g_inn = nullptr;
std::vector<newstest::FedArticle> g_small;

// Each test gets a new environment, while the news server is shared by the suite. A test calls
// subscribe() to fill the group table, then opens the window, then drives it through command(),
// which waits until the window is no longer busy.
class NewsWindow : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        install_widget_platform();
        news_register();
        g_inn = new InnPeer;
        // A failed start returns early with g_small empty. Nothing is reported here; SetUp then
        // fails each test with the server's own error text.
        if (!g_inn->start({"tv.test.small", "tv.test.empty", "1und1.test"})) return;
        g_small = g_inn->feed("tv.test.small", kSmall, true);
    }
    static void TearDownTestSuite() {
        delete g_inn;
        g_inn = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(g_inn && g_inn->error().empty()) << (g_inn ? g_inn->error() : "");
        ASSERT_EQ(g_small.size(), static_cast<std::size_t>(kSmall));
        start_env(g_inn->port());
        // This answers the session start dialog for tests that set up no Dialogs of their own.
        set_dialog_hook(start_dialog_only);
    }
    // Can be called again within a test to change the settings. The former environment is
    // destroyed first, so groups must be subscribed after the last call. The text in more follows
    // the port line directly and lands in the same section, unless it opens one of its own, as
    // "[console]" does.
    void start_env(int port, const std::string& more = "") {
        env.reset();
        env.emplace("host=127.0.0.1\nport=" + std::to_string(port) + "\n" + more);
        app().data_dir = env->data_dir;
        app().config_file = env->data_dir + "/inet.ini";
    }
    // The order matters: the window closes while its environment and the dialog hook still exist,
    // and only then are they removed. The last line checks that no test leaves a connection slot
    // open.
    void TearDown() override {
        newstest::close_news_window();
        set_dialog_hook(nullptr);
        env.reset();
        app().data_dir.clear();
        EXPECT_EQ(newstest::open_slots(), 0u);
    }
    // Opens the table, adds the names and closes it again, so that the window can open the file by
    // itself later. Call it before news_open_window(): without a group table the window offers to
    // download a list.
    void subscribe(const std::vector<std::string>& names) {
        ASSERT_TRUE(group_store_start(env->data_dir + "/groups.dbf"));
        for (const std::string& n : names) group_store_subscribe(n);
        group_store_stop();
    }
    // Posts a command and waits until the window has nothing more to do.
    bool command(int id, const std::function<bool()>& until) { return newstest::news_command_done(id, until); }
    const NewsPanes& panes() const { return news_panes(); }
    NewsView* view() const { return news_view(); }
    bool enabled(int item) const { return menu_item_enabled(news_window(), item); }

    // Optional, so that start_env() and TearDown() can end an environment before the fixture
    // itself goes.
    std::optional<NewsEnv> env;
};

TEST_F(NewsWindow, AnOnLineSessionListsReadsDeletesAndEnds) {
    // The three groups cover a filled one, an empty one and one the server doesn't know.
    subscribe({"tv.test.small", "tv.test.empty", "tv.no.such"});
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    clear_shown_boxes();
    const Hwnd w = news_open_window(false);
    ASSERT_NE(w, 0u);
    // In these tests view_state is -1 without a session, 0 with the group list, 1 with the article
    // list and 3 with an article shown.
    ASSERT_TRUE(command(NEWS_OPEN, [] { return news_session().view_state == 0; }));
    EXPECT_EQ(get_window_text(w), "Tarnvik News - 127.0.0.1");
    // Only the unknown group brings up a box. The empty one is no error, though both read "no
    // unread articles" in the list.
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, "Unable to access the newsgroup tv.no.such!");
    EXPECT_EQ(panes().group_lines,
              (std::vector<std::string>{"tv.test.small:   60 articles", "tv.test.empty:   no unread articles",
                                        "tv.no.such:   no unread articles"}));
    EXPECT_EQ(view()->group_pane()->count(), 3);
    EXPECT_EQ(panes().status, "No newsgroup selected");
    EXPECT_FALSE(enabled(NEWS_OPEN));
    EXPECT_TRUE(enabled(NEWS_CLOSE));

    // The person clicks the group, then Show Articles, and asks for all headers.
    view()->group_pane()->setCurrentRow(0);
    test::drain_queue();
    EXPECT_EQ(news_session().selected_group, 0);
    EXPECT_TRUE(enabled(NEWS_SHOW_ARTICLES));
    Dialogs dialogs;
    // The answer is queued before the command is posted, because the dialog opens while the
    // command runs. 13102 is on by default, so it is cleared before 13103 is set, leaving one
    // choice.
    dialogs.then(13100, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 13101), "Retrive 5 headers at a time");
        EXPECT_TRUE(is_dlg_button_checked(dlg, 13102));
        check_dlg_button(dlg, 13102, false);
        check_dlg_button(dlg, 13103, true);
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(NEWS_SHOW_ARTICLES, [] { return news_session().view_state == 1; }));
    EXPECT_EQ(dialogs.seen, std::vector<int>{13100});
    ASSERT_EQ(panes().article_lines.size(), static_cast<std::size_t>(kSmall));
    EXPECT_EQ(view()->article_pane()->count(), kSmall);
    EXPECT_EQ(panes().status, "tv.test.small: 60 article(s)");
    EXPECT_TRUE(panes().article_list_shown);
    EXPECT_TRUE(news_toolbar().enabled[3]);
    // Nothing has been read yet, so there is nothing to mark as unread. The state is checked
    // twice, in the toolbar's data and on the button itself.
    EXPECT_FALSE(news_toolbar().enabled[5]);
    EXPECT_FALSE(is_window_enabled(get_child_by_id(news_view_toolbar(), 4078)));  // mark unread

    // Read the first line.
    ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));
    // A star in the first column marks a read article; unread lines have a blank there. The line
    // stays in the list, while the count in the status line drops to 60 - 1 = 59.
    EXPECT_EQ(panes().article_lines[0][0], '*');
    EXPECT_NE(panes().article_text.find("Subject: "), std::string::npos);
    EXPECT_FALSE(view()->text_pane()->toPlainText().isEmpty());
    EXPECT_EQ(panes().status, "tv.test.small: 59 article(s)");
    EXPECT_TRUE(news_toolbar().next);
    // Button 3 now shows the next-article bitmap and carries that command.
    const Hwnd toolbar = news_view_toolbar();
    ASSERT_NE(toolbar, 0u);
    EXPECT_EQ(get_child_by_id(toolbar, 4075), 0u);
    ASSERT_NE(get_child_by_id(toolbar, 4076), 0u);
    EXPECT_TRUE(is_window_enabled(get_child_by_id(toolbar, 4076)));
    EXPECT_TRUE(is_window_enabled(get_child_by_id(toolbar, 4079)));

    // Delete it, then take it back.
    const std::string first = panes().article_lines[0];
    // The condition is true at once, so this waits only until the window is no longer busy. The
    // deletion itself is checked by the lines that follow.
    ASSERT_TRUE(command(NEWS_DELETE, [] { return true; }));
    EXPECT_EQ(panes().article_lines.size(), static_cast<std::size_t>(kSmall - 1));
    EXPECT_EQ(news_session().view_state, 1);
    EXPECT_TRUE(panes().article_text.empty());
    ASSERT_TRUE(command(NEWS_UNDELETE_LAST, [] { return true; }));
    EXPECT_EQ(panes().article_lines.size(), static_cast<std::size_t>(kSmall));
    // The line is back, so the list has 60 again, but the article is still a read one and the
    // status stays at 59.
    EXPECT_EQ(panes().status, "tv.test.small: 59 article(s)");

    // Purge all but the newest 10.
    dialogs.then(105, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "tv.test.small");
        // OK is disabled while the field is empty. The EN_CHANGE below tells the dialog about the
        // new text before OK is clicked.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
        set_dlg_item_text(dlg, 1052, "10");
        send_message(dlg, WM_COMMAND, make_command(1052, EN_CHANGE), 0);
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(NEWS_PURGE_PARTIAL, [] { return news_session().view_state == 0; }));
    // Purging goes back to the group list, and the group's line shows the 10 that were kept.
    EXPECT_EQ(panes().group_lines[0], "tv.test.small:   10 articles");
    EXPECT_FALSE(panes().article_list_shown);

    // Closing the session leaves the window open. The title loses the host name and the menu
    // offers Open again.
    ASSERT_TRUE(command(NEWS_CLOSE, [] { return news_session().view_state == -1; }));
    EXPECT_EQ(panes().status, "No Session");
    EXPECT_EQ(get_window_text(w), "Tarnvik News");
    EXPECT_TRUE(enabled(NEWS_OPEN));
    EXPECT_FALSE(enabled(NEWS_CLOSE));
    EXPECT_FALSE(news_is_connected());
}

TEST_F(NewsWindow, WithoutAGroupListTheSelectionDialogDownloadsItAndSubscribes) {
    // Yes to every question and OK to plain messages, so the offer to download the list is
    // accepted.
    test::BoxScript boxes([](const BoxRecord& b) { return b.flags & MB_YESNO ? IDYES : IDOK; });
    clear_shown_boxes();
    Dialogs dialogs;
    dialogs.then(104, [](Hwnd dlg) {
        // The download was asked for (question 259) and runs in the dialog's own loop.
        // A failed wait still ends the dialog: its loop would otherwise hold the test until ctest kills it.
        const bool listed = test::pump_until([dlg] { return list_count(dlg, 1042) > 0 && is_dlg_item_enabled(dlg, IDOK); }, 60000);
        // -1 stands for both failures, a list that never came and a list without the group. The
        // message below tells them apart.
        const int row = listed ? list_find(dlg, 1042, "tv.test.small") : -1;
        if (row < 0) {
            click_dlg_button(dlg, IDCANCEL);
            // FAIL leaves only this lambda. The dialog has been cancelled by then, so the test
            // goes on to its own checks and doesn't hang.
            FAIL() << (listed ? "tv.test.small is not in the downloaded list" : "the group list never arrived");
        }
        // A group name that starts with a digit has to come through the download like the others.
        EXPECT_GE(list_find(dlg, 1042, "1und1.test"), 0);
        list_set_selected(dlg, 1042, row, true);
        click_dlg_button(dlg, IDOK);
    });
    news_open_window(false);
    // No command is posted here: opening the window without a group table leads by itself to the
    // question, the dialog and a session.
    ASSERT_TRUE(test::pump_until([] { return news_session().view_state == 0 && !news_session().busy; }));
    ASSERT_FALSE(shown_boxes().empty());
    EXPECT_EQ(shown_boxes()[0].text, "There is no newsgroup list on your PC.  Do you want to download one now?");
    EXPECT_EQ(panes().group_lines, std::vector<std::string>{"tv.test.small:   60 articles"});
    EXPECT_TRUE(news_is_connected());
}

TEST_F(NewsWindow, AnOldGroupListIsOfferedForDownloadOnceInTwoWeeks) {
    subscribe({"tv.test.small"});
    const std::string table = env->data_dir + "/groups.dbf";
    // 15 days is just over the two weeks after which the list counts as old. The age is read from
    // the file's time, so setting that time back is enough.
    const time_t old = std::time(nullptr) - 15 * 86400;
    utimbuf t{old, old};
    ASSERT_EQ(::utime(table.c_str(), &t), 0);
    // No means that the stored list is shown as it is, and so is not replaced by a newer one.
    test::BoxScript boxes([](const BoxRecord&) { return IDNO; });
    clear_shown_boxes();
    std::vector<std::string> listed;
    Dialogs dialogs;
    auto list_names = [&](Hwnd dlg) {
        // Names are added without clearing, so two showings of the one-name list leave two
        // entries.
        for (int i = 0; i < list_count(dlg, 1042); ++i) listed.push_back(list_text(dlg, 1042, i));
        click_dlg_button(dlg, IDCANCEL);
    };
    dialogs.then(104, list_names).then(104, list_names);
    news_open_window(false);
    // No session was ever opened, so one is opened after the dialog.
    ASSERT_TRUE(command(NEWS_SUBSCRIBE, [&] { return dialogs.seen.size() == 1 && news_session().view_state == 0; }));
    ASSERT_TRUE(command(NEWS_SUBSCRIBE, [&] { return dialogs.seen.size() == 2; }));
    // The dialog opened twice, but the question came only the first time.
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, "Your newsgroup list is more than two weeks old.  Do you want to download one now?");
    EXPECT_EQ(listed, (std::vector<std::string>{"tv.test.small", "tv.test.small"}));
}

TEST_F(NewsWindow, OffLineFromStoredArticlesAndUnsubscribeDeletesOnlyThatGroup) {
    // The second name begins with the first one, so a deletion that matched directories by prefix
    // would also take the wrong group.
    subscribe({"tv.test.small", "tv.test.smallish"});
    const auto dir = make_newsgroup_path(env->save_dir, "tv.test.small", true);
    const auto other = make_newsgroup_path(env->save_dir, "tv.test.smallish", true);
    ASSERT_TRUE(dir && other);
    // In a group's directory each article is a file named by its number.
    test::write_file(*dir + "/5", "Subject: stored five\r\nFrom: a@b\r\n\r\n    body of five\r\n");
    test::write_file(*dir + "/9", "Subject: stored nine\r\nFrom: c@d\r\n\r\nnine\r\n");
    test::write_file(*other + "/5", "Subject: other\r\n\r\nx\r\n");
    // The hook takes the place of the start dialog and chooses the stored articles. It is global,
    // so the test clears it at the end.
    news_view_hooks().start_dialog = [](Hwnd) { return static_cast<int>(START_OFFLINE); };
    news_open_window(false);
    ASSERT_TRUE(command(NEWS_OPEN, [] { return news_session().view_state == 0; }));
    // Off-line, the title shows the directory of the stored articles where it would otherwise show
    // the host.
    EXPECT_EQ(get_window_text(news_window()), "Tarnvik News - " + env->save_dir);
    EXPECT_EQ(panes().group_lines[0], "tv.test.small:   2 articles");
    view()->group_pane()->setCurrentRow(0);
    test::drain_queue();
    Dialogs dialogs;
    dialogs.then(13100, [](Hwnd dlg) { click_dlg_button(dlg, IDOK); });
    ASSERT_TRUE(command(NEWS_SHOW_ARTICLES, [] { return news_session().view_state == 1; }));
    // A line is built from the read mark, the subject, two blanks and the sender in angle
    // brackets.
    EXPECT_EQ(panes().article_lines, (std::vector<std::string>{" stored five  <a@b>", " stored nine  <c@d>"}));
    ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));
    EXPECT_NE(panes().article_text.find("Subject: stored five\r\n"), std::string::npos);
    // The stored line starts with four blanks and the shown text has none, so they are dropped for
    // display only. The saved copy below is compared with the stored file and still has them.
    EXPECT_NE(panes().article_text.find("\r\nbody of five\r\n"), std::string::npos);

    // S saves the shown article (a copy of its stored file), D deletes it.
    const std::string saved = env->dir.str() + "/saved.txt";
    news_view_hooks().save_as = [&](Hwnd, const std::string& name) -> std::optional<std::string> {
        // The suggested name is the subject without its blank, cut to eight letters: "stored five"
        // gives "storedfi", plus ".txt".
        EXPECT_EQ(name, "storedfi.txt");
        return saved;
    };
    post_key_message(news_window(), WM_KEYDOWN, 'S', 1, "s");
    test::drain_queue();
    news_view_hooks().save_as = nullptr;
    EXPECT_EQ(test::read_file(saved), test::read_file(*dir + "/5"));
    EXPECT_EQ(panes().status, "Done");
    post_key_message(news_window(), WM_KEYDOWN, 'D', 1, "d");
    test::drain_queue();
    EXPECT_EQ(panes().article_lines, std::vector<std::string>{" stored nine  <c@d>"});
    EXPECT_EQ(news_session().view_state, 1);

    ASSERT_TRUE(command(NEWS_SHOW_GROUPS, [] { return news_session().view_state == 0; }));
    test::BoxScript boxes([](const BoxRecord& b) { return b.flags & MB_YESNO ? IDYES : IDOK; });
    // Unsubscribing asks first, and the script above says Yes. The other group's file must still
    // be there afterwards.
    ASSERT_TRUE(command(NEWS_UNSUBSCRIBE, [] { return news_panes().group_lines.size() == 1; }));
    EXPECT_FALSE(fs::exists(*dir + "/5"));
    EXPECT_TRUE(fs::exists(*other + "/5"));
    news_view_hooks().start_dialog = nullptr;
}

TEST_F(NewsWindow, PartsOfAPostingAreReadTogetherAndTheListCommandsKeepCount) {
    subscribe({"tv.test.small"});
    test::BoxScript boxes([](const BoxRecord& b) { return b.flags & MB_YESNO ? IDYES : IDOK; });
    Dialogs dialogs;
    ASSERT_TRUE(newstest::show_first_group_in_full(dialogs));
    // The table is sorted (all headers came): the three parts stand together.
    int part2 = -1;
    // The list is searched because the place of the parts depends on the sorting. If no line
    // matches, part2 stays -1 and the test stops there.
    for (std::size_t i = 0; i < panes().article_lines.size(); ++i)
        if (panes().article_lines[i].find("pictures of the lake (2/3)") != std::string::npos) part2 = static_cast<int>(i);
    ASSERT_GE(part2, 0);
    // The middle part is chosen on purpose: reading it must bring in the part before it as well as
    // the one after.
    view()->article_pane()->setCurrentRow(part2);
    test::drain_queue();
    ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));
    int read = 0;
    for (const std::string& l : panes().article_lines)
        if (l[0] == '*') {
            ++read;
            EXPECT_NE(l.find("pictures of the lake"), std::string::npos) << l;
        }
    // All three parts now carry the star and no other line does, which leaves 60 - 3 = 57 unread.
    EXPECT_EQ(read, 3);
    EXPECT_EQ(panes().status, "tv.test.small: 57 article(s)");
    EXPECT_NE(panes().article_text.find("(3/3)"), std::string::npos);  // the pane shows the last part

    // Mark the shown one unread, then Undelete All puts every read one back.
    post_message(news_window(), WM_COMMAND, NEWS_MARK_UNREAD, 0);
    test::drain_queue();
    // Only the part being shown goes back to unread, so the count rises by one and not by three.
    EXPECT_EQ(panes().status, "tv.test.small: 58 article(s)");
    ASSERT_TRUE(command(NEWS_UNDELETE_ALL, [] { return news_session().view_state == 1; }));
    EXPECT_EQ(panes().status, "tv.test.small: 60 article(s)");

    // Purge All asks, then the group has nothing left; Reset sets it up again from GROUP.
    ASSERT_TRUE(command(NEWS_PURGE_ALL, [] { return news_session().view_state == 0; }));
    EXPECT_EQ(panes().group_lines[0], "tv.test.small:   no unread articles");
    view()->group_pane()->setCurrentRow(0);
    test::drain_queue();
    // This time the dialog keeps its default choice, so just one batch is fetched: 50 of the 60
    // headers, with 10 still to come.
    dialogs.then(13100, [](Hwnd dlg) { click_dlg_button(dlg, IDOK); });
    ASSERT_TRUE(command(NEWS_RESET, [] { return news_session().view_state == 1; }));
    EXPECT_EQ(panes().article_lines.size(), 50u);  // the first batch of 50
    EXPECT_TRUE(news_toolbar().enabled[0]);         // more headers to come
}

TEST_F(NewsWindow, EndingAnOffLineSessionExpiresOldArticlesOnceADay) {
    const long now = static_cast<long>(std::time(nullptr));
    // The last expiry lies two days back, so one is due. This replaces the environment made by
    // SetUp, and the group is therefore subscribed after it.
    start_env(g_inn->port(), "last-expire=" + std::to_string(now - 2 * 86400) + "\n");
    subscribe({"tv.test.small"});
    const auto dir = make_newsgroup_path(env->save_dir, "tv.test.small", true);
    ASSERT_TRUE(dir);
    for (const char* n : {"1", "2"}) test::write_file(*dir + "/" + n, "Subject: s\r\n\r\nb\r\n");
    // Article 1 is made nine days old, while article 2 keeps the present time. Only the first may
    // go.
    utimbuf old{now - 9 * 86400, now - 9 * 86400};
    ASSERT_EQ(::utime((*dir + "/1").c_str(), &old), 0);
    news_view_hooks().start_dialog = [](Hwnd) { return static_cast<int>(START_OFFLINE); };
    test::BoxScript boxes([](const BoxRecord& b) { return b.flags & MB_YESNO ? IDYES : IDOK; });
    clear_shown_boxes();
    news_open_window(false);
    ASSERT_TRUE(command(NEWS_OPEN, [] { return news_session().view_state == 0; }));
    // Ending the session is what triggers the expiry question.
    ASSERT_TRUE(command(NEWS_CLOSE, [] { return news_session().view_state == -1; }));
    news_view_hooks().start_dialog = nullptr;
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text,
              "Tarnvik News would like to delete expired articles from your hard disk.  OK to proceed?");
    EXPECT_FALSE(fs::exists(*dir + "/1"));
    EXPECT_TRUE(fs::exists(*dir + "/2"));
    // now was taken before the session, so a value at least that large shows that the time of this
    // expiry was written back.
    EXPECT_GE(std::stol(read_setting("nntp", "last-expire", "0")), now);
}

TEST_F(NewsWindow, TheConsolesNewsButtonOpensTheWindow) {
    subscribe({"tv.test.small"});
    load_configuration(env->data_dir + "/inet.ini", env->data_dir);
    const Hwnd console = create_console_window();
    ASSERT_NE(console, 0u);
    app().console = console;
    // The News command is checked only after this message has been handled by the console.
    post_message(console, WM_CONSOLE_CHECK_NEWS, 0, 0);
    test::drain_queue();
    ASSERT_TRUE(console_command_enabled(1013));
    post_message(console, WM_COMMAND, 1013, 0);
    test::drain_queue();
    ASSERT_NE(news_window(), 0u);
    EXPECT_EQ(get_window_class(news_window()), "InetNewsWndClass");
    EXPECT_EQ(get_window_text(news_window()), "Tarnvik News");
    EXPECT_TRUE(menu_item_exists(news_window(), NEWS_SHOW_ARTICLES));
    // The button only opens the window. A connection waits for the Open command.
    EXPECT_FALSE(news_is_connected());
    post_message(news_window(), WM_CLOSE, 0, 0);
    test::drain_queue();
    destroy_window(console);
    app().console = 0;
    reset_message_queue();  // the console's end asks the program to quit
}

TEST_F(NewsWindow, ABusyWindowClosesOnlyOnASecondRequestAfterItsGrace) {
    news_set_close_grace_for_tests(30);
    news_open_window(false);
    // Set by hand with no work behind it, so nothing clears the flag and only the grace period can
    // let the window close.
    news_session().busy = true;
    post_message(news_window(), WM_CLOSE, 0, 0);
    test::drain_queue();
    post_message(news_window(), WM_CLOSE, 0, 0);
    test::drain_queue();
    EXPECT_NE(news_window(), 0u);
    const std::uint32_t t0 = get_tick_count();
    // The wait of 40 ms is longer than the grace of 30 set above. The request sent within the
    // grace was refused; the next one is accepted.
    test::pump_until([&] { return get_tick_count() - t0 >= 40; });
    post_message(news_window(), WM_CLOSE, 0, 0);
    test::drain_queue();
    EXPECT_EQ(news_window(), 0u);
    // The grace is a global setting and has to be put back for the tests that follow.
    news_set_close_grace_for_tests(5000);
}

// Declared ahead because both tests call it. As a free function it can use only public members,
// which is why the fixture has no protected part.
void lose_connection(NewsWindow& t, const std::string& more);

TEST_F(NewsWindow, LosingTheConnectionShowsItAndClosesTheWindow) { lose_connection(*this, ""); }
TEST_F(NewsWindow, LosingTheConnectionInAsynchronousDispatch) { lose_connection(*this, "[console]\ndispatch=async\n"); }

void lose_connection(NewsWindow& t, const std::string& more) {
    ftptest::ScriptedPeer peer;
    peer.send("200 scripted\r\n").expect("CAPABILITIES\r\n").send("500 What?\r\n").close();
    // The peer has to be started before the environment is built, since its port goes into the
    // settings.
    peer.start();
    t.start_env(peer.port(), more);
    // The only non-empty text passed in is the one that switches to asynchronous dispatch, so the
    // mode must match whether more has any text.
    EXPECT_EQ(comm_async_mode(), !more.empty());
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    clear_shown_boxes();
    ASSERT_TRUE(group_store_start(t.env->data_dir + "/groups.dbf"));
    // The table gets a group list, so that a missing list doesn't raise its question in the middle
    // of this test.
    group_store_replace_list({"tv.x"}, {});
    group_store_stop();
    news_open_window(false);
    post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
    // The wait is for the window to vanish, not for a session state, as the lost connection closes
    // it.
    ASSERT_TRUE(test::pump_until([] { return news_window() == 0; }));
    peer.finish();
    ASSERT_FALSE(shown_boxes().empty());
    // Only the last box is compared; others may come before it.
    EXPECT_EQ(shown_boxes().back().text, "Connection lost!");
}

}  // namespace

TEST_F(NewsWindow, TheWindowFitsTheScreenAndTheToolbarAndHasItsIcon) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The size and position are far too large on purpose. The window has to be cut down to the
    // usable screen area.
    start_env(g_inn->port(), "winsize=5000,5000\nwinpos=4000,4000\n");
    news_open_window(false);
    ASSERT_NE(view(), nullptr);
    EXPECT_LE(view()->height(), area.height());
    EXPECT_LE(view()->width(), area.width());
    EXPECT_FALSE(view()->windowIcon().isNull());
    post_message(news_window(), WM_CLOSE, 0, 0);
    // The window must be gone before start_env() takes its environment away.
    ASSERT_TRUE(test::pump_until([] { return news_window() == 0; }));
    // Now the opposite case: 10 by 10 is far too small for the toolbar.
    start_env(g_inn->port(), "winsize=10,10\n");
    news_open_window(false);
    ASSERT_NE(view(), nullptr);
    const QWidget* toolbar = view_of(news_view_toolbar());
    ASSERT_NE(toolbar, nullptr);
    // The window must be as wide as the toolbar wants to be. On a screen narrower than that, the
    // screen's width less 4 is enough, so the check holds there too.
    EXPECT_GE(view()->width(), std::min(toolbar->sizeHint().width(), area.width() - 4));
}
