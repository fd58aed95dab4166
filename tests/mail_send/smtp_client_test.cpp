// The SMTP client against a scripted server: the byte-exact dialogue (replayed with the
// server's output split at every byte), the replies real servers rarely give, the kept
// connection, refusals and failed connections.
#include "mail/send/smtp_client.h"

#include "comm/comm.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"
#include "tests/mail_send/smtp_peers.h"
#include "tests/mail_send/smtp_test_env.h"

#include <gtest/gtest.h>

#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using mailtest::ScriptedSmtp;
using mailtest::SmtpEnv;

namespace {

// Starts a send to ann and bob, which is why the scripts that get past the recipients answer two
// RCPT commands. It returns the start result only: 1 means the send is under way and its outcome
// must be awaited with env.wait_done(), 0 means it was turned down at once. With keep_open false a
// successful dialogue ends in QUIT.
int send_simple(const SmtpEnv& env, const std::string& body = "hello\n", bool keep_open = false) {
    return smtp_send(env.caller, "Ann <ann@example.org>, bob@example.org", "", "greetings", body, "", AttachMethod::Text,
                     true, keep_open);
}

// Counts over the whole slot table, not just this client's connections, so a slot left open by
// something else in the process would also show up here.
std::size_t open_slots() {
    std::size_t n = 0;
    for (int i = 0; i < NPORTS; ++i)
        if (ISSOCKET(i)) ++n;
    return n;
}

// Greeting, EHLO, MAIL and two RCPT accepted, DATA answered with 354.
void script_until_data(ScriptedSmtp& peer) {
    // The replies to EHLO, MAIL and both RCPT are fixed, while the commands themselves go
    // unchecked, so tests using this script check what follows. The caller has to append
    // expect_data() and a final reply, because the script stops right after the 354.
    peer.send("220 s\r\n").expect_any().send("250 s\r\n").expect_any().send("250 ok\r\n");
    peer.expect_any().send("250 ok\r\n").expect_any().send("250 ok\r\n").expect("DATA\r\n").send("354 go\r\n");
}

// The whole dialogue; final replies without text ("250"), 8BITMIME in a middle line.
void script_plain_session(ScriptedSmtp& peer) {
    // The dash in "250-" marks a reply that continues and the space in "250 HELP" ends it. The
    // client has to read up to that last line and still remember 8BITMIME from the middle one,
    // otherwise MAIL would lack BODY=8BITMIME and not match.
    peer.send("220 scripted ESMTP\r\n")
        .expect_any()
        .send("250-scripted\r\n250-8BITMIME\r\n250 HELP\r\n")
        .expect("MAIL From:<tester@example.org> BODY=8BITMIME\r\n")
        .send("250\r\n")
        .expect("RCPT To:<ann@example.org>\r\n")
        .send("250\r\n")
        .expect("RCPT To:<bob@example.org>\r\n")
        .send("251 will forward\r\n")
        .expect("DATA\r\n")
        .send("354 go ahead\r\n")
        .expect_data()
        .send("250\r\n")
        .expect("QUIT\r\n")
        .send("221\r\n")
        .wait_for_close();
}

// The -1 stands until a send has finished, so a run that never started cannot be mistaken for
// success, which is 0.
struct SessionRun {
    int result = -1;
    std::string transcript;
    std::vector<std::string> mismatches;
};

// A split_at of -1 leaves the server's output in one piece; a positive value is the byte offset at
// which it is divided. Each run gets its own peer and environment, so runs can be compared with
// one another.
SessionRun run_plain_session(long split_at, bool async = false) {
    ScriptedSmtp peer;
    script_plain_session(peer);
    peer.split_output_at(split_at);
    peer.start();
    SmtpEnv env(peer.port(), async ? "dispatch=async" : "");
    SessionRun r;
    // Leaves the transcript empty and result at -1, so callers must check result before they look
    // at the rest.
    if (send_simple(env) != 1) return r;
    r.result = env.wait_done();
    peer.finish();
    r.transcript = peer.transcript();
    r.mismatches = peer.mismatches();
    // Checked after the QUIT exchange and the close, when the client should hold no send, no slot
    // and no timer of its own. A leak in one run would otherwise disturb the many runs that
    // follow.
    EXPECT_FALSE(smtp_busy());
    EXPECT_EQ(open_slots(), 0u);
    EXPECT_EQ(active_timer_count(), 1u);  // the test's own poll timer
    return r;
}

// Date and Message-ID change with every run.
std::string without_varying_lines(const std::string& t) {
    // Stopping at the carriage return keeps the match within one line, and the line break goes
    // with it: "Date: x\r\nSubject: y\r\n" becomes "Subject: y\r\n". Without this, two correct
    // transcripts would differ.
    return std::regex_replace(t, std::regex("(Date|Message-ID): [^\r]*\r\n"), "");
}

TEST(SmtpClient, DialogueIsByteExactAtEverySplitOfTheServersOutput) {
    // The unsplit run is the reference for the split ones, so it is checked in full before the
    // loop starts.
    const SessionRun whole = run_plain_session(-1);
    ASSERT_EQ(whole.result, 0);
    // The message after << is evaluated only when the assertion fails, so mismatches[0] is not
    // touched while the vector is empty.
    ASSERT_TRUE(whole.mismatches.empty()) << whole.mismatches[0];
    EXPECT_TRUE(std::regex_search(whole.transcript, std::regex("^EHLO ([A-Za-z0-9-]+\\.[A-Za-z0-9.-]+|\\[[0-9.]+\\])\r\n")))
        << whole.transcript;
    // The body's "\n" must arrive as "\r\n", followed by the lone dot that ends DATA, with no
    // blank line between them.
    EXPECT_NE(whole.transcript.find("\r\nhello\r\n.\r\nQUIT\r\n"), std::string::npos);
    // This peer is never started; it is scripted only to learn how many bytes the server sends in
    // total.
    ScriptedSmtp sizing;
    script_plain_session(sizing);
    // Offsets run from 1 to size - 1 so that both pieces hold at least one byte. For 10 bytes of
    // output that gives 9 sessions, including splits inside a reply code and between "\r" and
    // "\n".
    for (long at = 1; at < sizing.output_size(); ++at) {
        const SessionRun split = run_plain_session(at);
        ASSERT_EQ(split.result, 0) << "split at " << at;
        ASSERT_TRUE(split.mismatches.empty()) << "split at " << at << ": " << split.mismatches[0];
        ASSERT_EQ(without_varying_lines(split.transcript), without_varying_lines(whole.transcript)) << "split at " << at;
    }
}

// Only the dispatch setting differs between the two runs, so a difference in the transcripts comes
// from how socket events are delivered.
TEST(SmtpClient, AsyncDispatchGivesTheSameDialogue) {
    const SessionRun sync = run_plain_session(-1);
    const SessionRun async = run_plain_session(-1, true);
    ASSERT_EQ(async.result, 0);
    ASSERT_TRUE(async.mismatches.empty()) << async.mismatches[0];
    EXPECT_EQ(without_varying_lines(async.transcript), without_varying_lines(sync.transcript));
}

TEST(SmtpClient, RefusedEhloFallsBackToHeloAndSendsEightBitTextQuoted) {
    // The 500 answers EHLO, and the second expect_any() takes the HELO that follows. A HELO reply
    // announces no extensions, so MAIL must come without BODY=8BITMIME.
    ScriptedSmtp peer;
    peer.send("220 old server\r\n")
        .expect_any()
        .send("500 what?\r\n")
        .expect_any()
        .send("250 hi\r\n")
        .expect("MAIL From:<tester@example.org>\r\n")
        .send("250 ok\r\n")
        .expect("RCPT To:<ann@example.org>\r\n")
        .send("250 ok\r\n")
        .expect("RCPT To:<bob@example.org>\r\n")
        .send("250 ok\r\n")
        .expect("DATA\r\n")
        .send("354 go\r\n")
        .expect_data()
        .send("250 ok\r\n")
        .expect("QUIT\r\n")
        .send("221 bye\r\n")
        .wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    // The lone dot in the second line would end the message early if it were sent as it stands.
    ASSERT_EQ(send_simple(env, "Caf\xC3\xA9 \xC3\xBC\n.\n"), 1);
    EXPECT_EQ(env.wait_done(), 0);
    peer.finish();
    ASSERT_TRUE(peer.mismatches().empty()) << peer.mismatches()[0];
    const std::string t = peer.transcript();
    EXPECT_EQ(t.substr(0, 5), "EHLO ");
    EXPECT_NE(t.find("\r\nHELO "), std::string::npos);
    EXPECT_NE(t.find("Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
    // The bytes C3 A9 become =C3=A9, and the body's "." is doubled to ".." so that only the last
    // single dot ends DATA.
    EXPECT_NE(t.find("\r\n\r\nCaf=C3=A9 =C3=BC\r\n..\r\n.\r\n"), std::string::npos) << t;
    // The cast matters where char is signed: byte C3 would be negative there and pass the "< 128"
    // test.
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }));
}

TEST(SmtpClient, KeptConnectionStartsTheNextMessageWithMail) {
    ScriptedSmtp peer;
    // Greeting and EHLO are scripted once, outside the loop. A second message that opened a new
    // connection or repeated EHLO would not match the script.
    peer.send("220 s\r\n").expect_any().send("250 s\r\n");
    for (int i = 0; i < 2; ++i)
        peer.expect("MAIL From:<tester@example.org>\r\n")
            .send("250 ok\r\n")
            .expect("RCPT To:<ann@example.org>\r\n")
            .send("250 ok\r\n")
            .expect("RCPT To:<bob@example.org>\r\n")
            .send("250 ok\r\n")
            .expect("DATA\r\n")
            .send("354 go\r\n")
            .expect_data()
            .send("250 ok\r\n");
    peer.wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    ASSERT_EQ(send_simple(env, "one\n", true), 1);
    // The first result has to be in before the second send, since the client takes one message at
    // a time.
    ASSERT_EQ(env.wait_done(1), 0);
    ASSERT_EQ(send_simple(env, "two\n", true), 1);
    ASSERT_EQ(env.wait_done(2), 0);
    // The second message was also sent with keep_open, so the connection stays up until this call.
    // The script's wait_for_close() depends on it, hence its place before finish().
    smtp_close_kept();
    peer.finish();
    ASSERT_TRUE(peer.mismatches().empty()) << peer.mismatches()[0];
    EXPECT_EQ(open_slots(), 0u);
}

TEST(SmtpClient, KeptConnectionClosedByTheServerIsOpenedAgain) {
    ScriptedSmtp peer;
    script_until_data(peer);
    // The server hangs up after the first message, and the second script starts with a new
    // greeting, so the client has to go through EHLO again on a fresh connection.
    peer.expect_data().send("250 ok\r\n").close().next_connection();
    script_until_data(peer);
    peer.expect_data().send("250 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    ASSERT_EQ(send_simple(env, "one\n", true), 1);
    ASSERT_EQ(env.wait_done(1), 0);
    // Events must be pumped until the client has seen the close. Sending sooner could still find
    // the old connection marked as usable.
    ASSERT_TRUE(test::pump_until([] { return !smtp_connected(); }));
    EXPECT_EQ(env.results.size(), 1u);  // an idle connection's end is no failure of a send
    ASSERT_EQ(send_simple(env, "two\n", false), 1);
    EXPECT_EQ(env.wait_done(2), 0);
    peer.finish();
    ASSERT_TRUE(peer.mismatches().empty()) << peer.mismatches()[0];
    EXPECT_EQ(open_slots(), 0u);
}

TEST(SmtpClient, RefusedRecipientFailsTheSendAndClosesTheConnection) {
    ScriptedSmtp peer;
    // Nothing is scripted for bob: after ann is refused the client must give up the whole message
    // instead of delivering to the remaining recipient.
    peer.send("220 s\r\n")
        .expect_any()
        .send("250 s\r\n")
        .expect_any()
        .send("250 ok\r\n")
        .expect("RCPT To:<ann@example.org>\r\n")
        .send("550 no such user\r\n")
        .wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    ASSERT_EQ(send_simple(env), 1);
    // A wait_done() result of 1 is a failed send and 0 a successful one, the reverse of what
    // smtp_send() itself returns.
    EXPECT_EQ(env.wait_done(), 1);
    peer.finish();
    EXPECT_TRUE(env.saw_status("SMTP Error!"));
    EXPECT_FALSE(smtp_busy());
    EXPECT_EQ(open_slots(), 0u);
}

TEST(SmtpClient, FinalReplyRefusedReportsTheCode) {
    ScriptedSmtp peer;
    script_until_data(peer);
    // The refusal comes after the whole message was transferred. The dialogue is still in order at
    // that point, so the client is expected to leave with QUIT.
    peer.expect_data().send("552 too big\r\n").expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    ASSERT_EQ(send_simple(env), 1);
    EXPECT_EQ(env.wait_done(), 1);
    peer.finish();
    EXPECT_TRUE(env.saw_status("SMTP error '552'"));
}

TEST(SmtpClient, BadGreetingSilenceAndRefusedConnectionsFail) {
    {
        ScriptedSmtp peer;
        peer.send("554 go away\r\n").wait_for_close();
        peer.start();
        SmtpEnv env(peer.port());
        ASSERT_EQ(send_simple(env), 1);
        EXPECT_EQ(env.wait_done(), 1);
        peer.finish();
    }
    {
        ScriptedSmtp peer;  // greets, then says nothing to EHLO
        peer.send("220 s\r\n").expect_any().wait_for_close();
        peer.start();
        SmtpEnv env(peer.port());
        // Short timeouts let the silent server be given up on quickly. They are set after the
        // environment exists and before the send that has to use them.
        smtp_set_timeouts_for_tests(0, 200, 200);
        ASSERT_EQ(send_simple(env), 1);
        EXPECT_EQ(env.wait_done(), 1);
        peer.finish();
    }
    {
        SmtpEnv env(ftptest::free_tcp_port());  // nothing listens there
        // Even with nobody listening the send starts with 1; the refused connection is reported
        // later through wait_done().
        ASSERT_EQ(send_simple(env), 1);
        EXPECT_EQ(env.wait_done(), 1);
        EXPECT_TRUE(env.saw_status("SMTP Connect Failure"));
        EXPECT_FALSE(smtp_busy());
        EXPECT_EQ(open_slots(), 0u);
    }
}

TEST(SmtpClient, HeldClassicLocalPortFallsBackToAnyPort) {
    ScriptedSmtp peer;
    script_until_data(peer);
    peer.expect_data().send("250 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    // Another connection to the same server from the port the client takes next.
    const int next = smtp_last_local_port() + 1 > 720 ? 700 : smtp_last_local_port() + 1;
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port computed above moves up by one and wraps after 720: a last port of 719 gives 720,
    // and 720 gives 700.
    sockaddr_in local = test::loopback(next);
    // Binding a port below 1024 often needs privileges. When it fails, the test still checks an
    // ordinary send and skips only the log check at the end.
    const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    sockaddr_in server = test::loopback(peer.port());
    // A TCP connection is identified by both addresses and both ports. With this one in place the
    // client cannot make another from the same local port to the same server.
    if (held) ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // The holder's connection reaches the server first, so it has to be set aside, or the script
    // would be played to it and not to the client.
    if (held) peer.hold_first_connection();
    peer.start();
    SmtpEnv env(peer.port());
    ASSERT_EQ(send_simple(env), 1);
    EXPECT_EQ(env.wait_done(), 0);
    ::close(holder);
    peer.finish();
    ASSERT_TRUE(peer.mismatches().empty()) << peer.mismatches()[0];
    if (held) EXPECT_TRUE(env.logged("unavailable; using any port"));
}

TEST(SmtpClient, UnknownSecurityIsNeverTakenForPlainText) {
    ScriptedSmtp peer;  // must see no connection at all
    SmtpEnv env(peer.port(), "");
    write_setting("pop", "smtp_security", "ssl");
    // Answers any box with IDOK, so the test shows that even an agreeing user does not get the
    // message sent in plain text.
    test::BoxScript script([](const BoxRecord&) { return IDOK; });
    EXPECT_EQ(send_simple(env), 0);
    EXPECT_EQ(open_slots(), 0u);
    EXPECT_TRUE(env.logged("unknown smtp_security"));
}

TEST(SmtpClient, StartTlsNotOfferedSendsNothing) {
    ScriptedSmtp peer;
    // The server offers AUTH but not STARTTLS, which tempts a client to log in over the
    // unencrypted connection.
    peer.send("220 s\r\n").expect_any().send("250-s\r\n250 AUTH PLAIN\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port(), "");
    write_setting("pop", "smtp_security", "starttls");
    write_setting("pop", "smtp_port", std::to_string(peer.port()));
    ASSERT_EQ(send_simple(env), 1);
    EXPECT_EQ(env.wait_done(), 1);
    peer.finish();
    // Neither the message nor the login may have started; the send must fail right after the EHLO
    // reply.
    EXPECT_EQ(peer.transcript().find("MAIL"), std::string::npos) << peer.transcript();
    EXPECT_EQ(peer.transcript().find("AUTH"), std::string::npos) << peer.transcript();
    EXPECT_EQ(open_slots(), 0u);
}

TEST(SmtpClient, OneSendAtATimeAndARecipientIsNeeded) {
    ScriptedSmtp peer;
    script_until_data(peer);
    peer.expect_data().send("250 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    std::vector<std::string> boxes;
    // Box texts are recorded in order, so the checks below can tell the missing recipient from the
    // busy client.
    test::BoxScript script([&](const BoxRecord& box) {
        boxes.push_back(box.text);
        return 0;
    });
    // " , " is not an empty string but holds no address once separators and blanks are gone, so it
    // must be refused before a connection is made.
    EXPECT_EQ(smtp_send(env.caller, " , ", "", "s", std::string("b"), "", AttachMethod::Text, true, false), 0);
    ASSERT_EQ(send_simple(env), 1);
    // No events are pumped between the two calls, so the first send is still running here. Its
    // success below shows that the refused one did not disturb it.
    EXPECT_EQ(send_simple(env), 0);
    EXPECT_EQ(env.wait_done(), 0);
    peer.finish();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], "No recipient specified for mail message!");
    EXPECT_EQ(boxes[1].rfind("SMTP is presently sending a message for another client!", 0), 0u);
}

}  // namespace

namespace {

// A POP3 connection for XTND XMIT: commands written on the slot, one reply line read back.
struct Pop3Line {
    int slot = -1;
    Pop3Channel channel() {
        Pop3Channel c;
        c.slot = slot;
        // Adds the line ending and turns the write's result into the channel's convention: 0 for a
        // failed write, 1 otherwise.
        c.send = [this](const std::string& command) {
            const std::string line = command + "\r\n";
            return comm_write_blk(slot, line.data(), static_cast<int>(line.size())) < 0 ? 0 : 1;
        };
        // Yields 0 for a line starting with "+" and -1 for anything else, including an empty line
        // when nothing arrived.
        c.reply = [this] {
            std::string line;
            char ch;
            test::pump_until([&] {
                // Reads single bytes so that nothing beyond the newline is consumed. When no byte
                // is ready the lambda returns false, and line keeps what it has until the next
                // round of pumping.
                while (comm_read(slot, &ch, 1) == 1) {
                    line.push_back(ch);
                    if (ch == '\n') return true;
                }
                return false;
            });
            return line.rfind("+", 0) == 0 ? 0 : -1;
        };
        return c;
    }
};

OutgoingMessage utf8_message() {
    OutgoingMessage m;
    m.from = "Tester <tester@example.org>";
    m.to = "ann@example.org";
    m.subject = "menu";
    m.body = std::string("Caf\xC3\xA9\n");
    return m;
}

TEST(XtndXmit, MessageGoesThroughThePop3ConnectionInSevenBits) {
    ScriptedSmtp peer;
    peer.expect("XTND XMIT\r\n").send("+OK send it\r\n").expect_data().send("+OK sent\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    Pop3Line pop;
    // A slot number comes back before the connection is up, so the test pumps until the slot is
    // connected; writing the command sooner would be too early.
    pop.slot = comm_open(env.caller, "127.0.0.1", peer.port(), 0);
    ASSERT_GE(pop.slot, 0);
    ASSERT_TRUE(test::pump_until([&] { return SGETSOCKETSTATUS(pop.slot) == SLOT_CONNECTED; }));
    EXPECT_EQ(xtnd_xmit_send(env.caller, pop.channel(), utf8_message()), XmitResult::Sent);
    // The script ends in wait_for_close() and the client leaves the POP3 connection open, so the
    // test must close it before finish().
    comm_close(pop.slot);
    peer.finish();
    ASSERT_TRUE(peer.mismatches().empty()) << peer.mismatches()[0];
    const std::string t = peer.transcript();
    EXPECT_NE(t.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\r\n\r\nCaf=C3=A9\r\n.\r\n"), std::string::npos) << t;
    // Status texts are delivered through the message queue, so it has to be emptied before the
    // list is complete.
    test::drain_queue();
    EXPECT_EQ(env.statuses, (std::vector<std::string>{"Sending...", "Sent OK"}));
}

TEST(XtndXmit, RefusedCommandLetsTheCallerOfferSmtp) {
    ScriptedSmtp peer;
    peer.expect("XTND XMIT\r\n").send("-ERR Unknown command: XTND\r\n").wait_for_close();
    peer.start();
    SmtpEnv env(peer.port());
    Pop3Line pop;
    pop.slot = comm_open(env.caller, "127.0.0.1", peer.port(), 0);
    ASSERT_TRUE(test::pump_until([&] { return SGETSOCKETSTATUS(pop.slot) == SLOT_CONNECTED; }));
    EXPECT_EQ(xtnd_xmit_send(env.caller, pop.channel(), utf8_message()), XmitResult::Refused);
    comm_close(pop.slot);
    peer.finish();
    // After "-ERR" no part of the message may follow, since the server would read its lines as
    // POP3 commands.
    EXPECT_EQ(peer.transcript(), "XTND XMIT\r\n");
}

}  // namespace
