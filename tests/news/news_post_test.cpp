// Posting: where a followup goes and what it refers to, which header values can be sent,
// and the posting window's exchange with a scripted server (exact bytes, every reply split
// at every byte, the server's reason shown, the ten-minute wait, nothing left open).
#include "news/news_post.h"
#include "news/news_window.h"

#include "platform/msgbox.h"
#include "shell/config.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

namespace {

using ftptest::ScriptedPeer;
using newstest::NewsEnv;

// ---- followups ----

TEST(NewsFollowup, GoesWhereTheParentsFollowupToSaysAndRefersToIt) {
    // Each row gives a parent's Newsgroups and Followup-To and the target expected of them. A
    // filled Followup-To replaces the parent's groups, an empty one falls back to them, and blanks
    // or tabs around the commas are dropped. The word poster, in either spelling here, yields no
    // groups at all and sets to_poster instead.
    const struct {
        const char* newsgroups;
        const char* followup_to;
        const char* groups;
        bool to_poster;
    } cases[] = {
        {"tv.a,tv.b", "tv.c", "tv.c", false},
        {"tv.a, tv.b", "", "tv.a,tv.b", false},
        {"tv.a", " tv.b ,\ttv.c ", "tv.b,tv.c", false},
        {"tv.a", "poster", "", true},
        {"tv.a", "Poster", "", true},
    };
    for (const auto& c : cases) {
        // The parent's own id is <p@x> and its References are <r1@x> <r2@x>. The followup refers
        // to all three, oldest first, whichever way its groups were chosen, even when it is meant
        // for the poster.
        const FollowupTarget t = followup_target({c.newsgroups, c.followup_to, "<p@x>", "<r1@x> <r2@x>", ""});
        EXPECT_EQ(t.newsgroups, c.groups) << c.followup_to;
        EXPECT_EQ(t.to_poster, c.to_poster) << c.followup_to;
        EXPECT_EQ(t.references, "<r1@x> <r2@x> <p@x>");
    }
}

TEST(NewsFollowup, ReferencesKeepTheFirstIdAndDropTheOldestPastTheLimit) {
    EXPECT_EQ(followup_references("", "<p@x>"), "<p@x>");
    // Tabs and runs of blanks become one space, and tokens that are not ids are dropped: junk has
    // no angle brackets, <no-at> has no @.
    EXPECT_EQ(followup_references("<a@x>\t<b@x>  junk <no-at> <c@x>", "<p@x>"), "<a@x> <b@x> <c@x> <p@x>");
    EXPECT_EQ(followup_references("<a@x> <p@x>", "<p@x>"), "<a@x> <p@x>");  // not twice
    // A parent id that is not an id is left out, and the references already there are kept.
    EXPECT_EQ(followup_references("<a@x>", "not an id"), "<a@x>");
    std::string chain;
    // Ids 0 to 9 take 37 bytes each with their trailing blank and 10 to 99 take 38, so the chain
    // is 370 + 3420 = 3790 bytes, far past the limit of 900. Beside the first id and the parent's,
    // at most 22 of the two-digit ids fit.
    for (int i = 0; i < 100; ++i) chain += "<" + std::to_string(i) + "-long-message-id@news.example.org> ";
    const std::string refs = followup_references(chain, "<p@x>");
    EXPECT_LE(refs.size(), 900u);
    // rfind with position 0 can match only at the start, so this checks that the root of the
    // thread comes first.
    EXPECT_EQ(refs.rfind("<0-long-message-id@news.example.org> ", 0), 0u);
    EXPECT_NE(refs.find("<99-long-message-id@news.example.org> <p@x>"), std::string::npos);
    // The search includes the opening bracket, so <11-long... cannot match. Id 1 is the oldest
    // after the root and must be among those dropped.
    EXPECT_EQ(refs.find("<1-long-message-id"), std::string::npos);
}

// ---- header values ----

TEST(NewsPostHeaders, GroupListsAreNamesAndCommasOnly) {
    EXPECT_EQ(newsgroup_list("tv.a"), "tv.a");
    EXPECT_EQ(newsgroup_list(" tv.a , alt.b-c+d_e "), "tv.a,alt.b-c+d_e");
    // Refused are an empty list, an empty name beside a comma, a dot at either end of a name or
    // doubled, a blank inside a name, a line break, a byte outside ASCII and a slash. The result
    // then tests false instead of holding a repaired list.
    for (const char* bad : {"", " ", "tv.a,", ",tv.a", "tv..a", ".tv", "tv.", "tv a", "tv.a\r\nControl: x", "tv.caf\xc3\xa9",
                            "tv/a"})
        EXPECT_FALSE(newsgroup_list(bad)) << bad;
}

TEST(NewsPostHeaders, ALineBreakOrNulInAnyValueIsRefused) {
    const PostHeaders good{"Ann <ann@example.org>", "tv.a", "Caf\xc3\xa9 au lait", "poster", "Org", "world", "k1, k2", "<a@b>"};
    EXPECT_EQ(post_header_problem(good), "");
    // Changes one field of a copy of the good headers, so a problem reported can only come from
    // that field.
    const auto with = [&](std::string PostHeaders::*field, const std::string& value) {
        PostHeaders h = good;
        h.*field = value;
        return post_header_problem(h);
    };
    for (auto field : {&PostHeaders::from, &PostHeaders::subject, &PostHeaders::organization, &PostHeaders::keywords,
                       &PostHeaders::references, &PostHeaders::newsgroups, &PostHeaders::followup_to,
                       &PostHeaders::distribution}) {
        // A lone CR or a lone LF counts as a line break just as the pair does. The last value is
        // built with its length, because a plain literal would end at the NUL and test only "x".
        for (const std::string& breaker : {std::string("x\r\nControl: cancel <a@b>"), std::string("x\nApproved: me"),
                                           std::string("x\ry"), std::string("x\0y", 3)})
            EXPECT_NE(with(field, breaker), "") << breaker;
    }
    // The message names the header at fault, so the user knows which field to mend.
    EXPECT_NE(with(&PostHeaders::subject, "x\r\nControl: cancel <a@b>").find("Subject"), std::string::npos);
    EXPECT_NE(with(&PostHeaders::followup_to, "tv..a"), "");
    EXPECT_NE(with(&PostHeaders::distribution, "a b"), "");
    // Followup-To and Distribution may be left empty; their syntax is checked only when they hold
    // something.
    EXPECT_EQ(with(&PostHeaders::followup_to, ""), "");
    EXPECT_EQ(with(&PostHeaders::distribution, ""), "");
    // An e-mail reply sends only the Subject of them.
    PostHeaders mail = good;
    // With the second argument true, missing newsgroups are no problem, though the same call still
    // checks the subject below.
    mail.newsgroups.clear();
    EXPECT_EQ(post_header_problem(mail, true), "");
    mail.subject = "Re: x\nBcc: y";
    EXPECT_NE(post_header_problem(mail, true), "");
}

// ---- the posting window ----

const std::string kGreeting = "200 tvtest ready (posting ok)\r\n";
// The exact bytes expected for the headers and body set in post_to. The body's ".a line" goes out
// with its leading dot doubled, its last line gains the CR LF it lacked, and the headers left
// empty have no line. The closing dot is not included; script_article adds it.
const std::string kArticle =
    "From: Ann <ann@example.org>\r\n"
    "Newsgroups: tv.test\r\n"
    "Subject: Re: hello\r\n"
    "References: <a@x> <b@x>\r\n"
    "Mime-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
    "X-Mailer: <Tarnvik Internet Utilities>\r\n"
    "\r\n"
    "..a line with a dot\r\n"
    "body\r\n";

struct PostRun {
    std::string status;
    std::vector<std::string> boxes;
    std::uint32_t box_after_ms = 0;  // from the start of the post to the first box
    std::string transcript;
};

// Runs one posting against a scripted peer and makes the checks common to all of them. A split_at
// of -1 leaves the replies whole. The checks are EXPECT, since gtest's ASSERT cannot be used in a
// function that returns a value.
PostRun post_to(ScriptedPeer& peer, long split_at = -1, std::uint32_t tick_ms = 0, std::uint32_t wait_ms = 0,
                const std::string& more = "", const std::string& attachment = "") {
    PostRun run;
    // Counted before the peer starts and compared after it has finished, so a socket or file left
    // open by the posting shows as a difference.
    const std::size_t fds = newstest::open_descriptors();
    peer.split_control_output_at(split_at);
    peer.start();
    // The extra settings come last because they may open a section of their own, such as
    // [console]; host and port must stand before it.
    NewsEnv env("host=127.0.0.1\nport=" + std::to_string(peer.port()) + "\n" + more);
    const std::uint32_t start = get_tick_count();
    test::BoxScript boxes([&](const BoxRecord& b) {
        if (run.boxes.empty()) run.box_after_ms = get_tick_count() - start;
        run.boxes.push_back(b.text);
        return IDOK;
    });
    news_post_set_times_for_tests(tick_ms, wait_ms);
    EXPECT_TRUE(news_post_prepare(POST_NEW, "", ""));
    NewsPosting& p = news_posting();
    p.headers = {"Ann <ann@example.org>", "tv.test", "Re: hello", "", "", "", "", "<a@x> <b@x>"};
    p.body = ".a line with a dot\r\nbody";
    p.attachment = attachment;
    p.method = AttachMethod::Base64;
    // A return of 1 means only that the posting has begun. The replies are handled while the
    // message queue is pumped below, which is why it is still busy on the next line.
    EXPECT_EQ(news_post_start(), 1);
    EXPECT_TRUE(news_post_busy());
    EXPECT_FALSE(news_toolbar().enabled[9]);
    EXPECT_TRUE(test::pump_until([] { return !news_post_busy(); }, 20000));
    run.status = news_panes().status;
    // The peer's script has to be over before its transcript and mismatches are read.
    peer.finish();
    run.transcript = peer.transcript();
    for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;
    // The times outlast this call, so they are put back before the next posting.
    news_post_set_times_for_tests(0, 0);
    EXPECT_TRUE(news_toolbar().enabled[9]);
    EXPECT_FALSE(news_posting().body.has_value());
    EXPECT_EQ(newstest::open_slots(), 0u);
    EXPECT_EQ(newstest::open_descriptors(), fds);
    return run;
}

void script_article(ScriptedPeer& peer) {
    std::size_t at = 0;
    while (at < kArticle.size()) {
        // Adding 2 keeps the CR LF with its line. The search cannot fail, as each line of kArticle
        // ends in CR LF.
        const std::size_t end = kArticle.find("\r\n", at) + 2;
        peer.expect(kArticle.substr(at, end - at));
        at = end;
    }
    peer.expect(".\r\n");
}

TEST(NewsPostWindow, PostsTheArticleAndReportsItAcceptedWithEveryReplySplitAnywhere) {
    const auto script = [](ScriptedPeer& peer) {
        peer.send(kGreeting).expect("POST\r\n").send("340 Ok, recommended message-ID <n@x>\r\n");
        script_article(peer);
        peer.send("240 Article received <n@x>\r\n").wait_for_close();
    };
    long size = 0;
    {
        ScriptedPeer peer;
        script(peer);
        size = peer.control_output_size();
        const PostRun run = post_to(peer);
        EXPECT_EQ(run.status, "Article accepted!");
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(run.transcript, "POST\r\n" + kArticle + ".\r\n");
    }
    // The three replies are 31 + 38 + 28 = 97 bytes, so this makes 96 runs with bytes on both
    // sides of the cut. Split 30, for one, parts the CR of the greeting from its LF.
    for (long at = 1; at < size; ++at) {
        ScriptedPeer peer;
        script(peer);
        const PostRun run = post_to(peer, at);
        ASSERT_EQ(run.status, "Article accepted!") << "split at " << at;
        ASSERT_TRUE(run.boxes.empty()) << "split at " << at;
    }
}

TEST(NewsPostWindow, PostsInAsynchronousDispatchToo) {
    ScriptedPeer peer;
    peer.send(kGreeting).expect("POST\r\n").send("340 go ahead\r\n");
    script_article(peer);
    peer.send("240 Article received <n@x>\r\n").wait_for_close();
    const PostRun run = post_to(peer, -1, 0, 0, "[console]\ndispatch=async\n");
    EXPECT_EQ(run.status, "Article accepted!");
    EXPECT_TRUE(run.boxes.empty());
}

TEST(NewsPostWindow, AConnectionClosedBeforeTheVerdictIsNeverTakenForAcceptance) {
    for (const char* dispatch : {"", "[console]\ndispatch=async\n"}) {
        ScriptedPeer peer;
        peer.send(kGreeting).expect("POST\r\n").send("340 go ahead\r\n");
        script_article(peer);
        // The whole article has been sent but no 240 came. The close counts as a rejection, and
        // the box has no server response to quote.
        peer.close();
        const PostRun run = post_to(peer, -1, 0, 0, dispatch);
        EXPECT_EQ(run.boxes, std::vector<std::string>{"The news server has rejected your article!"}) << dispatch;
        EXPECT_EQ(run.status, "") << dispatch;
    }
}

TEST(NewsPostWindow, ARefusalShowsTheServersOwnReason) {
    {
        ScriptedPeer peer;
        peer.send(kGreeting).expect("POST\r\n").send("440 Posting not allowed here\r\n").wait_for_close();
        const PostRun run = post_to(peer);
        EXPECT_EQ(run.status, "");
        EXPECT_EQ(run.boxes,
                  std::vector<std::string>{"Unable to post article!  Server response is: 440 Posting not allowed here"});
    }
    {
        ScriptedPeer peer;
        peer.send(kGreeting).expect("POST\r\n").send("340 go ahead\r\n");
        script_article(peer);
        peer.send("441 Missing required Subject header field\r\n").wait_for_close();
        const PostRun run = post_to(peer);
        EXPECT_EQ(run.boxes, std::vector<std::string>{"The news server has rejected your article!  Server response "
                                                      "is: 441 Missing required Subject header field"});
    }
    {
        // An attachment that is gone by the time the article goes out: the writer says so.
        ScriptedPeer peer;
        // The peer only waits for the close after its 340 and gives no verdict, so the reason in
        // the box is the client's own.
        peer.send(kGreeting).expect("POST\r\n").send("340 go ahead\r\n").wait_for_close();
        const PostRun run = post_to(peer, -1, 0, 0, "", "/nonexistent/picture.gif");
        EXPECT_EQ(run.boxes, std::vector<std::string>{"Unable to post article!  Error opening binary attachment"});
    }
    {
        ScriptedPeer peer;
        // Here the connection is made but the greeting refuses service, which has a different
        // message from a server that cannot be reached at all.
        peer.send("400 no capacity\r\n").wait_for_close();
        const PostRun run = post_to(peer);
        EXPECT_EQ(run.boxes, std::vector<std::string>{"Unable to open new connection to News Server!"});
    }
}

TEST(NewsPostWindow, NoVerdictBeforeTheDeadlineIsATimeOutAtTheNextTick) {
    ScriptedPeer peer;
    peer.send(kGreeting).expect("POST\r\n").send("340 go ahead\r\n");
    script_article(peer);
    peer.wait_for_close();
    // The deadline of 400 ms is looked at on ticks 100 ms apart, so the box may come somewhat late
    // but not early. Only the lower bound is checked.
    const PostRun run = post_to(peer, -1, 100, 400);
    EXPECT_EQ(run.boxes, std::vector<std::string>{"A timeout has occurred on your attempt to post an article!"});
    EXPECT_GE(run.box_after_ms, 400u);
    EXPECT_EQ(run.status, "");
}

TEST(NewsPostWindow, AServerThatIsNotThereIsAFailedPostingConnection) {
    // Nobody listens on this port, so the connection itself fails and no header or body is ever
    // sent.
    NewsEnv env("host=127.0.0.1\nport=" + std::to_string(newstest::free_port()) + "\n");
    std::vector<std::string> boxes;
    test::BoxScript script(boxes);
    ASSERT_TRUE(news_post_prepare(POST_NEW, "", ""));
    news_posting().body = "x";
    ASSERT_EQ(news_post_start(), 1);
    ASSERT_TRUE(test::pump_until([] { return !news_post_busy(); }, 20000));
    EXPECT_EQ(boxes, std::vector<std::string>{"Unable to establish posting connection to server!"});
    EXPECT_EQ(newstest::open_slots(), 0u);
}

}  // namespace
