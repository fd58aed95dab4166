// The session start and the batch download through the news window, headless (Qt
// offscreen) through the platform layer: a scheduled download from a private INN at a
// set time (the dialog's clock and tick shortened), and a Download... from an off-line
// session whose server goes silent in the middle of an article.
#include "news/group_store.h"
#include "news/kill_file.h"
#include "news/news_batch_window.h"
#include "news/news_store_paths.h"
#include "news/news_window.h"
#include "news/views/news_download_dialogs.h"
#include "news/views/register_views.h"

#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <QProgressBar>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using newstest::InnPeer;
using newstest::NewsEnv;

InnPeer* g_inn = nullptr;
constexpr int kFed = 60;  // the ten newest hold the odd ones: dot lines, a 5,000-character line, ...

// The server's own copy of an article, read with a bare socket: the lines of the ARTICLE
// reply with their CR LF, leading dots unstuffed, without the final ".".
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = test::loopback(port);
        const timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
        line();
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string command(const std::string& c) {
        const std::string out = c + "\r\n";
        if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) return {};
        return line();
    }
    std::string article(long n) {
        if (command("ARTICLE " + std::to_string(n)).compare(0, 3, "220") != 0) return "(missing)";
        std::string text;
        for (std::string l = line(); l != "." && fd_ >= 0; l = line()) text += (l.rfind("..", 0) == 0 ? l.substr(1) : l) + "\r\n";
        return text;
    }

private:
    std::string line() {
        for (;;) {
            const std::size_t lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            char block[65536];
            const ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, block, sizeof block, 0);
            if (n <= 0) {
                if (fd_ >= 0) ::close(fd_);
                fd_ = -1;
                return ".";
            }
            buf_.append(block, static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buf_;
};

std::time_t local_time_at(int hour, int minute);

class NewsBatch : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        install_widget_platform();
        news_register();
        g_inn = new InnPeer;
        if (!g_inn->start({"tv.batch.a", "tv.batch.empty"})) return;
        if (g_inn->feed("tv.batch.a", kFed, true).size() != static_cast<std::size_t>(kFed)) g_inn->stop();
    }
    static void TearDownTestSuite() {
        delete g_inn;
        g_inn = nullptr;
    }
    void TearDown() override {
        set_dialog_hook(nullptr);
        news_set_schedule_clock_for_tests(nullptr);
        news_set_schedule_tick_for_tests(60000);
        if (Hwnd w = news_window()) {
            post_message(w, WM_CLOSE, 0, 0);
            test::pump_until([] { return news_window() == 0; });
        }
        env.reset();
        app().data_dir.clear();
        EXPECT_EQ(newstest::open_slots(), 0u);
    }
    void start_env(int port, const std::string& more, const std::vector<std::string>& groups) {
        env.emplace("host=127.0.0.1\nport=" + std::to_string(port) + "\n" + more);
        app().data_dir = env->data_dir;
        app().config_file = env->data_dir + "/inet.ini";
        ASSERT_TRUE(group_store_start(env->data_dir + "/groups.dbf"));
        for (const std::string& n : groups) group_store_subscribe(n);
        group_store_stop();
    }
    std::string group_dir(const std::string& group) const {
        const std::optional<std::string> dir = make_newsgroup_path(env->save_dir, group, true);
        return dir.value_or("");
    }
    std::string log() const { return test::read_file(env->save_dir + "/newsdl.log"); }
    // An off-line session from the stored articles, through the start dialog.
    void open_offline() {
        set_dialog_hook([](Hwnd dlg, int resource) {
            if (resource != 125) return;
            click_dlg_button(dlg, 12504);
            click_dlg_button(dlg, IDOK);
            test::drain_queue();
        });
        ASSERT_NE(news_open_window(false), 0u);
        post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
        ASSERT_TRUE(test::pump_until([] { return news_session().view_state == 0; }));
    }

    // A scheduled start whose time comes at the dialog's first look.
    void schedule_now() {
        news_set_schedule_tick_for_tests(5);
        static bool looked = false;
        looked = false;
        news_set_schedule_clock_for_tests([] {
            looked = true;
            return local_time_at(13, 30);
        });
        set_dialog_hook([](Hwnd dlg, int resource) {
            if (resource != 125) return;
            click_dlg_button(dlg, 12507);
            set_dlg_item_text(dlg, 12505, "13:30");
            send_message(dlg, WM_COMMAND, make_command(12505, EN_CHANGE), 0);
            click_dlg_button(dlg, IDOK);
            EXPECT_TRUE(test::pump_until([] { return looked; }));
            test::drain_queue();
        });
    }
    // The kill file, last changed fifteen days ago.
    std::string stale_kill_file() const {
        const std::string path = kill_file_path(env->data_dir);
        test::write_file(path, "[tv.s]\nnothing to kill\n");
        const std::time_t then = std::time(nullptr) - 15 * 24 * 3600;
        const struct utimbuf times{then, then};
        ::utime(path.c_str(), &times);
        return path;
    }

    std::optional<NewsEnv> env;
};

std::time_t local_time_at(int hour, int minute) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST_F(NewsBatch, AScheduledDownloadStoresTheNewestArticlesAsTheServerHasThem) {
    ASSERT_TRUE(g_inn && g_inn->error().empty()) << (g_inn ? g_inn->error() : "");
    start_env(g_inn->port(), "article_limit=10\ndownload_time=7:05\n", {"tv.batch.a", "tv.batch.empty", "tv.no.such"});
    RawClient raw(g_inn->port());
    long count = 0, first = 0, last = 0;
    ASSERT_EQ(std::sscanf(raw.command("GROUP tv.batch.a").c_str(), "211 %ld %ld %ld", &count, &first, &last), 3);
    ASSERT_EQ(last - first + 1, kFed);
    // One of the ten newest is stored already: it is left alone and does not count.
    const long kept = last - 5;
    test::write_file(group_dir("tv.batch.a") + "/" + std::to_string(kept), "mine\r\n");

    int looks = 0;
    news_set_schedule_tick_for_tests(5);
    news_set_schedule_clock_for_tests([&] { return local_time_at(13, ++looks < 3 ? 29 : 30); });
    bool saw_batch_dialog = false;
    set_dialog_hook([&](Hwnd dlg, int resource) {
        if (resource == 125) {
            EXPECT_TRUE(is_dlg_button_checked(dlg, 12501));
            EXPECT_EQ(get_dlg_item_text(dlg, 12505), "7:05");
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 12505));
            click_dlg_button(dlg, 12507);
            test::drain_queue();
            EXPECT_TRUE(is_dlg_item_enabled(dlg, 12505));
            set_dlg_item_text(dlg, 12505, "13:");
            send_message(dlg, WM_COMMAND, make_command(12505, EN_CHANGE), 0);
            EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
            set_dlg_item_text(dlg, 12505, "13:30");
            send_message(dlg, WM_COMMAND, make_command(12505, EN_CHANGE), 0);
            EXPECT_TRUE(is_dlg_item_enabled(dlg, IDOK));
            click_dlg_button(dlg, IDOK);
            test::drain_queue();
            EXPECT_EQ(get_window_text(dlg), "Delayed Download Scheduled");
            EXPECT_EQ(get_dlg_item_text(dlg, IDOK), "Minimi&ze");
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 12501));
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 12505));
            // Minimize: the dialog goes, the window is minimized, and the time still comes.
            click_dlg_button(dlg, IDOK);
            test::drain_queue();
            EXPECT_TRUE(is_minimized(news_window()));
            EXPECT_FALSE(is_window_visible(dlg));
            // The desktop restores the window (the view reports it so): the waiting dialog
            // is shown again.
            post_message(news_window(), WM_SIZE, 0, 0);
            test::drain_queue();
            EXPECT_TRUE(is_window_visible(dlg));
            EXPECT_TRUE(test::pump_until([&] { return looks >= 3; }));
            test::drain_queue();
        } else if (resource == 124) {
            saw_batch_dialog = true;
            EXPECT_EQ(list_count(dlg, 12401), 3);
            EXPECT_EQ(list_selections(dlg, 12401), (std::vector<int>{0, 1, 2}));
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 12405));
        }
    });
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    clear_shown_boxes();
    ASSERT_NE(news_open_window(false), 0u);
    post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
    ASSERT_TRUE(test::pump_until([&] { return saw_batch_dialog && news_batch_dialog() == 0 && !news_is_connected(); },
                                 30000));
    EXPECT_EQ(looks, 3);

    std::string want = "Newsgroup: tv.batch.a - 10 articles\n";
    for (long n = last; n > last - 10; --n)
        if (n != kept) want += "  Article " + std::to_string(n) + " downloaded\n";
    want += "\nNewsgroup 'tv.batch.empty' skipped - no unread articles\n\n"
            "Newsgroup 'tv.no.such' skipped on 'init_newsgroup' failure\n\n"
            "\nDownload Complete\n";
    EXPECT_EQ(log(), want);
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(group_dir("tv.batch.a"))) stored.push_back(e.path().filename().string());
    EXPECT_EQ(stored.size(), 11u);  // ten articles and the group's marker
    for (long n = last; n > last - 10; --n) {
        const std::string file = test::read_file(group_dir("tv.batch.a") + "/" + std::to_string(n));
        if (n == kept) EXPECT_EQ(file, "mine\r\n");
        else EXPECT_EQ(file, raw.article(n)) << "article " << n;
    }
    EXPECT_TRUE(shown_boxes().empty());
    EXPECT_EQ(get_window_text(news_window()), "Tarnvik News");
    EXPECT_TRUE(menu_item_enabled(news_window(), NEWS_OPEN));
    EXPECT_TRUE(news_session().groups.empty());
}

// A server that stops sending in the middle of an article: the article is skipped within
// the (shortened) read deadline, no question is asked, and the off-line session takes
// what came.
TEST_F(NewsBatch, AServerThatGoesSilentInAnArticleGivesASkippedArticleAndNoBox) {
    ftptest::ScriptedPeer peer;
    const std::string third = "Path: x\r\nSubject: three\r\nMessage-ID: <3@t>\r\n\r\n..dot\r\nbody\r\n";
    peer.send("200 scripted\r\n")
        .expect("CAPABILITIES\r\n").send("500 What?\r\n")
        .expect("GROUP tv.s\r\n").send("211 3 1 3 tv.s\r\n")
        .expect("ARTICLE 3\r\n").expect("ARTICLE 2\r\n")
        .send("220 3 <3@t>\r\n" + third + ".\r\n220 2 <2@t>\r\nPath: x\r\nSubject: cut")
        .wait_for_close();
    peer.start();
    start_env(peer.port(), "", {"tv.s"});
    test::write_file(group_dir("tv.s") + "/1", "Subject: one\r\n\r\nstored before\r\n");
    NntpLink::set_timeout_for_tests(300);
    open_offline();
    EXPECT_EQ(news_panes().group_lines, std::vector<std::string>{"tv.s:   1 article"});

    test::BoxScript boxes([](const BoxRecord&) { return IDNO; });
    clear_shown_boxes();
    post_message(news_window(), WM_COMMAND, NEWS_DOWNLOAD, 0);
    ASSERT_TRUE(test::pump_until([] { return news_batch_dialog() != 0; }));
    const Hwnd dlg = news_batch_dialog();
    EXPECT_EQ(get_window_text(news_window()), "Tarnvik News - " + env->save_dir);
    for (int item : {NEWS_OPEN, NEWS_DOWNLOAD, NEWS_SUBSCRIBE, NEWS_UNSUBSCRIBE})
        EXPECT_FALSE(menu_item_enabled(news_window(), item)) << item;
    EXPECT_EQ(list_selections(dlg, 12401), std::vector<int>{0});
    // Deselect leaves nothing to download; choosing the group again offers OK again.
    click_dlg_button(dlg, 12406);
    test::drain_queue();
    EXPECT_TRUE(list_selections(dlg, 12401).empty());
    EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
    EXPECT_FALSE(is_dlg_item_enabled(dlg, 12406));
    list_set_selected(dlg, 12401, 0, true);
    test::drain_queue();
    EXPECT_TRUE(is_dlg_item_enabled(dlg, IDOK));
    EXPECT_TRUE(is_dlg_item_enabled(dlg, 12406));
    const std::uint32_t started = get_tick_count();
    click_dlg_button(dlg, IDOK);
    ASSERT_TRUE(test::pump_until([] { return news_batch_dialog() == 0; }, 20000));
    // Within the read deadline (300 ms here), far from a wait on a question nobody answers.
    EXPECT_LT(get_tick_count() - started, 10000u);
    peer.finish();
    for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;

    EXPECT_EQ(log(), "Newsgroup: tv.s - 3 articles\n"
                     "  Article 3 downloaded\n"
                     "  Article 2 skipped - unavailable from server\n"
                     "\n\nDownload Complete\n");
    EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front().text;
    EXPECT_EQ(test::read_file(group_dir("tv.s") + "/3"), "Path: x\r\nSubject: three\r\nMessage-ID: <3@t>\r\n\r\n.dot\r\nbody\r\n");
    EXPECT_FALSE(fs::exists(group_dir("tv.s") + "/2"));
    EXPECT_FALSE(fs::exists(group_dir("tv.s") + "/.2.part"));
    // The session goes on off line with the new article in its list.
    EXPECT_EQ(news_panes().group_lines, std::vector<std::string>{"tv.s:   2 articles"});
    EXPECT_EQ(get_window_text(news_window()), "Tarnvik News - " + env->save_dir);
    EXPECT_TRUE(menu_item_enabled(news_window(), NEWS_DOWNLOAD));
    EXPECT_FALSE(news_is_connected());
}

// The age warning of the kill file belongs to a session that opens for reading; a scheduled
// download runs with nobody to close it and downloads without it.
TEST_F(NewsBatch, AStaleKillFileWarnsWhenReadingButNotInAScheduledDownload) {
    ftptest::ScriptedPeer peer;
    peer.send("200 scripted\r\n")
        .expect("CAPABILITIES\r\n").send("500 What?\r\n")
        .expect("GROUP tv.s\r\n").send("211 1 1 1 tv.s\r\n")
        .expect("ARTICLE 1\r\n").send("220 1 <1@t>\r\nSubject: one\r\n\r\nbody\r\n.\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
    peer.start();
    start_env(peer.port(), "", {"tv.s"});
    const std::string kill = stale_kill_file();
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    clear_shown_boxes();
    schedule_now();
    ASSERT_NE(news_open_window(false), 0u);
    post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
    ASSERT_TRUE(test::pump_until([&] { return log().find("Download Complete") != std::string::npos && !news_is_connected(); }, 20000))
        << peer.transcript() << " choice " << news_session().start_choice << " caption " << get_window_text(news_window()) << " boxes " << shown_boxes().size() << " status " << news_panes().status;
    peer.finish();
    for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;
    EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front().text;
    EXPECT_EQ(test::read_file(group_dir("tv.s") + "/1"), "Subject: one\r\n\r\nbody\r\n");
    EXPECT_LT(fs::last_write_time(kill), fs::file_time_type::clock::now() - std::chrono::hours(24 * 14));

    // The same file warns once an off-line session has opened.
    post_message(news_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(test::pump_until([] { return news_window() == 0; }));
    open_offline();
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_NE(shown_boxes().front().text.find("not been edited in quite some time"), std::string::npos) << shown_boxes().front().text;
}

// A server that accepts the connection and never greets: an unattended start gives up after
// the read deadline with a console line, no question and no box, and leaves nothing open.
TEST_F(NewsBatch, ASilentGreetingEndsAnUnattendedStartWithoutABox) {
    for (const bool scheduled : {true, false}) {
        SCOPED_TRACE(scheduled ? "scheduled" : "Download...");
        ftptest::ScriptedPeer peer;
        peer.wait_for_close();
        peer.start();
        start_env(peer.port(), "", {"tv.s"});
        NntpLink::set_timeout_for_tests(300);
        test::BoxScript boxes([](const BoxRecord&) { return IDYES; });
        if (scheduled) {
            schedule_now();
            ASSERT_NE(news_open_window(false), 0u);
            clear_shown_boxes();
            post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
        } else {
            open_offline();
            clear_shown_boxes();
            post_message(news_window(), WM_COMMAND, NEWS_DOWNLOAD, 0);
        }
        const auto logged = [&] {
            for (const std::string& line : env->log_lines)
                if (line.find("news: download not started: 127.0.0.1 sent no greeting") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(test::pump_until(logged, 20000));
        test::drain_queue();
        peer.finish();
        for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;
        EXPECT_TRUE(shown_boxes().empty()) << shown_boxes().front().text;
        EXPECT_EQ(news_batch_dialog(), 0u);
        EXPECT_FALSE(news_is_connected());
        EXPECT_FALSE(news_session().busy);
        EXPECT_LT(news_session().slot, 0);
        if (scheduled) {
            EXPECT_EQ(get_window_text(news_window()), "Tarnvik News");
        } else {
            // The off-line session stays, ready for another Download...
            EXPECT_EQ(get_window_text(news_window()), "Tarnvik News - " + env->save_dir);
            EXPECT_EQ(news_session().view_state, 0);
            EXPECT_TRUE(menu_item_enabled(news_window(), NEWS_DOWNLOAD));
        }
        TearDown();
    }
}

// Closing the window while a scheduled start waits for its time: the start is cancelled,
// nothing connects.
TEST_F(NewsBatch, ClosingTheWindowCancelsAWaitingStart) {
    start_env(newstest::free_port(), "", {"tv.s"});
    news_set_schedule_tick_for_tests(5);
    news_set_schedule_clock_for_tests([] { return local_time_at(9, 0); });
    bool waited = false;
    set_dialog_hook([&](Hwnd dlg, int resource) {
        if (resource != 125) return;
        click_dlg_button(dlg, 12507);
        set_dlg_item_text(dlg, 12505, "10:00");
        send_message(dlg, WM_COMMAND, make_command(12505, EN_CHANGE), 0);
        click_dlg_button(dlg, IDOK);
        test::drain_queue();
        waited = get_window_text(dlg) == "Delayed Download Scheduled";
        post_message(news_window(), WM_CLOSE, 0, 0);
        test::pump_until([] { return news_window() == 0; });
    });
    ASSERT_NE(news_open_window(false), 0u);
    post_message(news_window(), WM_COMMAND, NEWS_OPEN, 0);
    ASSERT_TRUE(test::pump_until([] { return news_window() == 0; }));
    EXPECT_TRUE(waited);
    EXPECT_FALSE(news_is_connected());
}

// A close of the window that comes while the download runs (it is dispatched from inside
// the loop) stops the download before its next article; the window closes once the
// dialog has ended.
TEST_F(NewsBatch, ClosingTheWindowDuringTheDownloadEndsItFirst) {
    ftptest::ScriptedPeer peer;
    peer.send("200 scripted\r\n")
        .expect("CAPABILITIES\r\n").send("500 What?\r\n")
        .expect("GROUP tv.s\r\n").send("211 3 1 3 tv.s\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
    peer.start();
    start_env(peer.port(), "", {"tv.s", "tv.t"});
    open_offline();
    test::BoxScript boxes([](const BoxRecord&) { return IDNO; });
    clear_shown_boxes();
    post_message(news_window(), WM_COMMAND, NEWS_DOWNLOAD, 0);
    ASSERT_TRUE(test::pump_until([] { return news_batch_dialog() != 0; }));
    post_message(news_batch_dialog(), WM_COMMAND, make_command(IDOK, BN_CLICKED), 0);
    post_message(news_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(test::pump_until([] { return news_window() == 0; }));
    peer.finish();
    for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;
    EXPECT_EQ(log(), "Newsgroup: tv.s - 3 articles\n\nDownload cancelled\n\nDownload Complete\n");
    EXPECT_TRUE(shown_boxes().empty());
}

}  // namespace
