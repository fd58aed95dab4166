// The POP3 session against dovecot's POP3 server on loopback: listing with PIPELINING and
// UIDL, exact bytes of long lines, a reconnection while another client deleted a message,
// a connection dropped in the middle of RETR, the background download.
#include "mail/mail_session.h"
#include "mail/mailbox_store.h"
#include "mail/pop3_session.h"
#include "mail/seen_ids.h"
#include "socktbl/socktbl.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs the POP3 session, the local mail store and the clean-up step against a real dovecot server
// filled with known messages. start() builds the messages and keeps their exact bytes in sources,
// open() logs a session in, and the tests then list, retrieve, delete and quit. Results are
// checked from both sides: the session's table and the local files here, the messages left on the
// server there. Deletions count on the server only after the session has quit, so those checks
// come after pop_quit or mail_end_remote.
struct DovecotCase : ::testing::Test {
    mailtest::MailEnv env;
    test::TempDir server_dir;
    std::unique_ptr<mailtest::Dovecot> dovecot;
    std::vector<std::string> sources;

    void start(int count, const std::vector<std::string>& extra_body = {}) {
        for (int i = 1; i <= count; ++i) {
            // POP3 doubles a leading dot on the wire and ends a message with a line holding a
            // single dot. These lines come back intact only if the client takes off exactly one
            // dot and does not take the doubled "." for the end.
            std::vector<std::string> body = {"line one of message " + std::to_string(i), ".leading dot", "..two dots",
                                             ".", "  indented with trailing blanks  "};
            body.insert(body.end(), extra_body.begin(), extra_body.end());
            sources.push_back(mailtest::make_message("test message " + std::to_string(i), body));
        }
        dovecot = std::make_unique<mailtest::Dovecot>(server_dir.str());
        char name[32];
        for (int i = 0; i < count; ++i) {
            // The number in the name rises with i, so that the server's message order follows
            // sources. Tests that add a later message use 1000000999 to put it last.
            std::snprintf(name, sizeof name, "1000000%03d.M1P1.tv", i + 1);
            dovecot->add_message(name, sources[static_cast<std::size_t>(i)]);
        }
        ASSERT_TRUE(dovecot->running()) << dovecot->error();
    }

    void open(Pop3Session& s) {
        s.account.host = "127.0.0.1";
        s.account.port = dovecot->port();
        s.account.user = dovecot->user;
        s.account.password = dovecot->password;
        ASSERT_EQ(pop_connect(s), POP_OK) << s.error_id << " " << s.error_arg;
    }

    std::vector<std::string> subjects_left() {
        std::vector<std::string> out;
        for (const std::string& m : dovecot->messages()) {
            // Finds the first "Subject: ", which is nine characters long, and takes the text up to
            // the line end. For "Subject: test message 3" at position 0 the line end is at 23, so
            // 23 - 0 - 9 gives 14 characters.
            const auto at = m.find("Subject: ");
            out.push_back(m.substr(at + 9, m.find("\r\n", at) - at - 9));
        }
        return out;
    }

    // By now each session of the test must have given its slot back, so a test has to end the
    // sessions it opens.
    void TearDown() override {
        test::drain_queue();
        EXPECT_TRUE(mailtest::all_slots_free());
    }
};

TEST_F(DovecotCase, ListsWithPipeliningAndKeepsEveryByteOfLongLines) {
    // Adds one line of 5000 characters and a body line that looks like a header; the listed
    // subject must still come from the real header.
    start(3, {std::string(5000, 'L'), "Subject: not a header here"});
    Pop3Session s;
    open(s);
    EXPECT_TRUE(s.caps.pipelining);
    EXPECT_TRUE(s.caps.uidl);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    ASSERT_EQ(s.table.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.table[i].subject, "test message " + std::to_string(i + 1));
        EXPECT_FALSE(s.table[i].uid.empty());
        EXPECT_EQ(s.table[i].from, "Sender <sender@example.org>");
    }
    EXPECT_NE(s.table[0].uid, s.table[1].uid);
    const std::string user = make_mail_user_folders(env.save_dir, "bob");
    for (int i = 0; i < 3; ++i) {
        std::string shown;
        // The callback gets lines without their ends, so \r\n is put back before comparing. The
        // shown text and the stored file must both equal the source byte for byte.
        ASSERT_EQ(pop_retrieve(s, s.table[i], [&](std::string_view l) { (shown += l) += "\r\n"; }, env.save_dir), POP_OK);
        EXPECT_EQ(shown, sources[i]);
        EXPECT_EQ(test::read_file(s.table[i].file), sources[i]);
    }
    // Read twice in one session: one local copy.
    const std::string first_copy = s.table[0].file;
    ASSERT_EQ(pop_retrieve(s, s.table[0], nullptr, env.save_dir), POP_OK);
    EXPECT_EQ(s.table[0].file, first_copy);
    // Four retrievals have left three files.
    EXPECT_EQ(list_message_files(env.save_dir).size(), 3u);
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    plan.user_folder = user;
    // The clean-up decides which entries to delete, and the callback carries out each deletion on
    // the server. With retain_mode 1 the three messages that were read are moved to mbox as well.
    const CleanupResult r = mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return pop_delete(s, e); });
    EXPECT_EQ(r.moved, 3);
    EXPECT_EQ(r.deleted_on_server, 3);
    pop_quit(s);
    EXPECT_TRUE(dovecot->messages().empty());
    const auto kept = list_message_files(user + "/mbox");
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> bytes;
    for (const std::string& f : kept) bytes.push_back(test::read_file(f));
    // The order of the files in the folder need not be the order of the messages, so both sides
    // are sorted before comparing.
    std::sort(bytes.begin(), bytes.end());
    std::vector<std::string> want = sources;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bytes, want);
}

TEST_F(DovecotCase, ReconnectionAfterAnotherClientDeletedNeverHitsTheWrongMessage) {
    start(3);
    Pop3Session s;
    open(s);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    ASSERT_EQ(s.table.size(), 3u);
    // The connection drops; meanwhile another program deletes message 1.
    ::shutdown(SGETSOCKETSD(s.slot), SHUT_RDWR);
    {
        // The second client's QUIT makes its deletion final, so the server numbers the messages
        // anew at the next login. The first session still holds the old numbers.
        mailtest::PlainPop3Client other(dovecot->port(), dovecot->user, dovecot->password);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.command("DELE 1").rfind("+OK", 0), 0u);
        EXPECT_EQ(other.command("QUIT").rfind("+OK", 0), 0u);
    }
    // The user deletes what was message 2 ("test message 2") and ends the session.
    s.table[1].state = MAIL_DELETED;
    CleanupPlan plan;
    plan.remote = true;
    // The deletion finds the connection dead, logs in a second time and brings the table up to
    // date before it deletes. The old message 2 is now number 1; sending the old number 2 would
    // have removed "test message 3".
    const CleanupResult r = mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return pop_delete(s, e); });
    EXPECT_EQ(r.deleted_on_server, 1);
    EXPECT_EQ(s.logins, 2);
    EXPECT_EQ(s.table[0].number, 0);  // gone from the server
    EXPECT_EQ(s.table[1].number, 1);
    pop_quit(s);
    EXPECT_EQ(subjects_left(), (std::vector<std::string>{"test message 3"}));
}

TEST_F(DovecotCase, DroppedInTheMiddleOfRetrKeepsTheMessageOnTheServer) {
    std::vector<std::string> big;
    for (int i = 0; i < 40000; ++i) big.push_back("filler line " + std::to_string(i) + " of a large message");
    start(1, big);
    const std::string user = make_mail_user_folders(env.save_dir, "bob");
    Pop3Session s;
    open(s);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    std::size_t lines = 0;
    const int r = pop_retrieve(s, s.table[0], [&](std::string_view) {
        // The callback cuts the session's own socket while the message is being read; the equality
        // test makes this happen once.
        if (++lines == 100) ::shutdown(SGETSOCKETSD(s.slot), SHUT_RDWR);
    }, env.save_dir);
    EXPECT_NE(r, POP_OK);
    // An incomplete read must not count as read, or the clean-up below would delete the only whole
    // copy from the server.
    EXPECT_EQ(s.table[0].state, MAIL_UNTOUCHED);
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    plan.user_folder = user;
    int deletes = 0;
    // The comma expression counts the call and then returns the result of pop_delete. The count
    // must stay 0.
    mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return ++deletes, pop_delete(s, e); });
    EXPECT_EQ(deletes, 0);
    // Nothing of the partial message may remain, neither as a message file in these folders nor
    // under a temporary .part name.
    for (const std::string& folder : {env.save_dir, user + "/mbox", user + "/newmail"})
        EXPECT_TRUE(list_message_files(folder).empty()) << folder;
    for (const std::string& n : mailtest::folder_names(env.save_dir)) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
    EXPECT_EQ(dovecot->messages().size(), 1u);
    // The next command finds the connection gone, logs in again and reads the message whole.
    ASSERT_EQ(pop_retrieve(s, s.table[0], nullptr, env.save_dir), POP_OK);
    EXPECT_EQ(s.logins, 2);
    EXPECT_EQ(test::read_file(s.table[0].file), sources[0]);
    pop_quit(s);
}

TEST_F(DovecotCase, BackgroundDownloadStoresNewMailOnceByItsId) {
    start(5);
    const std::string user = make_mail_user_folders(env.save_dir, "bob");
    SeenIds seen = seen_ids_load(seen_ids_path(user, "127.0.0.1"));
    {
        // Leave-on-server: fetch everything, delete nothing.
        Pop3Session s;
        open(s);
        Pop3ListOptions o;
        // The download below reads the messages in full, so the listing can do without summaries.
        o.summaries = false;
        ASSERT_EQ(pop_list(s, o), POP_OK);
        EXPECT_EQ(pop_download(s, user + "/newmail", &seen), 5);
        pop_quit(s);
        std::string error;
        // The ids must be on disk before the second session, which knows the earlier downloads
        // only from this file.
        ASSERT_TRUE(seen_ids_save(seen, error)) << error;
    }
    dovecot->add_message("1000000999.M1P1.tv", mailtest::make_message("late arrival", {"x"}));
    SeenIds again = seen_ids_load(seen.path);
    EXPECT_EQ(again.order.size(), 5u);
    Pop3Session s;
    open(s);
    Pop3ListOptions o;
    // Six messages are on the server and five ids are known, so the table holds just the new one.
    o.new_only = true;
    o.seen = &again;
    ASSERT_EQ(pop_list(s, o), POP_OK);
    ASSERT_EQ(s.table.size(), 1u);
    EXPECT_EQ(s.table[0].subject, "late arrival");
    EXPECT_EQ(pop_download(s, user + "/newmail", &again), 1);
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    // With bulk set, the downloaded message is deleted from the server while its copy stays in
    // newmail. The five older messages are not in this table and so remain on the server.
    plan.bulk = true;
    plan.user_folder = user;
    const CleanupResult r = mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return pop_delete(s, e); });
    EXPECT_EQ(r.deleted_on_server, 1);
    pop_quit(s);
    // Five files from the first session and one from the second; nothing was stored twice.
    EXPECT_EQ(list_message_files(user + "/newmail").size(), 6u);
    EXPECT_EQ(dovecot->messages().size(), 5u);
    std::vector<MailEntry> local;
    EXPECT_EQ(local_mailbox_load(user + "/newmail", local), 6);
}

TEST_F(DovecotCase, SessionOpensListsNewOnesAndEndsWithItsCounter) {
    start(3);
    {
        Pop3Session s;
        s.account = {"work", "127.0.0.1", dovecot->port(), dovecot->user, dovecot->password, "none"};
        // No counter yet: everything is listed whatever new_only says.
        const MailOpenResult open = mail_open_remote(s, env.save_dir, true, nullptr);
        ASSERT_EQ(open.result, POP_OK);
        EXPECT_EQ(open.status, "3 messages");
        EXPECT_EQ(open.user_folder, env.save_dir + "/bob");
        ASSERT_EQ(s.table.size(), 3u);
        ASSERT_EQ(pop_retrieve(s, s.table[0], nullptr, env.save_dir), POP_OK);
        s.table[2].state = MAIL_DELETED;
        // RSET undoes the marks and the read copy goes.
        const std::string copy = s.table[0].file;
        // After the reset message 3 is no longer marked and message 1 no longer counts as read.
        // Only message 1 is then read again, so the end of the session saves and deletes that one
        // alone.
        ASSERT_EQ(pop_reset(s, true), POP_OK);
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_EQ(s.table[2].state, MAIL_UNTOUCHED);
        ASSERT_EQ(pop_retrieve(s, s.table[0], nullptr, env.save_dir), POP_OK);
        const MailEndResult end = mail_end_remote(s, open.user_folder, 1, false);
        EXPECT_EQ(end.status, "Saved 1 message(s) in 'mbox'");
        // Three messages less the one deleted leaves 2, stored under the account name. The next
        // opening compares the server's count with this number.
        EXPECT_EQ(mail_previous_count("work"), 2);
    }
    EXPECT_EQ(subjects_left(), (std::vector<std::string>{"test message 2", "test message 3"}));
    dovecot->add_message("1000000999.M1P1.tv", mailtest::make_message("fresh", {"x"}));
    Pop3Session s;
    s.account = {"work", "127.0.0.1", dovecot->port(), dovecot->user, dovecot->password, "none"};
    const MailOpenResult open = mail_open_remote(s, env.save_dir, true, nullptr);
    // Two messages remained and one was added: 3 against a counter of 2 makes one new message, and
    // only that one is listed.
    EXPECT_EQ(open.status, "1 new message");
    ASSERT_EQ(s.table.size(), 1u);
    EXPECT_EQ(s.table[0].subject, "fresh");
    // Nothing was read or marked, so all three messages stay and the counter rises to 3.
    mail_end_remote(s, open.user_folder, 0, false);
    EXPECT_EQ(mail_previous_count("work"), 3);
    Pop3Session again;
    again.account = s.account;
    // The server's count equals the counter, so there is nothing to list. The session is still
    // logged in and has to be ended.
    const MailOpenResult none = mail_open_remote(again, env.save_dir, true, nullptr);
    EXPECT_EQ(none.status, "No new messages");
    EXPECT_FALSE(none.listed);
    pop_quit(again);
}

TEST_F(DovecotCase, XtndXmitRefusedByAServerWithoutIt) {
    start(1);
    Pop3Session s;
    open(s);
    OutgoingMessage m;
    m.from = "bob@example.org";
    m.to = "carol@example.org";
    m.subject = "through the POP3 server";
    m.body = "hello";
    // The refusal is an ordinary -ERR reply, reported as Refused; the same connection then still
    // serves a listing.
    EXPECT_EQ(xtnd_xmit_send(0, pop3_channel(s), m), XmitResult::Refused);
    EXPECT_EQ(s.reply_line.rfind("-ERR", 0), 0u);
    // The session goes on.
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    EXPECT_EQ(s.table.size(), 1u);
    pop_quit(s);
}

}  // namespace
