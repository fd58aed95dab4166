// The batch download against a scripted NNTP server: the exact commands (pipelined, newest
// first), the stored files byte for byte, newsdl.log line for line, the limits, Skip and
// Cancel between articles, replayed with the server's output split at every byte.
#include "news/batch_download.h"
#include "news/news_store_paths.h"
#include "news/nntp_line.h"

#include "tests/ftp/scripted_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using ftptest::ScriptedPeer;
using newstest::NewsEnv;

// What one run leaves behind, copied out because the environment with the save directory is local
// to download(). The files and contents come from the directory of the first named group; the log
// covers all the groups.
struct DownloadRun {
    std::string log;
    std::vector<std::string> files;  // names in the group directory
    std::map<std::string, std::string> contents;
    std::vector<NewsGroup> session;
};

std::vector<NewsGroup> groups_named(const std::vector<std::string>& names) {
    std::vector<NewsGroup> out;
    for (const std::string& n : names) {
        NewsGroup g;
        g.name = n;
        out.push_back(std::move(g));
    }
    return out;
}

// Runs the download of every group against peer; view may stop it (Skip, Cancel).
DownloadRun download(ScriptedPeer& peer, const std::vector<std::string>& names, std::int64_t limit,
             const std::function<void(NewsEnv&)>& prepare = {},
             const std::function<void(BatchDownload&, int)>& on_route = {}, bool server_stays = true) {
    NewsEnv env;
    // Runs before the link exists, so files it stores are in place when the download looks for
    // articles it already has.
    if (prepare) prepare(env);
    DownloadRun run;
    run.session = groups_named(names);
    newstest::with_link(peer, env, [&](NntpLink& link) {
        BatchDownload b;
        EXPECT_TRUE(b.open_log(env.save_dir));
        BatchDownloadView view;
        int routed = 0;
        // Counts the calls from 1, so a test can set skip or cancel at a chosen point between two
        // articles.
        view.route_one = [&] {
            if (on_route) on_route(b, ++routed);
        };
        BatchOptions options;
        options.savedir = env.save_dir;
        options.article_limit = limit;
        options.merge = false;
        // batch_run takes indexes into the session; here they are 0 up to the number of names, so
        // each group is chosen.
        std::vector<std::size_t> chosen(names.size());
        for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
        batch_run(b, link, run.session, chosen, options, view);
        // The run must have ended and given up its log by the time batch_run returns, since the
        // log is read back below.
        EXPECT_FALSE(b.running);
        EXPECT_EQ(b.log, nullptr);
        // A script that ends by hanging up has no answer to QUIT, so the check below would fail
        // for it.
        if (!server_stays) return;
        // A 205 here shows the replies are still in step: a leftover article or 423 would be read
        // in its place.
        link.send_command("QUIT");
        EXPECT_EQ(link.read_reply(), 205);
    });
    run.log = test::read_file(env.save_dir + "/newsdl.log");
    if (auto dir = make_newsgroup_path(env.save_dir, names[0], false); dir && fs::exists(*dir)) {
        for (const auto& e : fs::directory_iterator(*dir)) {
            const std::string name = e.path().filename().string();
            run.files.push_back(name);
            run.contents[name] = test::read_file(e.path());
        }
    }
    // A directory is listed in no fixed order. The sort is by text, which puts ".group" before the
    // numbers.
    std::sort(run.files.begin(), run.files.end());
    return run;
}

// The article as it is stored, with CR LF line ends. A script adds the final ".\r\n" itself, and a
// line in extra that starts with a dot must be given doubled for the wire and single for the
// stored file.
std::string article(int n, const std::string& extra = "") {
    return "Path: x\r\nSubject: article " + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
           "@t>\r\n\r\nbody of " + std::to_string(n) + "\r\n" + extra;
}

const std::string kGreeting = "200 tvtest ready\r\n";

// Three groups: one with an article missing on the server and one file already stored,
// one refused, one empty.
ScriptedPeer& three_groups(ScriptedPeer& peer) {
    const std::string stuffed = "..a line that began with a dot\r\n" + std::string(3000, 'w') + "\r\n";
    // The group holds 1 to 4, but ARTICLE 2 must not be asked for, because three_group_run has
    // stored that file. The three commands are expected before the first reply is sent, so a
    // client that waited for each answer would get stuck.
    return peer.send(kGreeting)
        .expect("GROUP tv.a\r\n").send("211 4 1 4 tv.a\r\n")
        .expect("ARTICLE 4\r\n").expect("ARTICLE 3\r\n").expect("ARTICLE 1\r\n")
        .send("220 4 <4@t> article\r\n" + article(4, stuffed) + ".\r\n" + "423 No such article number 3\r\n" +
              "220 1 <1@t> article\r\n" + article(1) + ".\r\n")
        .expect("GROUP tv.none\r\n").send("411 No such group tv.none\r\n")
        .expect("GROUP tv.empty\r\n").send("211 0 1 0 tv.empty\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
}

// With -1 the server's output is not split; a positive number is the place where it is cut in two.
DownloadRun three_group_run(long split_at) {
    ScriptedPeer peer;
    three_groups(peer).split_control_output_at(split_at);
    return download(peer, {"tv.a", "tv.none", "tv.empty"}, 500, [](NewsEnv& env) {
        const auto dir = make_newsgroup_path(env.save_dir, "tv.a", true);
        ASSERT_TRUE(dir);
        test::write_file(*dir + "/2", "kept as it was\r\n");
    });
}

TEST(BatchDownload, StoresTheArticlesNewestFirstAndLogsEachGroup) {
    const DownloadRun run = three_group_run(-1);
    // The heading says 4 articles although three are asked for: number 2, already stored, is
    // counted but gets no line of its own.
    EXPECT_EQ(run.log,
              "Newsgroup: tv.a - 4 articles\n"
              "  Article 4 downloaded\n"
              "  Article 3 skipped - unavailable from server\n"
              "  Article 1 downloaded\n"
              "\n"
              "Newsgroup 'tv.none' skipped on 'init_newsgroup' failure\n\n"
              "Newsgroup 'tv.empty' skipped - no unread articles\n\n"
              "\nDownload Complete\n");
    EXPECT_EQ(run.files, (std::vector<std::string>{".group", "1", "2", "4"}));
    // The doubled dot has become a single one, and the line with the lone dot that ends the reply
    // is not part of the file.
    EXPECT_EQ(run.contents.at("4"), article(4, ".a line that began with a dot\r\n" + std::string(3000, 'w') + "\r\n"));
    EXPECT_EQ(run.contents.at("1"), article(1));
    EXPECT_EQ(run.contents.at("2"), "kept as it was\r\n");
}

TEST(BatchDownload, TheServersOutputSplitAnywhereGivesTheSameFilesAndLog) {
    const DownloadRun whole = three_group_run(-1);
    // This peer is not run; it is built to learn how many bytes the script sends.
    ScriptedPeer sizing;
    three_groups(sizing);
    const long total = sizing.control_output_size();
    // Each split costs a whole run, so the step is 1 up to 120 and 97 after that. The first 120
    // bytes take in the greeting, the GROUP reply, the headers of article 4 and both dots of its
    // stuffed line, where a cut is most likely to matter.
    for (long at = 1; at < total; at += at < 120 ? 1 : 97) {
        const DownloadRun split = three_group_run(at);
        ASSERT_EQ(split.log, whole.log) << "split at " << at;
        ASSERT_EQ(split.contents, whole.contents) << "split at " << at;
    }
}

TEST(BatchDownload, TheLimitKeepsTheNewestArticles) {
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("GROUP tv.a\r\n").send("211 50 1 50 tv.a\r\n")
        .expect("ARTICLE 50\r\n").expect("ARTICLE 49\r\n")
        .send("220 50 <50@t>\r\n" + article(50) + ".\r\n220 49 <49@t>\r\n" + article(49) + ".\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
    const DownloadRun run = download(peer, {"tv.a"}, 2);
    // The heading gives the number after the limit, 2, and not the server's 50.
    EXPECT_EQ(run.log, "Newsgroup: tv.a - 2 articles\n  Article 50 downloaded\n  Article 49 downloaded\n\n"
                       "\nDownload Complete\n");
    EXPECT_EQ(run.files, (std::vector<std::string>{".group", "49", "50"}));
}

// 30 missing articles: the group is given up after 26, the replies already asked for are
// read and dropped, and the next group goes on in step.
TEST(BatchDownload, TooManyUnavailableArticlesGiveTheGroupUp) {
    ScriptedPeer peer;
    peer.send(kGreeting).expect("GROUP tv.a\r\n").send("211 30 1 30 tv.a\r\n");
    std::string missing;
    // All 30 commands are expected before the replies go out in one piece, so the client has
    // already asked for the last four when it gives up.
    for (int n = 30; n >= 1; --n) {
        peer.expect("ARTICLE " + std::to_string(n) + "\r\n");
        missing += "423 No article " + std::to_string(n) + "\r\n";
    }
    peer.send(missing)
        .expect("GROUP tv.b\r\n").send("211 1 7 7 tv.b\r\n")
        .expect("ARTICLE 7\r\n").send("220 7 <7@t>\r\n" + article(7) + ".\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
    const DownloadRun run = download(peer, {"tv.a", "tv.b"}, 500);
    std::string want = "Newsgroup: tv.a - 30 articles\n";
    // The lines run from 30 down to 5, which makes 26. The replies for 4 to 1 are read without a
    // log line, and only then can the reply to GROUP tv.b be understood.
    for (int n = 30; n >= 5; --n) want += "  Article " + std::to_string(n) + " skipped - unavailable from server\n";
    want += "  Remaining articles unavailable\n\nNewsgroup: tv.b - 1 articles\n  Article 7 downloaded\n\n"
            "\nDownload Complete\n";
    EXPECT_EQ(run.log, want);
}

// The flag to set and the whole log expected from it. The cancel field also decides whether the
// script has a second group to serve.
struct StopCase {
    const char* name;
    bool cancel;
    const char* log;
};

// Skip after the first article ends the group (the next one goes on); Cancel ends the run.
TEST(BatchDownload, SkipAndCancelActBetweenArticles) {
    const StopCase cases[] = {
        {"skip", false,
         "Newsgroup: tv.a - 3 articles\n  Article 3 downloaded\n  Remaining articles skipped at user request\n\n"
         "Newsgroup: tv.b - 1 articles\n  Article 7 downloaded\n\n\nDownload Complete\n"},
        {"cancel", true,
         "Newsgroup: tv.a - 3 articles\n  Article 3 downloaded\n\nDownload cancelled\n\nDownload Complete\n"},
    };
    for (const StopCase& c : cases) {
        ScriptedPeer peer;
        // All three articles are already asked for when the stop comes, so the server still
        // answers 2 and 1. Article 2 arrives complete and must be dropped, not stored.
        peer.send(kGreeting)
            .expect("GROUP tv.a\r\n").send("211 3 1 3 tv.a\r\n")
            .expect("ARTICLE 3\r\n").expect("ARTICLE 2\r\n").expect("ARTICLE 1\r\n")
            .send("220 3 <3@t>\r\n" + article(3) + ".\r\n220 2 <2@t>\r\n" + article(2) + ".\r\n423 none\r\n");
        // After a cancel tv.b must not be asked for, so the next command the script accepts is
        // QUIT.
        if (!c.cancel)
            peer.expect("GROUP tv.b\r\n").send("211 1 7 7 tv.b\r\n")
                .expect("ARTICLE 7\r\n").send("220 7 <7@t>\r\n" + article(7) + ".\r\n");
        peer.expect("QUIT\r\n").send("205 bye\r\n");
        const DownloadRun run = download(peer, {"tv.a", "tv.b"}, 500, {}, [&](BatchDownload& b, int routed) {
            // The conditional picks the member itself, so the assignment sets either b.cancel or
            // b.skip. Set on the second call, it takes effect after article 3 is stored and before
            // article 2 is.
            if (routed == 2) (c.cancel ? b.cancel : b.skip) = true;
        });
        EXPECT_EQ(run.log, c.log) << c.name;
        EXPECT_EQ(run.files, (std::vector<std::string>{".group", "3"})) << c.name;
    }
}

// The server hangs up in the middle of the first of two groups: the article it was sending
// and those after it are skipped, and the second group is not tried.
TEST(BatchDownload, AConnectionLostInTheFirstGroupAbortsTheRest) {
    const auto script = [](ScriptedPeer& peer) -> ScriptedPeer& {
        return peer.send(kGreeting)
            .expect("GROUP tv.a\r\n").send("211 3 1 3 tv.a\r\n")
            .expect("ARTICLE 3\r\n").expect("ARTICLE 2\r\n").expect("ARTICLE 1\r\n")
            .send("220 3 <3@t>\r\n" + article(3) + ".\r\n220 2 <2@t>\r\nPath: x\r\nSubj")
            .close();
    };
    ScriptedPeer sizing;
    const long total = script(sizing).control_output_size();
    // Runs once unsplit with -1 and then at each byte from 1, passing over 0. The output is short
    // enough here to try every place.
    for (long at = -1; at < total; at = at < 0 ? 1 : at + 1) {
        ScriptedPeer peer;
        script(peer).split_control_output_at(at);
        const DownloadRun run = download(peer, {"tv.a", "tv.b"}, 500, {}, {}, false);
        // Article 1 got no reply at all and is logged like the half-sent article 2. For tv.b there
        // is no line, only the abort.
        ASSERT_EQ(run.log,
                  "Newsgroup: tv.a - 3 articles\n"
                  "  Article 3 downloaded\n"
                  "  Article 2 skipped - unavailable from server\n"
                  "  Article 1 skipped - unavailable from server\n"
                  "\n"
                  "Download aborted - Connection lost\n"
                  "\nDownload Complete\n")
            << "split at " << at;
        // The part of article 2 that arrived must leave nothing in the directory, not even under a
        // temporary name.
        ASSERT_EQ(run.files, (std::vector<std::string>{".group", "3"})) << "split at " << at;
        ASSERT_EQ(run.contents.at("3"), article(3)) << "split at " << at;
    }
}

// What an off-line session's group takes from a download.
TEST(BatchDownload, NewArticlesAreMergedAfterTheSessionsOwn) {
    // The copy covers 8 to 12 and the session 5 to 9, so 8 and 9 are in both. Only 10, 11 and 12
    // may be added: 5 entries become 8.
    NewsGroup copy;
    copy.name = "tv.a";
    build_range_table(copy, 8, 12, 500);
    copy.count = 5;
    copy.last = 12;
    NewsGroup s;
    s.name = "tv.a";
    build_range_table(s, 5, 9, 500);
    s.first = 5;
    s.last = 9;
    s.fetched = 5;
    // Index 0 is article 5. Reading it leaves four of the session's own unread, and a merge must
    // keep that state.
    set_state(s, 0, ARTICLE_READ);
    EXPECT_TRUE(batch_merge_group(s, copy, "/nonexistent"));
    ASSERT_EQ(s.table.size(), 8u);
    EXPECT_EQ(s.table.back().number, 12);
    // Indexes 0 to 4 still hold 5 to 9, so the first new article, 10, is at 5 and article 11 at 6.
    EXPECT_EQ(s.table[5].number, 10);
    EXPECT_EQ(s.unread, 4 + 3);
    EXPECT_EQ(s.last, 12);
    EXPECT_EQ(s.slot_count, 8u);
    EXPECT_FALSE(s.all_fetched);
    EXPECT_EQ(find_entry(s, 11), 6);
    EXPECT_FALSE(batch_merge_group(s, copy, "/nonexistent"));  // nothing newer now

    // A purged group (no table) keeps its fetched count as read placeholders.
    NewsGroup purged;
    purged.name = "tv.a";
    // Two fetched articles ending at 9 stand for 8 and 9. They come back as read entries, followed
    // by 10, 11 and 12 unread: five entries, three of them unread.
    purged.fetched = 2;
    purged.last = 9;
    EXPECT_TRUE(batch_merge_group(purged, copy, "/nonexistent"));
    ASSERT_EQ(purged.table.size(), 5u);
    EXPECT_EQ(purged.table[0].number, 8);
    EXPECT_EQ(purged.table[0].state, ARTICLE_READ);
    EXPECT_EQ(purged.first, 8);
    EXPECT_EQ(purged.unread, 3);
}

TEST(BatchDownload, TheScheduledTimeComesInItsHour) {
    // For a text that is not valid the last three fields are not used.
    struct Case {
        const char* text;
        bool valid;
        int now_hour, now_minute;
        bool due;
    } cases[] = {
        {"13:30", true, 13, 45, true},   // passed within the hour: the next tick starts it
        {"13:30", true, 14, 10, false},  // an earlier hour: tomorrow
        {"13:30", true, 13, 29, false},
        {"13:30", true, 13, 30, true},
        {"0:0", true, 0, 0, true},
        {"24:00", false, 0, 0, false},
        {"12:60", false, 0, 0, false},
        {"noon", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        int h = -1, m = -1;
        EXPECT_EQ(parse_schedule_time(c.text, h, m), c.valid) << c.text;
        // Without a valid time there is no hour and minute to compare with the clock.
        if (!c.valid) continue;
        // Only the hour and minute are filled in, the rest stays zero: whether a time is due must
        // follow from these two alone.
        std::tm now{};
        now.tm_hour = c.now_hour;
        now.tm_min = c.now_minute;
        EXPECT_EQ(schedule_due(h, m, now), c.due) << c.text << " at " << c.now_hour << ":" << c.now_minute;
    }
}

}  // namespace
