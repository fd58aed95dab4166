// The news engine against a scripted NNTP server: the exact bytes both ways, what a real
// server seldom sends (long lines with dots inside, a reply cut off, huge ranges, odd
// header lines), replayed with the server's output split at every byte, and nothing left
// open at the end.
#include "news/article_reader.h"
#include "news/news_groups.h"
#include "news/nntp_line.h"

#include "platform/msgbox.h"
#include "shell/config.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using ftptest::ScriptedPeer;
using newstest::NewsEnv;
using newstest::with_link;

// The peer sends this before it expects a command, so its length counts in the split offsets
// worked out below.
const std::string kGreeting = "200 tvtest ready\r\n";

// With 3000 characters and dots at indexes 1024 and 2048, a dot opens the second and the third
// 1024-byte stretch. A reader that took such a stretch for a new line would strip the dot or take
// it for the start of the end mark.
std::string long_line() {
    std::string l(3000, 'x');
    l[1024] = '.';  // characters 1025 and 2049
    l[2048] = '.';
    return l;
}

// ---- a long line with dots inside ----

struct StoredRun {
    std::string file;
    int result = 0;
    int next_code = 0;
};

// Runs one whole session with the server's output cut at split_at, or uncut for -1, and hands back
// what was stored. The script wants STAT and ARTICLE before it answers either, so the two commands
// must go out without waiting for a reply in between.
StoredRun store_long_article(long split_at) {
    NewsEnv env;
    ScriptedPeer peer;
    const std::string body = long_line();
    peer.send(kGreeting)
        .expect("STAT 5\r\n").expect("ARTICLE\r\n")
        .send("223 5 <a@b>\r\n220 5 <a@b>\r\nSubject: long\r\n\r\n" + body + "\r\n..dot\r\n.\r\n")
        .expect("DATE\r\n").send("111 20240101000000\r\n")
        .expect("QUIT\r\n").send("205 bye\r\n");
    peer.split_control_output_at(split_at);
    StoredRun run;
    with_link(peer, env, [&](NntpLink& link) {
        const std::string path = env.save_dir + "/5";
        run.result = retrieve_article_to_file(link, 5, path, false);
        // When nothing was stored, run.file stays empty and the caller's comparison shows it.
        if (fs::exists(path)) run.file = test::read_file(path);
        // DATE checks that the reader stopped exactly behind the closing dot line. Had it left
        // article bytes unread, or taken too many, the next code would not be 111.
        link.send_command("DATE");
        run.next_code = link.read_reply();
        link.send_command("QUIT");
        link.read_reply();
        // The article must be the only entry in the directory: a temporary file left beside it
        // would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(env.save_dir), fs::directory_iterator()), 1);
    });
    return run;
}

TEST(NewsTranscript, ALongLineWithDotsInsideIsStoredAsSentAndTheNextReplyIsInStep) {
    // The line sent as "..dot" is stored as ".dot", since a leading dot is doubled on the wire,
    // and the closing "." line is no part of the file. The dots inside the long line stay as they
    // are.
    const std::string expected = "Subject: long\r\n\r\n" + long_line() + "\r\n.dot\r\n";
    const StoredRun whole = store_long_article(-1);
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.file, expected);
    EXPECT_EQ(whole.next_code, 111);
    // The splits that matter: around each line end and each dot inside the long line.
    const long head = static_cast<long>(kGreeting.size() + std::string("223 5 <a@b>\r\n220 5 <a@b>\r\nSubject: long\r\n\r\n").size());
    // head is the offset of the first body byte. So head + 1024 and head + 2048 are the inner
    // dots, + 3000 and + 3001 the CR and LF, + 3002 and + 3003 the doubled dot. "..dot" and its
    // line end take seven bytes, which puts the closing dot at + 3009 and its CR at + 3010.
    for (long at : {head - 1, head, head + 1023, head + 1024, head + 1025, head + 2048, head + 2049, head + 3000,
                    head + 3001, head + 3002, head + 3003, head + 3010}) {
        const StoredRun split = store_long_article(at);
        ASSERT_EQ(split.file, expected) << "split at " << at;
        ASSERT_EQ(split.next_code, 111) << "split at " << at;
    }
}

// ---- a reply cut off ----

TEST(NewsTranscript, AConnectionCutInTheMiddleOfAnArticleLeavesNoFile) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("STAT 7\r\n").expect("ARTICLE\r\n")
        .send("223 7 <c@d>\r\n220 7 <c@d>\r\nSubject: half\r\n\r\nfirst line\r\nsecond li")
        .close();
    with_link(peer, env, [&](NntpLink& link) {
        // The server stops inside "second line", after good 223 and 220 replies. The result must
        // still be -1, and the empty directory shows that the lines already received were not kept
        // either.
        EXPECT_EQ(retrieve_article_to_file(link, 7, env.save_dir + "/7", false), -1);
        EXPECT_TRUE(fs::is_empty(env.save_dir));
    });
}

// This time the cut falls on a line end, so each received line is complete and only the closing
// "." is missing. That alone has to turn the result into -1, or a shortened article would pass for
// a whole one.
TEST(NewsTranscript, ACutReadIsAFailureNotAShortArticle) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("STAT 7\r\n").expect("ARTICLE\r\n")
        .send("223 7 <c@d>\r\n220 7 <c@d>\r\nSubject: half\r\n\r\nfirst line\r\n")
        .close();
    with_link(peer, env, [&](NntpLink& link) {
        ArticleDisplay d;
        EXPECT_EQ(read_article_to_display(link, 7, d, {}), -1);
    });
}

// ---- GROUP replies ----

TEST(NewsTranscript, AGroupOfMillionsKeepsTheNewestNumbers) {
    NewsEnv env;
    ScriptedPeer peer;
    // In a 211 reply the numbers are the count, the first and the last article. The count of
    // 1000000 is below the 2000000 numbers in the range, so the two can't be derived from each
    // other.
    peer.send(kGreeting).expect("GROUP tv.big\r\n").send("211 1000000 1 2000000 tv.big\r\n");
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g;
        g.name = "tv.big";
        ASSERT_TRUE(init_newsgroup_online(link, g, 500));
        EXPECT_EQ(g.count, 500);
        ASSERT_EQ(g.slot_count, 500u);
        // With a limit of 500 the table ends at the last number and starts at 2000000 - 499 =
        // 1999501. g.first still holds the server's own first number, 1, and not the start of the
        // table.
        EXPECT_EQ(g.table.front().number, 1999501);
        EXPECT_EQ(g.table.back().number, 2000000);
        EXPECT_EQ(g.first, 1);
    });
}

TEST(NewsTranscript, SessionStartAsksEveryGroupInOneWrite) {
    NewsEnv env;
    ScriptedPeer peer;
    // All three GROUP commands are awaited before the first reply is sent, so a client that waited
    // for each answer in turn would get stuck here. Replies are matched to groups by their order
    // alone.
    peer.send(kGreeting)
        .expect("GROUP tv.a\r\n").expect("GROUP tv.none\r\n").expect("GROUP tv.c\r\n")
        .send("211 1200 3000 4199 tv.a\r\n411 No such group\r\n211 0 1 0 tv.c\r\n");
    with_link(peer, env, [&](NntpLink& link) {
        std::vector<NewsGroup> groups(3);
        groups[0].name = "tv.a";
        groups[1].name = "tv.none";
        groups[2].name = "tv.c";
        // Only the refused group (411) is returned by name. The empty tv.c, whose last number 0
        // lies below its first number 1, is accepted with no slots. For tv.a the newest 500 run
        // from 4199 - 499 = 3700.
        EXPECT_EQ(init_newsgroups_pipelined(link, groups, 500), std::vector<std::string>{"tv.none"});
        EXPECT_EQ(groups[0].count, 500);
        EXPECT_EQ(groups[0].slot_count, 500u);
        EXPECT_EQ(groups[0].table.front().number, 3700);
        EXPECT_EQ(groups[2].slot_count, 0u);
    });
}

// ---- header fetching ----

struct FetchRun {
    std::vector<std::string> rows;
    std::string transcript;
};

// The entries in number order (a table sorts itself into threads once complete).
std::string dump(const NewsGroup& g) {
    // g is const and keeps its own order; only this copy is sorted.
    std::vector<NewsArticle> t = g.table;
    std::sort(t.begin(), t.end(), [](const NewsArticle& a, const NewsArticle& b) { return a.number < b.number; });
    // Each entry gives number|state|subject|from|message id|references. In the results below,
    // state 0 stands with a fetched header and state 2 with a number for which the server gave no
    // article.
    std::string out;
    for (const NewsArticle& a : t)
        out += std::to_string(a.number) + "|" + std::to_string(a.state) + "|" + a.subject + "|" + a.from + "|" +
               a.message_id + "|" + a.references + "\n";
    return out;
}

// A group whose table holds every number from first to last, none fetched yet.
NewsGroup range_group(const std::string& name, ArticleNumber first, ArticleNumber last) {
    NewsGroup g;
    g.name = name;
    build_range_table(g, first, last, 500);
    return g;
}

// Article 1 has an empty Subject, an upper-case FROM and no Message-ID. Article 2 doesn't exist.
// Article 3 has a lower-case subject with a part total above the signed 32-bit range, References
// folded with a tab, and a continuation line that holds a colon and must not be read as a header
// of its own.
const char* const kHeads =
    "221 1 <m1@x>\r\nSubject:\r\nFROM: one@x\r\n.\r\n"
    "423 No such article\r\n"
    "221 3 <m3@x>\r\nsubject: x 1/4000000000\r\nFrom: three@x\r\nMessage-ID: <m3@x>\r\n"
    "References: <r@x>\r\n\t<s@x>\r\nX-Folded:\r\n continues: here\r\n.\r\n";

std::string fetch_with_heads(long split_at) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting).expect("HEAD 1\r\n").expect("HEAD 2\r\n").expect("HEAD 3\r\n").send(kHeads);
    peer.split_control_output_at(split_at);
    std::string out;
    // The fetch method is a global setting, so it is put back to Auto before returning; otherwise
    // later tests would fetch by HEAD as well.
    news_set_fetch_method(FetchMethod::PipelinedHead);
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g = range_group("tv.h", 1, 3);
        ServerFeatures f;
        EXPECT_TRUE(fetch_headers(&link, f, g, 10, env.save_dir, {}));
        EXPECT_TRUE(g.all_fetched);
        // Two of the three numbers count as unread, because the missing article 2 is left out.
        EXPECT_EQ(g.unread, 2);
        out = dump(g);
        // Article 3 claims to be part 1 of 4000000000. The search must return the one entry that
        // exists and not be led by the claimed total.
        EXPECT_EQ(find_part_entries(g, find_entry(g, 3)).size(), 1u);
    });
    news_set_fetch_method(FetchMethod::Auto);
    return out;
}

TEST(NewsTranscript, PipelinedHeadsParseOddHeaderLinesAtEverySplit) {
    const std::string whole = fetch_with_heads(-1);
    // An empty subject becomes "(None)". Article 1 keeps an empty message id although its 221 line
    // carries one, so the id comes from the header. The fold in References shrinks to a single
    // blank.
    EXPECT_EQ(whole,
              "1|0|(None)|one@x||\n"
              "2|2||||\n"
              "3|0|x 1/4000000000|three@x|<m3@x>|<r@x> <s@x>\n");
    // Offsets 1 to total - 1 are all the places where both halves hold at least one byte. Each of
    // them runs a new session.
    const long total = static_cast<long>(kGreeting.size() + std::string(kHeads).size());
    for (long at = 1; at < total; ++at) ASSERT_EQ(fetch_with_heads(at), whole) << "split at " << at;
}

TEST(NewsTranscript, OverviewBatchesUseTheServersOwnNumbers) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("LISTGROUP tv.o 10-20\r\n").send("211 3 10 20 tv.o\r\n10\r\n15\r\n20\r\n.\r\n")
        .expect("OVER 10-10\r\n")
        .send("224 Overview\r\n10\tRe: first\tA <a@x>\t3 Jan 1995 23:30:00 -0500\t<o10@x>\t\t12\t1\r\n.\r\n")
        .expect("OVER 15-20\r\n")
        .send("224 Overview\r\n20\tthird\tc@x\t\t<o20@x>\t<o10@x>\t12\t1\r\n.\r\n");
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g;
        g.name = "tv.o";
        // The group is set up from a reply given as text, which is why the script has no GROUP
        // exchange. Its 11 numbers, 10 to 20, shrink to the 3 that LISTGROUP names.
        ASSERT_TRUE(init_newsgroup_from_reply(g, "211 11 10 20 tv.o", 500));
        ServerFeatures f;
        f.known = f.over = true;
        ASSERT_TRUE(load_real_numbers(link, f, g, 500));
        ASSERT_EQ(g.slot_count, 3u);
        // A batch of 1 asks for 10-10. The next batch of 2 takes the following two table entries,
        // so it asks for 15-20 and not 11-12. Number 15 is absent from that answer and ends in
        // state 2.
        ASSERT_TRUE(fetch_headers(&link, f, g, 1, env.save_dir, {}));
        EXPECT_FALSE(g.all_fetched);
        ASSERT_TRUE(fetch_headers(&link, f, g, 2, env.save_dir, {}));
        EXPECT_EQ(dump(g),
                  "10|0|first|A <a@x>|<o10@x>|\n"
                  "15|2||||\n"
                  "20|0|third|c@x|<o20@x>|<o10@x>\n");
        EXPECT_TRUE(g.all_fetched);
        // 23:30 on 3 January at -0500 is 04:30 on 4 January in UTC, so the stored day is 4. The
        // entry is looked up by number because the finished table may have been sorted into
        // threads.
        EXPECT_EQ(g.table[static_cast<std::size_t>(find_entry(g, 10))].day, 4);
    });
}

TEST(NewsTranscript, AServerWithoutOverFallsBackToHeads) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("OVER 1-1\r\n").send("500 What?\r\n")
        .expect("XOVER 1-1\r\n").send("500 What?\r\n")
        .expect("HEAD 1\r\n").send("221 1 <h@x>\r\nSubject: s\r\n.\r\n");
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g = range_group("tv.f", 1, 1);
        ServerFeatures f;
        // Both refusals are dealt with inside this one call: OVER, then XOVER, then HEAD for the
        // same number. The caller sees only success.
        ASSERT_TRUE(fetch_headers(&link, f, g, 5, env.save_dir, {}));
        EXPECT_EQ(g.table[0].subject, "s");
        EXPECT_FALSE(f.over);
    });
}

TEST(NewsTranscript, TheHeadNextWalkRenumbersAndStopsWhereTheServerEnds) {
    NewsEnv env;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("STAT 1\r\n").send("223 1 <a@x>\r\n")
        .expect("HEAD\r\n").send("221 1 <a@x>\r\nSubject: one\r\n.\r\n")
        .expect("NEXT\r\n").send("223 3 <c@x>\r\n")
        .expect("HEAD\r\n").send("221 3 <c@x>\r\nSubject: three\r\n.\r\n")
        .expect("NEXT\r\n").send("421 No next article\r\n");
    news_set_fetch_method(FetchMethod::HeadNext);
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g = range_group("tv.w", 1, 4);
        ServerFeatures f;
        // STAT sets the current article, then HEAD and NEXT go on without numbers. NEXT answers 3,
        // so 2 is marked as missing, and the 421 does the same for 4. The end of the group is a
        // normal finish, not a failure.
        ASSERT_TRUE(fetch_headers(&link, f, g, 10, env.save_dir, {}));
        EXPECT_EQ(dump(g), "1|0|one|(Unknown)||\n2|2||||\n3|0|three|(Unknown)||\n4|2||||\n");
        EXPECT_EQ(g.unread, 2);
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so this reset is still reached.
    news_set_fetch_method(FetchMethod::Auto);
}

// ---- login ----

TEST(NewsTranscript, AuthinfoWhenAskedAndThePasswordNeverLogged) {
    NewsEnv env("");
    settings().console.debug = true;
    ScriptedPeer peer;
    peer.send(kGreeting)
        .expect("GROUP tv.a\r\n").send("480 Authentication required\r\n")
        .expect("AUTHINFO USER bob\r\n").send("381 Enter password\r\n")
        .expect("AUTHINFO PASS s3cret\r\n").send("281 Ok\r\n")
        .expect("GROUP tv.a\r\n").send("211 2 1 2 tv.a\r\n");
    set_news_credentials_hook([](NewsCredentials& c) {
        c.user = "bob";
        c.password = "s3cret";
        return true;
    });
    with_link(peer, env, [&](NntpLink& link) {
        NewsGroup g;
        g.name = "tv.a";
        // The 480 reply is handled within the call: user and password are sent, then GROUP is
        // repeated, and its second answer fills the table.
        EXPECT_TRUE(init_newsgroup_online(link, g, 500));
        EXPECT_EQ(g.slot_count, 2u);
    });
    set_news_credentials_hook(nullptr);
    settings().console.debug = false;
    for (const std::string& l : env.log_lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    // The loop above would also pass on an empty log. This check proves that the command was
    // logged, with the password masked.
    EXPECT_TRUE(std::any_of(env.log_lines.begin(), env.log_lines.end(),
                            [](const std::string& l) { return l.find("AUTHINFO PASS ********") != std::string::npos; }));
}

// ---- time-outs ----

TEST(NewsTranscript, ASilentServerAsksOnceAttendedAndNeverUnattended) {
    NewsEnv env;
    NntpLink::set_timeout_for_tests(50);
    ScriptedPeer peer;
    peer.send(kGreeting).expect("DATE\r\n").expect("DATE\r\n").hold();
    // Answering No to the retry question ends the first read with -3.
    test::BoxScript boxes([](const BoxRecord&) { return IDNO; });
    clear_shown_boxes();
    with_link(peer, env, [&](NntpLink& link) {
        link.send_command("DATE");
        EXPECT_EQ(link.read_reply(), -3);
        ASSERT_EQ(shown_boxes().size(), 1u);
        EXPECT_EQ(shown_boxes()[0].text, "The news server timed out!  Would you like to retry?");
        // From here on nobody is there to answer. The second read must return -3 by itself, and
        // the number of boxes stays at 1.
        link.set_unattended(true);
        link.send_command("DATE");
        EXPECT_EQ(link.read_reply(), -3);
        EXPECT_TRUE(link.timed_out());
        EXPECT_EQ(shown_boxes().size(), 1u);
        peer.release();
    });
}

}  // namespace

namespace {

TEST(NewsTranscript, ASessionThatAsksForTlsNeverGoesOnInTheClear) {
    NewsEnv env("security=starttls\n");
    ScriptedPeer peer;
    // The server says go ahead but speaks no TLS: the handshake fails, nothing goes on.
    peer.send(kGreeting).expect("STARTTLS\r\n").send("382 Continue with TLS negotiation\r\n").close();
    with_link(peer, env, [&](NntpLink& link) { EXPECT_FALSE(news_secure_after_greeting(link, link.slot())); });
    EXPECT_TRUE(std::any_of(env.log_lines.begin(), env.log_lines.end(), [](const std::string& l) {
        return l.find("News: TLS could not be started") != std::string::npos;
    }));
    // This environment has no security line, so the step before the greeting has nothing to refuse
    // and returns true.
    NewsEnv plain;
    EXPECT_TRUE(news_secure_before_greeting(0));
}

}  // namespace

namespace {

TEST(NewsTranscript, AnArticleBeyondTheFileLimitIsReadToItsEndButNotKept) {
    NewsEnv env;
    ScriptedPeer peer;
    const std::string mib(1 << 20, 'z');
    std::string body;
    // 65 lines of 1 MiB plus CR LF make 68157570 bytes. The body has to stay above the reader's
    // file limit, so it must grow if that limit is raised.
    for (int i = 0; i < 65; ++i) body += mib + "\r\n";
    peer.send(kGreeting)
        .expect("STAT 9\r\n").expect("ARTICLE\r\n")
        .send("223 9 <big@x>\r\n220 9 <big@x>\r\nSubject: huge\r\n\r\n" + body + ".\r\n")
        .expect("DATE\r\n").send("111 20240101000000\r\n");
    with_link(peer, env, [&](NntpLink& link) {
        // 360 sets this case apart from a lost connection, which gives -1. The article is read
        // through to its closing dot, so the link stays usable and DATE gets its own reply.
        EXPECT_EQ(retrieve_article_to_file(link, 9, env.save_dir + "/9", false), 360);
        EXPECT_TRUE(fs::is_empty(env.save_dir));
        link.send_command("DATE");
        EXPECT_EQ(link.read_reply(), 111);
    });
}

}  // namespace
