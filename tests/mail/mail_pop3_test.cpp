// The POP3 session against scripted servers: exact bytes both ways, the replies real
// servers do not give, and the same dialogue with the server's output split at every byte.
#include "comm/comm.h"
#include "mail/mail_session.h"
#include "mail/mailbox_store.h"
#include "mail/pop3_session.h"
#include "platform/window.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

namespace {

using ftptest::ScriptedPeer;

// Scripts the dialogue up to a finished login. The capa text is the server's complete answer: a
// list must bring its own closing dot line, while "-ERR" plays a server without CAPA.
void login_script(ScriptedPeer& p, const std::string& capa) {
    p.send("+OK ready\r\n").expect("CAPA\r\n").send(capa).expect("USER bob\r\n").send("+OK\r\n");
    p.expect("PASS secret\r\n").send("+OK logged in\r\n");
}

// The user and password must match those in login_script, or the peer records a mismatch. Call it
// before pop_connect, which reads the account; tests change single fields afterwards.
void use_peer(Pop3Session& s, const ScriptedPeer& p) {
    s.account.host = "127.0.0.1";
    s.account.port = p.port();
    s.account.user = "bob";
    s.account.password = "secret";
    pop_set_timeouts_for_tests(s, 3000, 3000);
}

// Logs in to the peer and lists the numbers (STAT, LIST, UIDL) without summaries.
bool open_numbers_only(Pop3Session& s, const ScriptedPeer& p) {
    use_peer(s, p);
    Pop3ListOptions o;
    o.summaries = false;
    return pop_connect(s) == POP_OK && pop_list(s, o) == POP_OK;
}

const char* const kTopAnswer1 = "+OK\r\nFrom: Anna <anna@example.org>\r\nSubject: first\r\n"
                                "Date: Mon, 1 Jan 1996 23:30:00 -0500\r\n.\r\n";
// Only a dot at the start of a line is doubled in transit. These two stand inside the line, so the
// subject must keep both.
const char* const kTopAnswer2 = "+OK\r\nFrom: Bob\r\nSubject: ..second\r\n.\r\n";

// The whole dialogue of opening, listing and reading one message without PIPELINING.
void classic_script(ScriptedPeer& p) {
    // PIPELINING is missing from this list, so the client has to wait for each TOP answer before
    // it sends the next command.
    login_script(p, "+OK\r\nUIDL\r\nTOP\r\n.\r\n");
    p.expect("STAT\r\n").send("+OK 2 300\r\n").expect("LIST\r\n").send("+OK\r\n1 120\r\n2 180\r\n.\r\n");
    p.expect("UIDL\r\n").send("+OK\r\n1 uid-one\r\n2 uid-two\r\n.\r\n");
    p.expect("TOP 1 0\r\n").send(kTopAnswer1).expect("TOP 2 0\r\n").send(kTopAnswer2);
    // The body checks two things: "..dot line" must lose exactly one dot, and the spaces around
    // "indented" must survive.
    p.expect("RETR 2\r\n").send("+OK\r\nSubject: ..second\r\n\r\n..dot line\r\n  indented  \r\n.\r\n");
    p.expect("QUIT\r\n").send("+OK bye\r\n").close();
}

// A failed ASSERT leaves only this helper, not the test that called it, so the callers still
// finish the peer and check its mismatches.
void run_classic(ScriptedPeer& p, const std::string& save_dir) {
    Pop3Session s;
    use_peer(s, p);
    ASSERT_EQ(pop_connect(s), POP_OK);
    EXPECT_FALSE(s.caps.pipelining);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    ASSERT_EQ(s.table.size(), 2u);
    EXPECT_EQ(s.table[0].uid, "uid-one");
    EXPECT_EQ(s.table[0].subject, "first");
    // 23:30 at -0500 on 1 January is 04:30 UTC on the 2nd.
    EXPECT_EQ(s.table[0].when, (MailDate{1996, 1, 2, 4, 30}));
    EXPECT_EQ(s.table[1].subject, "..second");
    EXPECT_EQ(s.table[1].size, 180);
    std::vector<std::string> lines;
    ASSERT_EQ(pop_retrieve(s, s.table[1], [&](std::string_view l) { lines.emplace_back(l); }, save_dir), POP_OK);
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject: ..second", "", ".dot line", "  indented  "}));
    EXPECT_EQ(s.table[1].state, MAIL_READ);
    // The copy is stored without the extra dot and the closing dot line but with CRLF line ends,
    // so it is the message itself and not its form on the wire.
    EXPECT_EQ(test::read_file(s.table[1].file), "Subject: ..second\r\n\r\n.dot line\r\n  indented  \r\n");
    pop_quit(s);
    EXPECT_FALSE(s.connected);
}

TEST(Pop3Session, ClassicDialogueSplitAtEveryByte) {
    mailtest::MailEnv env;
    long size = 0;
    {
        // This peer is never started; it is scripted just to learn how many bytes the server side
        // sends, which sets the range of the loop below.
        ScriptedPeer measure;
        classic_script(measure);
        size = measure.control_output_size();
    }
    // Both ends are included, so the first and last rounds run without a real split. Each round
    // needs a new peer and a new folder, because a script plays once and exactly one message file
    // is expected.
    for (long at = 0; at <= size; ++at) {
        test::TempDir copies;
        ScriptedPeer p;
        classic_script(p);
        p.split_control_output_at(at);
        p.start();
        run_classic(p, copies.str());
        p.finish();
        ASSERT_TRUE(p.mismatches().empty()) << "split at " << at << ": " << p.mismatches()[0];
        ASSERT_EQ(list_message_files(copies.str()).size(), 1u);
    }
    // Messages still in the queue are handled first, so that late clean-up is done before slots,
    // timers and descriptors are counted.
    test::drain_queue();
    EXPECT_TRUE(mailtest::all_slots_free());
    EXPECT_EQ(active_timer_count(), 0u);
    EXPECT_EQ(mailtest::open_descriptor_count(), env.fds_at_start);
}

TEST(Pop3Session, ClassicDialogueInAsyncDispatch) {
    // Runs the same dialogue with the other dispatch mode. The assertion after it makes sure the
    // setting took effect, since otherwise this would repeat the ordinary run.
    mailtest::MailEnv env("[console]\ndispatch=async\n");
    ASSERT_TRUE(comm_async_mode());
    test::TempDir copies;
    ScriptedPeer p;
    classic_script(p);
    p.start();
    run_classic(p, copies.str());
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
    test::drain_queue();
    EXPECT_TRUE(mailtest::all_slots_free());
}

TEST(Pop3Session, PipelinedListSendsEveryTopBeforeTheFirstAnswer) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    login_script(p, "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n");
    p.expect("STAT\r\n").send("+OK 2 300\r\n").expect("LIST\r\n").send("+OK\r\n1 120\r\n2 180\r\n.\r\n");
    p.expect("UIDL\r\n").send("+OK\r\n1 a\r\n2 b\r\n.\r\n");
    // Both TOP commands arrive before any answer is sent: a client waiting for the first
    // answer would stall here and the script would fail.
    p.expect("TOP 1 0\r\n").expect("TOP 2 0\r\n").send(std::string(kTopAnswer1) + kTopAnswer2);
    p.expect("QUIT\r\n").send("+OK\r\n").close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    ASSERT_EQ(pop_connect(s), POP_OK);
    EXPECT_TRUE(s.caps.pipelining);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    ASSERT_EQ(s.table.size(), 2u);
    EXPECT_EQ(s.table[1].subject, "..second");
    pop_quit(s);
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

TEST(Pop3Session, EmptyMailboxSendsNoList) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    // A refused CAPA is no failure: the client goes on with a plain login and assumes no extras.
    login_script(p, "-ERR\r\n");
    // The script expects QUIT directly after STAT, so a LIST or UIDL for the empty mailbox would
    // be a mismatch.
    p.expect("STAT\r\n").send("+OK 0 0\r\n").expect("QUIT\r\n").send("+OK\r\n").close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    ASSERT_EQ(pop_connect(s), POP_OK);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    EXPECT_EQ(s.message_count, 0);
    EXPECT_TRUE(s.table.empty());
    EXPECT_EQ(mail_count_status(s.message_count, -1, false), "Mailbox is empty");
    pop_quit(s);
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

TEST(Pop3Session, BareMinusRefusesTheLogin) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    // The same "-" is harmless after CAPA but ends the login after USER. The client then closes
    // without sending a password or QUIT.
    p.send("+OK ready\r\n").expect("CAPA\r\n").send("-\r\n").expect("USER bob\r\n").send("-\r\n").wait_for_close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    EXPECT_EQ(pop_connect(s), POP_NEGATIVE);
    EXPECT_EQ(s.error_id, 308);
    // A bare minus carries no text, so there is nothing to show as the server's reason.
    EXPECT_EQ(s.error_arg, "");
    EXPECT_FALSE(s.connected);
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

TEST(Pop3Session, HugeStatBuildsTheTableFromTheListThatCame) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    login_script(p, "-ERR no CAPA\r\n");
    p.expect("STAT\r\n").send("+OK 4000000000 99999999999999999999\r\n");
    p.expect("LIST\r\n").send("+OK\r\n1 10\r\n2 20\r\n.\r\n").expect("UIDL\r\n").send("-ERR\r\n");
    p.expect("QUIT\r\n").send("+OK\r\n").close();
    p.start();
    Pop3Session s;
    ASSERT_TRUE(open_numbers_only(s, p));
    // The claimed count is cut to the limit, yet the table gets a row only for each of the two
    // LIST lines. Sizing it by the count would let the server choose how much memory is used.
    EXPECT_EQ(s.message_count, kPop3MaxMessages);
    EXPECT_EQ(s.table.size(), 2u);
    // The refused UIDL does not fail the listing; the entries just have no ids.
    EXPECT_TRUE(s.table[0].uid.empty());
    pop_quit(s);
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

TEST(Pop3Session, StlsAskedForButNotOfferedSendsNoPassword) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    p.send("+OK ready\r\n").expect("CAPA\r\n").send("+OK\r\nUIDL\r\nUSER\r\n.\r\n").wait_for_close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    s.account.security = "starttls";
    EXPECT_EQ(pop_connect(s), POP_NEGATIVE);
    EXPECT_EQ(s.error_id, 307);
    p.finish();
    // The transcript must end after CAPA. Even the user name stays unsent when encryption was
    // asked for and is not offered.
    EXPECT_EQ(p.transcript(), "CAPA\r\n");
    // An unknown security setting is refused rather than treated as "none". This session is given
    // no host or port of its own.
    Pop3Session odd;
    odd.account.security = "maybe";
    EXPECT_EQ(pop_connect(odd), POP_NEGATIVE);
}

TEST(Pop3Session, SilenceTimesOutAndACloseRequestEndsTheWait) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    login_script(p, "-ERR\r\n");
    p.expect("NOOP\r\n").expect("NOOP\r\n").wait_for_close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    ASSERT_EQ(pop_connect(s), POP_OK);
    // Shortened only after the login, so a slow start of the peer cannot cause the timeout that is
    // tested here.
    pop_set_timeouts_for_tests(s, 200, 3000);
    EXPECT_EQ(pop_command(s, "NOOP"), POP_TIMEOUT);
    // The window being closed: a message handled during the wait asks for the close.
    pop_set_timeouts_for_tests(s, 20000, 3000);
    // The window procedure runs inside the wait of pop_command, because the message posted below
    // is dispatched from there. Setting the flag must be enough to end that wait.
    const Hwnd w = create_window("CloseAsker", "", 0, 0, [&](Hwnd, unsigned m, WParam, LParam) {
        if (m == WM_USER) s.close_requested = true;
        return LResult{0};
    });
    post_message(w, WM_USER, 0, 0);
    const std::uint32_t start = get_tick_count();
    EXPECT_EQ(pop_command(s, "NOOP"), POP_GONE);
    // The time limit was set to 20000 just before, so ending below 5000 shows that the close
    // request ended the wait. The unsigned difference stays right if the tick counter wraps.
    EXPECT_LT(get_tick_count() - start, 5000u);
    destroy_window(w);
    pop_close(s);
    p.finish();
}

TEST(Pop3Session, LineBreaksInCredentialsSendNoSecondCommand) {
    mailtest::MailEnv env;
    ScriptedPeer p;
    p.send("+OK\r\n").expect("CAPA\r\n").send("-ERR\r\n").expect("USER bob\r\n").send("+OK\r\n");
    p.expect("PASS x\r\n").send("-ERR no\r\n").wait_for_close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    s.account.user = "bob\r\nDELE 1";
    // The length is given because the string contains a NUL, where a plain C string would end. The
    // password is cut at that NUL and the user name at its line break, so neither DELE reaches the
    // server.
    s.account.password = std::string("x\0\r\nDELE 2", 11);
    EXPECT_EQ(pop_connect(s), POP_NEGATIVE);
    p.finish();
    EXPECT_EQ(p.transcript(), "CAPA\r\nUSER bob\r\nPASS x\r\n");
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

TEST(Pop3Session, PasswordNeverLogged) {
    mailtest::MailEnv env("[console]\ndebug=on\n");
    test::LogCapture log;
    ScriptedPeer p;
    login_script(p, "-ERR\r\n");
    p.expect("QUIT\r\n").send("+OK\r\n").close();
    p.start();
    Pop3Session s;
    use_peer(s, p);
    ASSERT_EQ(pop_connect(s), POP_OK);
    pop_quit(s);
    p.finish();
    // Shows that commands really are logged in this run; without it the check for the password
    // would also pass on an empty log.
    EXPECT_TRUE(log.has("USER bob"));
    EXPECT_TRUE(log.has("PASS"));
    EXPECT_FALSE(log.mentions("secret"));
}

TEST(Pop3Session, DroppedInTheMiddleOfRetrLeavesNothingAndDeletesNothing) {
    mailtest::MailEnv env;
    test::TempDir copies;
    ScriptedPeer p;
    login_script(p, "+OK\r\nUIDL\r\n.\r\n");
    p.expect("STAT\r\n").send("+OK 1 300\r\n").expect("LIST\r\n").send("+OK\r\n1 300\r\n.\r\n");
    p.expect("UIDL\r\n").send("+OK\r\n1 only\r\n.\r\n");
    // The connection ends in the middle of a line and without the closing dot, so the message must
    // count as incomplete although the server first said +OK.
    p.expect("RETR 1\r\n").send("+OK\r\nSubject: cut\r\n\r\nfirst half of the bo").close();
    p.start();
    Pop3Session s;
    ASSERT_TRUE(open_numbers_only(s, p));
    // No callback is given, so the call would only make the local copy. After the failure neither
    // a file nor a file name in the entry may remain.
    EXPECT_NE(pop_retrieve(s, s.table[0], nullptr, copies.str()), POP_OK);
    EXPECT_EQ(s.table[0].state, MAIL_UNTOUCHED);
    EXPECT_TRUE(s.table[0].file.empty());
    EXPECT_TRUE(mailtest::folder_names(copies.str()).empty());
    p.finish();
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    plan.user_folder = copies.str();
    int deletes = 0;
    // An entry still marked untouched and without a local file must not be picked for deletion
    // when the server is cleaned up.
    mailbox_cleanup(s.table, plan, [&](MailEntry&) { return ++deletes, true; });
    EXPECT_EQ(deletes, 0);
}

TEST(Pop3Session, ReconnectionWithoutIdsRefusesStaleNumbers) {
    // The same server after the connection dropped: another client deleted message 1, so
    // the old number 2 now names the old message 3. No command may use the old numbers.
    mailtest::MailEnv env;
    ScriptedPeer before, after;
    login_script(before, "+OK\r\nTOP\r\n.\r\n");
    // This server offers no UIDL, so the client never asks for ids and the table knows its
    // messages by number alone.
    before.expect("STAT\r\n").send("+OK 3 30\r\n").expect("LIST\r\n").send("+OK\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n");
    before.close();
    login_script(after, "+OK\r\nTOP\r\n.\r\n");
    // After the new login the client tries UIDL once more, then LIST. Two messages instead of
    // three, and no ids to match them by, leave no way to tell which is which.
    after.expect("UIDL\r\n").send("-ERR unknown command\r\n").expect("LIST\r\n").send("+OK\r\n1 10\r\n2 10\r\n.\r\n");
    after.expect("QUIT\r\n").send("+OK\r\n").close();
    before.start();
    after.start();
    Pop3Session s;
    ASSERT_TRUE(open_numbers_only(s, before));
    ASSERT_EQ(s.table.size(), 3u);
    // Waits until the first peer is done, so the connection is already lost when the cleanup wants
    // to delete.
    before.finish();
    s.account.port = after.port();  // where the server is found again
    // Old number 2 is marked for deletion. On the new connection that number names the old message
    // 3, so a DELE 2 would remove the wrong one.
    s.table[1].state = MAIL_DELETED;
    CleanupPlan plan;
    plan.remote = true;
    // pop_delete finds the connection gone and logs in again, hence two logins. It then refuses
    // the old number, and the cleanup counts nothing as deleted.
    const CleanupResult r = mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return pop_delete(s, e); });
    EXPECT_EQ(r.deleted_on_server, 0);
    EXPECT_FALSE(s.numbers_valid);
    EXPECT_EQ(s.logins, 2);
    pop_quit(s);
    after.finish();
    EXPECT_TRUE(after.mismatches().empty()) << after.mismatches()[0];
    EXPECT_EQ(after.transcript().find("DELE"), std::string::npos);
}

}  // namespace
