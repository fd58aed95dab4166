// The SMTP session alone: byte-exact replies, the state table, the data's end and
// dot-unstuffing, delivery into the recipients' folders, and the vacation rules.
#include "servers/smtp_session.h"
#include "servers/smtp_vacation.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sched.h>

namespace fs = std::filesystem;
using smtpd::Session;
using smtpd::State;

namespace {

// Feeds text straight into a Session, without sockets, and compares the replies, the state and the
// files it writes in a temporary mail folder. make() builds a session whose callbacks collect log
// lines and deliveries in the fixture, and talk() feeds it in pieces of a chosen size. Without a
// start_commit hook a message is answered within the same feed; the last test sets the hook and
// has to call commit_done() itself. The vacation and date helpers are tested as plain functions in
// between.
class SmtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(save() / "bob");
        fs::create_directories(save() / "christop");  // a carried-over 8-character folder
        fs::create_directories(save() / "Alice");
    }

    fs::path save() const { return data.path / "mail"; }

    // All sessions of one test append to the same log and delivered lists, so their counts add up.
    // The callbacks hold this fixture, which must outlive the session.
    std::unique_ptr<Session> make(bool debug = false) {
        smtpd::SessionConfig c;
        c.host_name = "mx.test";
        c.save_dir = save().string();
        c.data_dir = data.str();
        c.peer_address = "127.0.0.1";
        c.max_size = 100000;
        c.debug = debug;
        return std::make_unique<Session>(c, [this](const std::string& l) { log.push_back(l); },
                                         [this](const smtpd::Delivered& d) { delivered.push_back(d); });
    }

    // Feeds the whole text in pieces of `step` bytes; the replies.
    std::string talk(Session& s, const std::string& text, std::size_t step = 0) {
        std::string replies;
        // Step 0 means all in one piece. Otherwise the last piece may be shorter: 10 bytes in
        // steps of 3 go in as 3, 3, 3 and 1. Empty text feeds nothing, so the zero step cannot
        // loop.
        if (step == 0) step = text.size();
        for (std::size_t i = 0; i < text.size(); i += step)
            s.feed(text.data() + i, std::min(step, text.size() - i), replies);
        return replies;
    }

    // A missing folder gives an empty list, so callers can ask about a newmail that was never
    // made.
    std::vector<fs::path> messages_in(const fs::path& dir) const {
        std::vector<fs::path> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The stored message without the trace lines we add at its top.
    static std::string body_of(const fs::path& file) {
        const std::string all = test::read_file(file);
        const std::size_t received = all.find("Received: ");
        // The Received header is folded over two lines. The inner find stops at the end of the
        // first, the outer one at the end of the second, and the body starts 2 bytes after that.
        const std::size_t end = all.find("\r\n", all.find("\r\n", received) + 2);
        return all.substr(end + 2);
    }

    test::TempDir data;
    std::vector<std::string> log;
    std::vector<smtpd::Delivered> delivered;
};

// The data part tests unstuffing and line ends: a leading dot is dropped whether one or two were
// sent, so "..two dots" is stored as ".two dots" and ".one dot" as "one dot", while a bare LF or
// CR inside a line is kept.
const std::string kSession =
    "EHLO client.example\r\n"
    "MAIL FROM:<alice@example.org> SIZE=200\r\n"
    "RCPT TO:<bob@anywhere.example>\r\n"
    "DATA\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "line one\r\n"
    "..two dots\r\n"
    ".one dot\r\n"
    "a bare\nLF and a bare\rCR stay\r\n"
    ".\r\n"
    "QUIT\r\n";

// One reply per command plus one for the finished message; the data lines draw none. After a
// completed message the closing line has no full stop, while StateTableAnswers expects one when
// QUIT comes before any message.
const std::string kReplies =
    "250-mx.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 100000\r\n"
    "250 Ok\r\n"
    "250 Ok\r\n"
    "354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n"
    "250 Ok\r\n"
    "221 mx.test Service closing\r\n";

const std::string kStoredBody =
    "Subject: hi\r\n\r\nline one\r\n.two dots\r\none dot\r\na bare\nLF and a bare\rCR stay\r\n";

}  // namespace

TEST_F(SmtpSessionTest, WholeSessionByteExactAtEverySplit) {
    // Step 1 cuts between CR and LF and inside the end mark, while 2, 3 and 7 shift the cuts, so
    // the parser must carry its state from one feed to the next.
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
        SCOPED_TRACE(step);
        auto s = make();
        EXPECT_EQ(s->greeting(), "220 mx.test SMTP server ready\r\n");
        EXPECT_EQ(talk(*s, kSession, step), kReplies);
        EXPECT_TRUE(s->closing());
        const auto files = messages_in(save() / "bob" / "newmail");
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        // "~mai", four characters that vary, and ".tmp": 12 characters in all.
        EXPECT_EQ(name.size(), std::string("~maiABCD.tmp").size());
        EXPECT_EQ(name.rfind("~mai", 0), 0u);
        EXPECT_EQ(body_of(files[0]), kStoredBody);
        const std::string all = test::read_file(files[0]);
        // Compared from the start of the file and only up to "ESMTP; ", since the date that
        // follows changes.
        EXPECT_EQ(all.rfind("Return-Path: <alice@example.org>\r\nReceived: from client.example ([127.0.0.1])\r\n\tby mx.test with ESMTP; ", 0), 0u);
        // Mail is readable by its owner alone: 0600 for the file and 0700 for the folder. The mask
        // drops the set-id and sticky bits, which a folder may inherit.
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(save() / "bob" / "newmail").permissions() & fs::perms::all, fs::perms::owner_all);
        // Cleared so that the next step again finds exactly one file.
        fs::remove_all(save() / "bob" / "newmail");
    }
    // Neither list is emptied between rounds, so five steps give five deliveries.
    EXPECT_EQ(delivered.size(), 5u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "SMTP: mail received for 'bob'"), 5);
}

TEST_F(SmtpSessionTest, StateTableAnswers) {
    // The reply column holds the answers to all commands of the input joined together. Wording and
    // effect depend on the state: FOO after HELO is answered in lower case and throws the session
    // back to AfterGreeting, and a bad name in VRFY gets a different 550 before and after MAIL.
    struct Case { const char* input; const char* reply; State after; };
    // Each case starts in a fresh session; inputs are whole command sequences.
    const Case cases[] = {
        {"MAIL FROM:<a@b>\r\n", "503 Bad command sequence\r\n", State::AfterGreeting},
        {"RSET\r\n", "250 Ok\r\n", State::AfterGreeting},
        {"NOOP\r\n", "250 Ok\r\n", State::AfterGreeting},
        {"VRFY bob\r\n", "503 Bad command sequence\r\n", State::AfterGreeting},
        {"EXPN list\r\n", "502 Command unimplemented\r\n", State::AfterGreeting},
        {"FOO\r\n", "500 Command unrecognized\r\n", State::AfterGreeting},
        {"HELO c\r\nNOOP\r\n", "250 mx.test\r\n250 Ok\r\n", State::AfterHelo},
        {"HELO c\r\nFOO\r\n", "250 mx.test\r\n500 command unrecognized\r\n", State::AfterGreeting},
        {"HELO c\r\nRCPT TO:<bob>\r\n", "250 mx.test\r\n503 Bad command sequence\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL\r\n", "250 mx.test\r\n501 5.5.4 Syntax: MAIL FROM:<address>\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL FROM:<>\r\nRCPT\r\n", "250 mx.test\r\n250 Ok\r\n501 5.5.4 Syntax: RCPT TO:<address>\r\n", State::AfterMail},
        {"HELO c\r\nVRFY\r\n", "250 mx.test\r\n501 5.5.4 Syntax: VRFY <name>\r\n", State::AfterHelo},
        {"HELO c\r\nVRFY nobody-at-all\r\n", "250 mx.test\r\n252 2.5.2 Cannot VRFY user, but will accept message and attempt delivery\r\n", State::AfterHelo},
        {"HELO c\r\nVRFY ../etc\r\n", "250 mx.test\r\n550 string does not match anything\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nVRFY a/b\r\n", "250 mx.test\r\n250 Ok\r\n550 No such user\r\n", State::AfterMail},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nDATA\r\n", "250 mx.test\r\n250 Ok\r\n503 Bad command sequence\r\n", State::AfterMail},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRSET\r\n", "250 mx.test\r\n250 Ok\r\n250 Ok\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nEHLO again\r\n", "250 mx.test\r\n250 Ok\r\n250-mx.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 100000\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL FROM:<a@b> SIZE=100001\r\n", "250 mx.test\r\n552 5.3.4 Message size exceeds fixed maximum message size\r\n", State::AfterHelo},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<nobody@x>\r\n", "250 mx.test\r\n250 Ok\r\n550 No such user\r\n", State::AfterMail},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<@x>\r\n", "250 mx.test\r\n250 Ok\r\n550 No such mailbox\r\n", State::AfterMail},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<..@x>\r\n", "250 mx.test\r\n250 Ok\r\n550 No such user\r\n", State::AfterMail},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob@x>\r\nMAIL FROM:<c@d>\r\n", "250 mx.test\r\n250 Ok\r\n250 Ok\r\n503 Bad command sequence\r\n", State::AfterRcpt},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob@x>\r\nRSET\r\n", "250 mx.test\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n", State::AfterHelo},
        {"QUIT\r\n", "221 mx.test Service closing.\r\n", State::Closing},
        {"HELO c\r\nMAIL FROM:<a@b>\r\nQUIT\r\n", "250 mx.test\r\n250 Ok\r\n221 mx.test Service closing.\r\n", State::Closing},
        // Only CR LF ends a command; a bare CR or NUL inside one is refused.
        {"NOOP\n", "500 5.5.2 Lines end with CR LF and hold no bare CR or NUL\r\n", State::AfterGreeting},
        {"HELO c\rMAIL FROM:<a@b>\r\n", "500 5.5.2 Lines end with CR LF and hold no bare CR or NUL\r\n", State::AfterGreeting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto s = make();
        EXPECT_EQ(talk(*s, c.input), c.reply);
        EXPECT_EQ(s->state(), c.after);
    }
    auto s = make();
    // The length is given because a plain literal would end at the NUL: N, O, NUL, O, P, CR and LF
    // make 7 bytes.
    EXPECT_EQ(talk(*s, std::string("NO\0OP\r\n", 7)), "500 5.5.2 Lines end with CR LF and hold no bare CR or NUL\r\n");
    // No folder is ever made for a name a peer sends.
    EXPECT_FALSE(fs::exists(save() / "nobody"));
}

TEST_F(SmtpSessionTest, OnlyCrLfDotCrLfEndsTheData) {
    // A second transaction hidden behind each look-alike of the end: one message holds it.
    const char* hiders[] = {"\n.\n", "\n.\r\n", "\r.\r", "\r\n.\n"};
    for (const char* hide : hiders) {
        // PrintToString writes CR and LF as escapes, so a failure names the look-alike that caused
        // it.
        SCOPED_TRACE(testing::PrintToString(std::string(hide)));
        auto s = make();
        const std::string smuggled = std::string("HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\nfirst") + hide +
                                     "MAIL FROM:<evil@x>\r\nRCPT TO:<alice>\r\nDATA\r\nforged\r\n.\r\nQUIT\r\n";
        const std::string replies = talk(*s, smuggled);
        // A single 250 after the 354 and then the 221 show that the second MAIL, RCPT and DATA
        // were taken as text. Had the look-alike ended the data, there would be further replies
        // for them.
        EXPECT_EQ(replies, "250 mx.test\r\n250 Ok\r\n250 Ok\r\n354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n"
                           "250 Ok\r\n221 mx.test Service closing\r\n");
        const auto bob = messages_in(save() / "bob" / "newmail");
        ASSERT_EQ(bob.size(), 1u);
        EXPECT_NE(body_of(bob[0]).find("forged"), std::string::npos);
        EXPECT_TRUE(messages_in(save() / "Alice" / "newmail").empty());
        fs::remove_all(save() / "bob" / "newmail");
    }
}

TEST_F(SmtpSessionTest, LinesAreKeptWholeAndEmptyMessagesWork) {
    auto s = make();
    const std::string long_line(5000, 'x');
    // In the second message the dot follows DATA directly, so the end must also be recognised at
    // the very start of the data, with no line before it.
    EXPECT_EQ(talk(*s, "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\n" + long_line + "\r\n.\r\n"
                       "MAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\n.\r\n"),
              "250 mx.test\r\n250 Ok\r\n250 Ok\r\n354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n250 Ok\r\n"
              "250 Ok\r\n250 Ok\r\n354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n250 Ok\r\n");
    const auto files = messages_in(save() / "bob" / "newmail");
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> bodies{body_of(files[0]), body_of(files[1])};
    // The bodies are sorted because file names do not tell which message came first; the empty one
    // sorts to the front.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies[0], "");
    EXPECT_EQ(bodies[1], long_line + "\r\n");
    // A 100 KB command line is refused and the session goes on.
    EXPECT_EQ(talk(*s, std::string(100000, 'A') + "\r\nNOOP\r\n"), "500 5.5.2 Line too long\r\n250 Ok\r\n");
}

TEST_F(SmtpSessionTest, RecipientsFolderRuleAndSeveralRecipients) {
    // Each line gives a name, a kind and a path. Only the local entry redirects mail; the remote
    // one for bob must leave him with his own folder.
    test::write_file(data.path / "mailbox.rc", "work,local," + (data.path / "workbox").string() + "\nbob,remote,/nonexistent\n");
    fs::create_directories(data.path / "workbox");
    auto s = make();
    EXPECT_EQ(talk(*s, "HELO c\r\nMAIL FROM:<a@b>\r\n"
                       "RCPT TO:<christopher@x>\r\n"  // the folder its login uses: christop
                       "RCPT TO:<ALICE@x>\r\n"        // case-blind, spelled as on disk
                       "RCPT TO:<work@x>\r\n"         // a local mailbox of mailbox.rc
                       "RCPT TO:<bob@x>\r\n"          // remote in mailbox.rc: its user folder
                       "RCPT TO:<bob@y>\r\n"          // the same folder again: once
                       "DATA\r\nhello\r\n.\r\n"),
              "250 mx.test\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n250 Ok\r\n"
              "354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n250 Ok\r\n");
    // A local mailbox gets the file directly in its own folder, while user folders get it in
    // newmail below them.
    for (const fs::path& dir : {save() / "christop" / "newmail", save() / "Alice" / "newmail", data.path / "workbox",
                                save() / "bob" / "newmail"}) {
        SCOPED_TRACE(dir);
        const auto files = messages_in(dir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(body_of(files[0]), "hello\r\n");
    }
    EXPECT_FALSE(fs::exists(save() / "christopher"));
    EXPECT_FALSE(fs::exists(save() / "ALICE"));
    ASSERT_EQ(delivered.size(), 1u);
    // Five recipients were accepted but bob was named twice, so there are four folders, reported
    // together in one delivery.
    EXPECT_EQ(delivered[0].recipients.size(), 4u);
}

TEST_F(SmtpSessionTest, OversizedMessageAndLostConnectionLeaveNothing) {
    auto s = make();
    // No SIZE was announced, so the limit of 100000 can only be found by counting. The 552 comes
    // once the data has ended, and the same session then accepts another MAIL.
    EXPECT_EQ(talk(*s, "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\n" + std::string(200000, 'y') + "\r\n.\r\n"),
              "250 mx.test\r\n250 Ok\r\n250 Ok\r\n354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n"
              "552 5.3.4 Message size exceeds fixed maximum message size\r\n");
    EXPECT_TRUE(messages_in(save() / "bob" / "newmail").empty());
    talk(*s, "MAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\nhalf a mess");
    EXPECT_TRUE(s->in_data());
    EXPECT_TRUE(messages_in(save() / "bob" / "newmail").empty());  // nothing to see while it is written
    // The message has no end mark yet, so losing the connection must drop it without a file or a
    // delivery.
    s->connection_lost();
    EXPECT_TRUE(messages_in(save() / "bob" / "newmail").empty());
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SmtpSessionTest, FullDiskAnswers452AndLeavesNoFile) {
    // A private mount namespace with a tiny tmpfs as the mail folder (needs root, as in CI).
    const pid_t child = fork();
    if (child == 0) {
        // Marking the whole tree private keeps the tmpfs mounted below from spreading back to the
        // parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        const fs::path nm = save() / "bob" / "newmail";
        fs::create_directories(nm);
        if (mount("tmpfs", nm.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(11);
        auto s = make();
        // 90000 bytes stay under the session's limit of 100000 but exceed the 65536 of the tmpfs,
        // so it is the disk that refuses and not the size check.
        const std::string replies =
            talk(*s, "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\n" + std::string(90000, 'z') + "\r\n.\r\nNOOP\r\n");
        // The 250 straight after the 452 is the answer to NOOP, which shows that the session goes
        // on.
        const bool refused = replies.find("452 4.3.1 Insufficient system storage\r\n250 Ok\r\n") != std::string::npos;
        const bool empty = fs::is_empty(nm);
        // The child reports by exit code, as a failed expectation in it would not reach the
        // parent: 10 and 11 mean the namespace or mount failed, 12 that the 452 was missing, 13
        // that a file was left. _exit also skips destructors, so the child does not delete the
        // temporary directory the parent still uses.
        _exit(refused ? (empty ? 0 : 13) : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SmtpVacationTest, WhoGetsAnAutomaticReply) {
    // The near misses matter as much as the hits: "auto-submitted: No" still gets a reply, with
    // name and value in any case, and X-List-Id must not be taken for List-Id.
    struct Case { const char* sender; const char* headers; bool reply; };
    const Case cases[] = {
        {"alice@example.org", "Subject: hi\r\n", true},
        {"", "Subject: hi\r\n", false},
        {"MAILER-DAEMON@example.org", "", false},
        {"postmaster@example.org", "", false},
        {"owner-list@example.org", "", false},
        {"list-request@example.org", "", false},
        {"alice@example.org", "Auto-Submitted: auto-replied\r\n", false},
        {"alice@example.org", "auto-submitted: No\r\n", true},
        {"alice@example.org", "Precedence: bulk\r\n", false},
        {"alice@example.org", "Precedence: junk\r\n", false},
        {"alice@example.org", "List-Id: <a.b.c>\r\n", false},
        {"alice@example.org", "X-List-Id: not a list\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " / " + c.headers);
        EXPECT_EQ(smtpd::wants_automatic_reply(c.sender, c.headers), c.reply);
    }
}

TEST(SmtpVacationTest, OnceASenderAWeek) {
    test::TempDir folder;
    const long now = 2000000000;
    // True means that a reply is due and has now been noted, so the call both asks and records.
    EXPECT_TRUE(smtpd::note_reply_to(folder.str(), "alice@example.org", now));
    // Within the interval the same address is refused, and its spelling in capitals does not make
    // it a new sender.
    EXPECT_FALSE(smtpd::note_reply_to(folder.str(), "Alice@Example.org", now + 3600));
    EXPECT_TRUE(smtpd::note_reply_to(folder.str(), "bob@example.org", now + 3600));
    // Exactly one interval after the first reply another is due. The refused call at now + 3600
    // must not have moved the noted time, or only the interval less 3600 seconds would have
    // passed.
    EXPECT_TRUE(smtpd::note_reply_to(folder.str(), "alice@example.org", now + smtpd::kVacationInterval));
    EXPECT_EQ(fs::status(folder.path / "vacation.sent").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    test::write_file(folder.path / "VACATION.MSG", "away\n");
    // The file is found under a name in capitals and returned as it is spelled on disk.
    EXPECT_EQ(smtpd::vacation_message_of(folder.str()), (folder.path / "VACATION.MSG").string());
}

TEST(SmtpDateTest, NumericZoneAndSafeHelo) {
    // The date is written in local time, so the zone is fixed here; tzset() makes the C library
    // take up the change, and both are undone at the end.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(smtpd::rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    // CR, LF, blanks and parentheses are dropped while letters, the hyphen and the colon stay, so
    // the name cannot begin a header line of its own in the stored message.
    EXPECT_EQ(smtpd::safe_helo_name("evil\r\nX-Header: x (y)"), "evilX-Header:xy");
    EXPECT_EQ(smtpd::safe_helo_name(""), "unknown");
    unsetenv("TZ");
    tzset();
}

TEST_F(SmtpSessionTest, ReplyWaitsForTheDiskAndCommandsBehindItWait) {
    std::vector<int> handed;
    smtpd::SessionConfig c;
    c.host_name = "mx.test";
    c.save_dir = save().string();
    c.data_dir = data.str();
    // Takes the place of the disk sync: it only keeps the descriptors, so the message stays
    // unanswered until the test calls commit_done().
    c.start_commit = [&](std::vector<int> fds) { handed = fds; };
    Session s(c, [](const std::string&) {}, [](const smtpd::Delivered&) {});
    const std::string mail = "MAIL FROM:<a@b>\r\nRCPT TO:<bob>\r\nDATA\r\nbody\r\n.\r\n";
    // The replies stop at the 354: neither the finished message nor the NOOP behind it is answered
    // yet.
    EXPECT_EQ(talk(s, "HELO c\r\n" + mail + "NOOP\r\n"),
              "250 mx.test\r\n250 Ok\r\n250 Ok\r\n354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n");
    EXPECT_TRUE(s.committing());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(talk(s, "RSET\r\n"), "");  // held until the message is answered
    std::string replies;
    s.commit_done(true, replies);
    // The message's own 250 comes first, then those for the held NOOP and RSET, in the order they
    // arrived.
    EXPECT_EQ(replies, "250 Ok\r\n250 Ok\r\n250 Ok\r\n");
    EXPECT_EQ(messages_in(save() / "bob" / "newmail").size(), 1u);
    // A failed sync: 452, and the named file goes again.
    talk(s, mail);
    // commit_done() appends to the string it is given, so the earlier replies have to go first.
    replies.clear();
    s.commit_done(false, replies);
    EXPECT_EQ(replies, "452 4.3.1 Insufficient system storage\r\n");
    // The one left is the first message, which was already confirmed.
    EXPECT_EQ(messages_in(save() / "bob" / "newmail").size(), 1u);
    // The client leaving meanwhile takes its message with it.
    talk(s, mail);
    // While the commit is pending the file already has its place in newmail, unlike during DATA,
    // so connection_lost() has to remove it again.
    EXPECT_EQ(messages_in(save() / "bob" / "newmail").size(), 2u);
    s.connection_lost();
    EXPECT_EQ(messages_in(save() / "bob" / "newmail").size(), 1u);
}
