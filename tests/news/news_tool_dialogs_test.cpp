// The news window's Edit Kill File, Select Thread, Save Thread and Article Search dialogs,
// headless through the platform layer (commands and controls by number), over a group of
// stored articles read off line.
#include "news/news_store_paths.h"
#include "news/news_tools.h"
#include "news/news_window.h"
#include "news/views/news_tool_dialogs.h"
#include "news/views/register_views.h"

#include "news/group_store.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

constexpr const char* kGroup = "tv.test.tools";

// The text is the article as it lies on disk: header lines, an empty line and the body, each ended
// by CR LF.
struct Stored {
    ArticleNumber number;
    const char* text;
};
// A thread of three (the third with an edited subject), a spam article and a question.
const Stored kArticles[] = {
    {1, "Subject: Lake pictures\r\nFrom: ann@x.example\r\nMessage-ID: <1@x>\r\n\r\nThe lake.\r\n"},
    {2, "Subject: Re: Lake pictures\r\nFrom: bob@x.example\r\nMessage-ID: <2@x>\r\nReferences: <1@x>\r\n\r\nNice.\r\n"},
    {3, "Subject: Boats instead\r\nFrom: carl@x.example\r\nMessage-ID: <3@x>\r\nReferences: <1@x> <2@x>\r\n\r\n"
        "Boats.\r\n"},
    {4, "Subject: Make money fast\r\nFrom: spammer@bad.example\r\nMessage-ID: <4@x>\r\n\r\nBuy.\r\n"},
    {5, "Subject: Help\r\nFrom: dora@x.example\r\nMessage-ID: <5@x>\r\n\r\nHow?\r\n"},
};

// Answers modal dialogs by resource number; a modeless one is only remembered.
struct Dialogs {
    // Each answer serves one dialog and is then removed, so a test that opens the same dialog
    // twice has to set it again.
    std::map<int, std::function<void(Hwnd)>> answers;
    // Entries stay after a dialog closes. They tell that a dialog came up at some time, not that
    // it is open now.
    std::map<int, Hwnd> opened;
    Dialogs() {
        // The answer is copied and erased before it runs, because erasing destroys the stored
        // function, and an answer left in place would serve the next dialog of that number too.
        set_dialog_hook([this](Hwnd dlg, int resource) {
            opened[resource] = dlg;
            const auto it = answers.find(resource);
            if (it == answers.end()) return;
            const auto answer = it->second;
            answers.erase(it);
            answer(dlg);
            test::drain_queue();  // the clicks are messages of the dialog's own loop
        });
    }
    // The hook holds a pointer to this object, so it must not outlive it. There is one hook at a
    // time, so two of these objects should not overlap.
    ~Dialogs() { set_dialog_hook(nullptr); }
};

// Draining makes the click's effect visible on return. Where a click is the last step of an
// answer, the tests call click_dlg_button alone and leave the draining to the hook.
void click(Hwnd dlg, int id) {
    click_dlg_button(dlg, id);
    test::drain_queue();
}

// Sends the change notice by hand, so the dialog's handler has run, and the buttons that depend on
// the field are up to date, when this returns.
void type(Hwnd dlg, int id, const std::string& text) {
    set_dlg_item_text(dlg, id, text);
    send_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
}

void choose(Hwnd dlg, int list, int row) {
    list_select(dlg, list, row);
    test::drain_queue();
}

std::vector<std::string> lines_of(Hwnd dlg, int list) {
    std::vector<std::string> out;
    for (int i = 0; i < list_count(dlg, list); ++i) out.push_back(list_text(dlg, list, i));
    return out;
}

class NewsToolDialogs : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        install_widget_platform();
        news_register();
    }
    void SetUp() override {
        app().data_dir = env.data_dir;
        app().config_file = env.data_dir + "/inet.ini";
        // Leaves a subscribed group in the database file and stops the store again, so the news
        // window finds the group when it opens the file for itself.
        ASSERT_TRUE(group_store_start(env.data_dir + "/groups.dbf"));
        group_store_subscribe(kGroup);
        group_store_stop();
        const auto made = make_newsgroup_path(env.save_dir, kGroup, true);
        ASSERT_TRUE(made);
        dir = *made;
        for (const Stored& a : kArticles) test::write_file(article_file_path(dir, a.number), a.text);
        // Stands in for the start dialog and picks off-line reading, so the articles come from the
        // files written above and no server is needed.
        news_view_hooks().start_dialog = [](Hwnd) { return static_cast<int>(START_OFFLINE); };
        clear_shown_boxes();
    }
    void TearDown() override {
        // The window is closed and pumped until it is gone before the hooks are reset and the
        // temporary directory goes, since it may still use both.
        if (Hwnd w = news_window()) {
            post_message(w, WM_CLOSE, 0, 0);
            test::pump_until([] { return news_window() == 0; });
        }
        news_view_hooks().start_dialog = nullptr;
        set_news_thread_browse_hook(nullptr);
        app().data_dir.clear();
    }
    // Opens the group's article list from the stored articles.
    void open_group() {
        news_open_window(false);
        // In these tests view state 0 is the list of groups, 1 the list of articles and 3 an
        // article being shown.
        ASSERT_TRUE(command(NEWS_OPEN, [] { return news_session().view_state == 0; }));
        news_select_group_line(0);
        // Posts the selection notice that a user's click would cause, so that the window takes up
        // the line chosen in code.
        post_message(news_window(), WM_COMMAND, make_command(NEWS_GROUP_PANE, LBN_SELCHANGE), 0);
        // Lives only until the end of this function, which frees the dialog hook for the test's
        // own Dialogs.
        Dialogs d;
        d.answers[13100] = [](Hwnd dlg) { click_dlg_button(dlg, IDOK); };
        ASSERT_TRUE(command(NEWS_SHOW_ARTICLES, [] { return news_session().view_state == 1; }));
    }
    bool command(int id, const std::function<bool()>& until) {
        post_message(news_window(), WM_COMMAND, static_cast<WParam>(id), 0);
        test::drain_queue();
        // The wanted state can be reached while work is still going on, so both conditions must
        // hold before a test looks at the result.
        return test::pump_until([&] { return until() && !news_session().busy; });
    }
    // Finds lines by their text, because the sort order decides where an article stands. The first
    // match counts, and -1 means none.
    int line_with(const std::string& text) const {
        const auto& l = news_panes().article_lines;
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    std::string kill_file() const { return test::read_file(env.data_dir + "/INETNEWS.KIL"); }

    newstest::NewsEnv env;
    std::string dir;
};

TEST_F(NewsToolDialogs, EditingTheKillFileRewritesTheSectionAndFiltersTheList) {
    // The comment line and the other group's section are there to show that an edit leaves them as
    // they are. The old author matches none of the articles, so all five are listed at first.
    test::write_file(env.data_dir + "/INETNEWS.KIL",
                     "; kept as it is\n/tv.test.tools\nFrom: nobody@none\n/other.group\nfoo\n");
    open_group();
    ASSERT_EQ(news_panes().article_lines.size(), 5u);
    // Ann's article is read and then another line is selected without being read. The dialog must
    // take its fields from the selected line, while the shown article must survive the filtering.
    news_select_article_line(line_with("ann@"));
    ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));
    news_select_article_line(line_with("Make money fast"));
    Dialogs d;
    // The controls come in two like sets. For subjects the field is 12005, add 12006, the list
    // 12002 and remove 12004; for authors they are 12008, 12009, 12003 and 12007.
    d.answers[120] = [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 12001), kGroup);
        EXPECT_EQ(get_dlg_item_text(dlg, 12005), "Make money fast");
        EXPECT_EQ(get_dlg_item_text(dlg, 12008), "spammer@bad.example");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12006));
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12009));
        EXPECT_EQ(lines_of(dlg, 12003), std::vector<std::string>{"nobody@none"});
        EXPECT_EQ(list_count(dlg, 12002), 0);
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12004));
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12007));
        // The old author goes, the spammer comes in; the subject field is emptied for "help".
        choose(dlg, 12003, 0);
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12007));
        // Removing the entry also takes away the selection, so the remove button goes grey again.
        click(dlg, 12007);
        EXPECT_EQ(list_count(dlg, 12003), 0);
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12007));
        // Adding moves the field's text into the list and empties the field, and with nothing left
        // to add the button is disabled.
        click(dlg, 12009);
        EXPECT_EQ(get_dlg_item_text(dlg, 12008), "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12009));
        type(dlg, 12005, "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12006));
        type(dlg, 12005, "help");
        click(dlg, 12006);
        type(dlg, 12005, "HELP");  // held already, without regard to case
        click(dlg, 12006);
        EXPECT_EQ(lines_of(dlg, 12002), std::vector<std::string>{"help"});
        EXPECT_EQ(lines_of(dlg, 12003), std::vector<std::string>{"spammer@bad.example"});
        click_dlg_button(dlg, IDOK);
    };
    ASSERT_TRUE(command(NEWS_EDIT_KILLFILE, [&] { return d.opened.count(120) != 0; }));
    // Subjects are written ahead of the From lines, and the section keeps its place between its
    // neighbours.
    EXPECT_EQ(kill_file(), "; kept as it is\n/tv.test.tools\nhelp\nFrom: spammer@bad.example\n/other.group\nfoo\n");
    // The spammer's article goes by its author and "Help" by the entry "help", as case does not
    // count here: five less two. The status below says 2 because it counts unread articles, and
    // Ann's has been read.
    EXPECT_EQ(news_panes().article_lines.size(), 3u);
    EXPECT_EQ(line_with("Make money fast"), -1);
    EXPECT_EQ(line_with("Help"), -1);
    // The shown article stays shown, and its line selected again.
    EXPECT_EQ(news_session().view_state, 3);
    EXPECT_EQ(news_panes().article_selection, line_with("ann@"));
    EXPECT_NE(news_panes().article_text.find("The lake."), std::string::npos);
    EXPECT_EQ(news_panes().status, "tv.test.tools: 2 article(s)");

    // Emptying both lists takes the section line out too.
    d.answers[120] = [](Hwnd dlg) {
        for (const auto& [list, remove] : {std::pair{12002, 12004}, std::pair{12003, 12007}}) {
            choose(dlg, list, 0);
            click(dlg, remove);
        }
        click_dlg_button(dlg, IDOK);
    };
    // Waits for the answer to be used up. The test for opened.count(120) would be true at once
    // here, since the first round left its entry behind.
    ASSERT_TRUE(command(NEWS_EDIT_KILLFILE, [&] { return d.answers.empty(); }));
    EXPECT_EQ(kill_file(), "; kept as it is\n/other.group\nfoo\n");
}

TEST_F(NewsToolDialogs, AThreadIsReadSavedKilledAndDeletedFromTheThreadDialog) {
    open_group();
    // Selects the third article of the thread, the one with the edited subject, to show that the
    // dialog finds the thread from any member and not just from its title.
    news_select_article_line(line_with("Boats instead"));
    Dialogs d;
    ASSERT_TRUE(command(NEWS_SHOW_THREADS, [&] { return d.opened.count(123) != 0; }));
    const Hwnd threads = d.opened[123];
    ASSERT_EQ(news_thread_dialog(), threads);
    EXPECT_EQ(get_window_text(threads), "Threads in tv.test.tools");
    const std::vector<std::string> listed = lines_of(threads, 12301);
    // Five articles make three threads: 1 to 3 together, 4 and 5 each alone.
    ASSERT_EQ(listed.size(), 3u);  // the edited subject stays in its thread
    const auto at = [&](const std::string& s) {
        return static_cast<int>(std::find(listed.begin(), listed.end(), s) - listed.begin());
    };
    // The thread is titled after its first article in the table, so the sort order decides which
    // of the two subjects is listed. A subject not found gives 3, the size of the list, so the
    // smaller value is the row that exists.
    const int lake = std::min(at("Lake pictures"), at("Boats instead"));
    ASSERT_LT(lake, 3);
    EXPECT_EQ(list_selection(threads, 12301), lake);
    // The main window's toolbar is off while this modeless dialog is visible, and comes back once
    // it is hidden.
    EXPECT_FALSE(news_toolbar().enabled[0]);

    // Read: the thread's first article is shown and the dialog steps aside.
    click(threads, 12302);
    ASSERT_TRUE(test::pump_until([] { return news_session().view_state == 3 && !news_session().busy; }));
    // Hidden, not destroyed: the same handle is shown again by the next Show Threads command.
    EXPECT_FALSE(is_window_visible(threads));
    EXPECT_TRUE(news_toolbar().enabled[0]);
    const std::string first = news_panes().article_lines[static_cast<std::size_t>(news_panes().article_selection)];
    EXPECT_NE(first.find(listed[static_cast<std::size_t>(lake)]), std::string::npos) << first;

    // Save: no file name is refused; Browse chooses one; the three articles are appended.
    ASSERT_TRUE(command(NEWS_SHOW_THREADS, [&] { return is_window_visible(threads); }));
    EXPECT_EQ(news_thread_dialog(), threads);
    const std::string saved = env.dir.str() + "/thread.txt";
    // Takes the place of the file chooser and returns a fixed path.
    set_news_thread_browse_hook([&](Hwnd, const std::string&) { return std::optional<std::string>(saved); });
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    d.answers[121] = [&](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 12103), listed[static_cast<std::size_t>(lake)]);
        // An OK without a file name must leave the dialog open, as the following steps go on
        // working in it.
        click(dlg, IDOK);
        EXPECT_EQ(shown_boxes().back().text, "Please enter a filename and then press OK.");
        click(dlg, 12102);
        EXPECT_EQ(get_dlg_item_text(dlg, 12101), saved);
        click_dlg_button(dlg, IDOK);
    };
    choose(threads, 12301, lake);
    click(threads, 12304);
    EXPECT_EQ(shown_boxes().back().text, "Saved thread (3 article(s)) to '" + saved + "'");
    // The expected text is put together in table order, because the saved thread follows the
    // table's order and not the article numbers.
    std::string whole;
    for (const NewsArticle& a : news_open_group()->table)
        if (a.message_id == "<1@x>" || a.message_id == "<2@x>" || a.message_id == "<3@x>")
            whole += test::read_file(article_file_path(dir, a.number));
    EXPECT_EQ(test::read_file(saved), whole);

    // Kill the question: its subject heads the group's section and its article goes.
    choose(threads, 12301, at("Help"));
    click(threads, 12306);
    // There was no kill file before, so the command has to create it together with the group's
    // section line.
    EXPECT_EQ(kill_file(), "/tv.test.tools\nHelp\n");
    EXPECT_EQ(list_count(threads, 12301), 2);
    EXPECT_EQ(line_with("Help"), -1);
    EXPECT_EQ(news_panes().article_lines.size(), 4u);
    EXPECT_EQ(news_session().view_state, 1);
    EXPECT_EQ(news_panes().status, "tv.test.tools: 3 article(s)");  // the lake article read before

    // Deleting the last threads empties the list: back to the groups, the dialog gone.
    click(threads, 12305);
    click(threads, 12305);
    ASSERT_TRUE(test::pump_until([] { return news_session().view_state == 0; }));
    EXPECT_EQ(news_thread_dialog(), 0u);
    EXPECT_FALSE(is_window(threads));
    EXPECT_EQ(news_panes().group_lines[0], "tv.test.tools:   no unread articles");
}

TEST_F(NewsToolDialogs, ArticleSearchFindsStoredArticlesAndShowsOne) {
    open_group();
    // The selected line supplies the sender and subject the search dialog starts with.
    news_select_article_line(line_with("Help"));
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    Dialogs d;
    d.answers[127] = [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Article Search");
        EXPECT_EQ(get_dlg_item_text(dlg, 12701), "dora@x.example");
        EXPECT_EQ(get_dlg_item_text(dlg, 12702), "Help");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12706));
        // With both fields empty there is nothing to search for and the button is disabled; one
        // filled field is enough to enable it.
        type(dlg, 12701, "");
        type(dlg, 12702, "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12705));
        type(dlg, 12702, "LAKE");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12705));
        click(dlg, 12705);
        // The word matches inside the subject without regard to case, and finds articles 1 and 2.
        // The reply is listed without its "Re:", so the two rows look the same.
        EXPECT_EQ(lines_of(dlg, 12703), (std::vector<std::string>{"Lake pictures", "Lake pictures"}));
        EXPECT_EQ(get_dlg_item_text(dlg, 12708), "2 article(s) found");
        // Both fields must match: the subject still says "LAKE", and only article 2 of those two
        // is from bob.
        type(dlg, 12701, "bob");
        click(dlg, 12705);
        ASSERT_EQ(lines_of(dlg, 12703), std::vector<std::string>{"Lake pictures"});
        list_select(dlg, 12703, 0);
        // Sends the double-click notice directly, since selecting a row in code does not open the
        // article.
        send_message(dlg, WM_COMMAND, make_command(12703, LBN_DBLCLK), 0);
        const std::string shown = get_dlg_item_text(dlg, 12704);
        EXPECT_NE(shown.find("From: bob@x.example\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Nice."), std::string::npos) << shown;
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12706));
        type(dlg, 12701, "nobody at all");
        click(dlg, 12705);
        EXPECT_EQ(shown_boxes().back().text, "No articles meet selection criteria!");
        // A search that finds nothing also clears the earlier results.
        EXPECT_EQ(list_count(dlg, 12703), 0);
        click_dlg_button(dlg, 12707);
    };
    ASSERT_TRUE(command(NEWS_SEARCH, [&] { return d.opened.count(127) != 0; }));
    EXPECT_TRUE(d.answers.empty());
}

}  // namespace
