// The FTP session engine against a scripted server: the exact bytes both ways, a session
// replayed with the server's output split at every byte, and the edge cases of the reply
// reader, the transfer state machine, take files and the close protocol.
#include "comm/comm.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_view_hooks.h"
#include "platform/msgbox.h"
#include "socktbl/socktbl.h"
#include "tests/ftp/ftp_test_support.h"
#include "tests/ftp/scripted_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

namespace {

using ftptest::FtpEnv;
using ftptest::Script;
using ftptest::ScriptedPeer;

// The data port is whatever free port the client found: PORT lines compare as "PORT *".
const std::string kPort = "PORT *\r\n";
// Only PORT lines naming the loopback address are reduced to kPort. A PORT with another address,
// or with a malformed number list, stays as sent and fails the comparison, so the tests still
// notice a wrong address while the free port may vary.
std::string ports_hidden(const std::string& transcript) {
    return std::regex_replace(transcript, std::regex("PORT 127,0,0,1,[0-9]+,[0-9]+\r\n"), kPort);
}

// Each text starts a line of the screen, in this order (other lines may come between).
bool in_order(const std::string& screen, const std::vector<std::string>& starts) {
    // at stands at the start of a line. A matching line is used up, so two equal texts need two
    // lines, and texts out of order fail because the search does not go back. After a last line
    // without a line end, at lies one past the size, which ends the search.
    std::size_t at = 0;
    for (const std::string& start : starts) {
        for (;;) {
            // at equal to the size is still allowed: compare accepts it, and an empty text matches
            // there.
            if (at > screen.size()) return false;
            std::size_t end = screen.find('\n', at);
            if (end == std::string::npos) end = screen.size();
            const bool match = screen.compare(at, start.size(), start) == 0;
            at = end + 1;
            if (match) break;
        }
    }
    return true;
}

// Counts the slots of the socket table still in use; the tests expect none once the session is
// gone.
std::size_t open_slots() {
    std::size_t n = 0;
    for (int slot = 0; slot < NPORTS; ++slot) n += ISSOCKET(slot) ? 1 : 0;
    return n;
}

// The greeting has two lines, so each login through server() also shows that the reader waits for
// 220 with a blank.
std::string login_script() {
    return "220-Welcome\r\n220 ready\r\n";
}

// A test with a scripted server: the peer's script is written by the test, then connect()
// opens the window, connects and logs in as bob/secret at the prompts.
class FtpEngineTest : public ::testing::Test {
protected:
    // Counted before the environment exists, so that TearDown can tell what the session left open
    // from what the test program had open already.
    void SetUp() override {
        descriptors = open_descriptors();
        env.emplace(extra_ini());
    }
    // The client side ends first, then the peer is finished and destroyed. Both hold sockets in
    // this one process, so the counts are right only after that.
    void TearDown() override {
        env.reset();
        if (peer) peer->finish();
        peer.reset();
        EXPECT_EQ(open_slots(), 0u);
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_window_count(), 0u);
        // No socket or file of the session is left open.
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    // The iterator's own descriptor on /proc/self/fd is in the count as well. It is there both
    // times, so the comparison holds.
    static std::size_t open_descriptors() {
        std::error_code ec;
        const auto entries = std::filesystem::directory_iterator("/proc/self/fd", ec);
        return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
    }
    std::size_t descriptors = 0;
    // Read from SetUp and not from a constructor, so a subclass's override is the one called. The
    // lines are added to the [ftp] settings; an override may open another section with its own
    // header, as FtpDebugTest does.
    virtual std::string extra_ini() { return ""; }

    // Starts a new script with the login in it and returns the peer for more steps. An earlier
    // peer is destroyed by emplace. Nothing is served until connect() calls start(), so the whole
    // script has to be written before that.
    ScriptedPeer& server() {
        peer.emplace();
        peer->send(login_script())
            .expect("USER bob\r\n").send("331 Password required\r\n")
            .expect("PASS secret\r\n").send("230 Logged in\r\n");
        return *peer;
    }
    // The prompt answers are set before open runs, because the login asks for them from the
    // message loop after the command has been given. A failed ASSERT here leaves only this helper:
    // the test that called it goes on.
    void connect() {
        window = env->open_window();
        ASSERT_NE(window, 0u);
        script.at_prompt("Username: ", "bob");
        script.at_prompt("Password: ", "secret");
        ftptest::set_script(&script);
        peer->start();
        ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(peer->port())));
        ASSERT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
        ASSERT_TRUE(ftp_is_connected());
    }
    // Ends the session with "close" (QUIT) and checks what the client sent.
    void close_and_check(const std::string& expected_after_login) {
        // expected_after_login holds the commands between PASS and QUIT, with each PORT line
        // written as kPort. The transcript is read after finish(), when QUIT has arrived. The
        // match is of the whole text, so a command too many fails as well as a missing one.
        test::drain_queue();
        EXPECT_EQ(ftp_execute("close"), 1);
        peer->finish();
        for (const std::string& m : peer->mismatches()) ADD_FAILURE() << m;
        EXPECT_EQ(ports_hidden(peer->transcript()), "USER bob\r\nPASS secret\r\n" + expected_after_login + "QUIT\r\n");
    }

    std::optional<FtpEnv> env;
    std::optional<ScriptedPeer> peer;
    Script script;
    Hwnd window = 0;
};

// ---- whole sessions ----

struct SessionResult {
    std::string transcript;
    std::string screen;
    std::string received_locally;
    std::string sent_to_server;
    std::vector<std::string> mismatches;
};

// Greeting, login with a multi-line 230, pwd falling back to PWD, an ASCII get and put, and
// the QUIT of the window's close.
SessionResult run_scripted_session() {
    FtpEnv env;
    // The upload has a bare LF, a CR LF and a closing Ctrl-Z, so one file shows all the
    // conversions of an ASCII send. It goes out as 13 bytes: one, two and end with two CR LF
    // pairs. The 16 bytes received are two lines of 8.
    test::write_file(env.work_dir + "/up.txt", "one\ntwo\r\nend\x1a");
    ScriptedPeer peer;
    peer.send("220-Welcome to the test\r\n220 ready\r\n")
        .expect("USER bob\r\n").send("331 Password required\r\n")
        .expect("PASS secret\r\n").send("230-Line one\r\n230-Line two\r\n230 Logged in\r\n")
        .expect("XPWD\r\n").send("500 XPWD not understood\r\n")
        .expect("PWD\r\n").send("257 \"/home/bob\" is current\r\n")
        .expect("TYPE A\r\n").send("200 Type set to A\r\n")
        .expect_port().send("200 PORT ok\r\n")
        .expect("RETR readme.txt\r\n").send("150 Opening ASCII connection\r\n")
        .send_data("line 1\r\nline 2\r\n").send("226 Transfer complete\r\n")
        .expect_port().send("200 PORT ok\r\n")
        .expect("STOR up.txt\r\n").send("150 Ok to send data\r\n")
        .receive_data().send("226 File received\r\n")
        .expect("QUIT\r\n").send("221 Goodbye\r\n").wait_for_close();
    Script script;
    const Hwnd w = env.open_window();
    script.at_prompt("Username: ", "bob");
    script.at_prompt("Password: ", "secret");
    ftptest::set_script(&script);
    peer.start();
    EXPECT_TRUE(ftptest::run(w, "open 127.0.0.1 " + std::to_string(peer.port())));
    EXPECT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(ftptest::run(w, "pwd"));
    EXPECT_TRUE(ftptest::run(w, "get readme.txt"));
    EXPECT_TRUE(ftptest::run(w, "put up.txt"));
    // Closing the window, not the close command, is what sends QUIT here.
    env.close_window();
    peer.finish();
    SessionResult r;
    r.transcript = peer.transcript();
    r.mismatches = peer.mismatches();
    r.screen = ftptest::screen_all();
    r.received_locally = test::read_file(env.save_dir + "/readme.txt");
    r.sent_to_server = peer.received();
    return r;
}

TEST(FtpEngine, SessionTranscriptIsExactBothWays) {
    const SessionResult r = run_scripted_session();
    for (const std::string& m : r.mismatches) ADD_FAILURE() << m;
    // TYPE A goes out once: the second transfer finds the server's type already set and sends just
    // its PORT.
    EXPECT_EQ(ports_hidden(r.transcript), "USER bob\r\nPASS secret\r\nXPWD\r\nPWD\r\nTYPE A\r\n" + kPort +
                                "RETR readme.txt\r\n" + kPort + "STOR up.txt\r\nQUIT\r\n");
    // ASCII: received CR LF is stored as LF; on a send LF becomes CR LF, CR and Ctrl-Z are dropped.
    EXPECT_EQ(r.received_locally, "line 1\nline 2\n");
    EXPECT_EQ(r.sent_to_server, "one\r\ntwo\r\nend");
    EXPECT_TRUE(in_order(r.screen, {"> open 127.0.0.1 ", "220-Welcome to the test", "220 ready",
                                    "331 Password required", "230-Line one", "230-Line two", "230 Logged in",
                                    "> pwd", "500 XPWD not understood", "257 \"/home/bob\" is current",
                                    "> get readme.txt", "200 Type set to A", "200 PORT ok",
                                    "150 Opening ASCII connection", "226 Transfer complete",
                                    "remote file: readme.txt  local file: ", "Transferred 16 bytes in ",
                                    "> put up.txt", "150 Ok to send data", "226 File received",
                                    "remote file: up.txt  local file: up.txt", "Transferred 13 bytes in ",
                                    "221 Goodbye"}))
        << r.screen;
    EXPECT_TRUE(std::regex_search(r.screen, std::regex(R"(Transferred 16 bytes in \d+\.\d\d second\(s\) \(\d+\.\d\d\d Kbytes/sec\))")));
}

struct ShortSession {
    std::string transcript;
    std::string screen;
    std::vector<std::string> mismatches;
};

// A listing, a refused RETR and close: short enough to replay at every split.
ShortSession run_short_session(long split_at) {
    FtpEnv env;
    ScriptedPeer peer;
    peer.send("220-Hello\r\n220 ready\r\n")
        .expect("USER bob\r\n").send("331 Need password\r\n")
        .expect("PASS secret\r\n").send("230-Long\r\n  text\r\n230 in\r\n")
        .expect_any().send("200 ok\r\n")
        .expect("NLST\r\n").send("150 Here\r\n").send_data("a.txt\r\nb.txt\r\n").send("226 Done\r\n")
        .expect("TYPE A\r\n").send("200 A\r\n")
        .expect_any().send("200 ok\r\n")
        .expect("RETR nope\r\n").send("550 No such file\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    // Has to be set before the peer starts sending; -1 is the caller's value for no split at all.
    peer.split_control_output_at(split_at);
    Script script;
    const Hwnd w = env.open_window();
    script.at_prompt("Username: ", "bob");
    script.at_prompt("Password: ", "secret");
    ftptest::set_script(&script);
    peer.start();
    EXPECT_TRUE(ftptest::run(w, "open 127.0.0.1 " + std::to_string(peer.port())));
    EXPECT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(ftptest::run(w, "ls"));
    EXPECT_TRUE(ftptest::run(w, "get nope"));
    EXPECT_TRUE(ftptest::run(w, "close"));
    peer.finish();
    ShortSession r;
    // The data ports differ from run to run.
    r.transcript = std::regex_replace(peer.transcript(), std::regex("PORT [0-9,]+"), "PORT x");
    r.mismatches = peer.mismatches();
    std::string screen = ftptest::screen_all();
    // Only the statistics line depends on the clock, and the first line on the port.
    screen = std::regex_replace(screen, std::regex(" in [0-9.]+ second\\(s\\) \\([0-9.]+ Kbytes/sec\\)"), "");
    screen = std::regex_replace(screen, std::regex("^> open .*\n"), "");
    r.screen = screen;
    env.close_window();
    return r;
}

TEST(FtpEngine, ReplayWithServerOutputSplitAtEveryByte) {
    const ShortSession whole = run_short_session(-1);
    for (const std::string& m : whole.mismatches) ADD_FAILURE() << m;
    EXPECT_TRUE(in_order(whole.screen, {"220-Hello", "230-Long", "  text", "230 in", "> ls", "150 Here", "a.txt",
                                        "b.txt", "226 Done", "Transferred 14 bytes", "> get nope", "550 No such file",
                                        "> close", "221 bye"}))
        << whole.screen;
    // The server's control output of run_short_session, 137 bytes; the two must be changed
    // together. The listing's 14 data bytes are not part of it, as they go over the data
    // connection.
    const long total = std::string("220-Hello\r\n220 ready\r\n331 Need password\r\n230-Long\r\n  text\r\n230 in\r\n"
                                   "200 ok\r\n150 Here\r\n226 Done\r\n200 A\r\n200 ok\r\n550 No such file\r\n221 bye\r\n")
                           .size();
    // Splits at 0 and at the full length would divide nothing, which leaves 136 replays. A split
    // at 10, for one, falls between the CR and the LF of the first greeting line. Transcript and
    // screen must still match those of the unsplit run.
    for (long at = 1; at < total; ++at) {
        const ShortSession split = run_short_session(at);
        ASSERT_EQ(split.transcript, whole.transcript) << "split at " << at;
        ASSERT_EQ(split.screen, whole.screen) << "split at " << at;
        ASSERT_TRUE(split.mismatches.empty()) << "split at " << at;
    }
}

}  // namespace

namespace {

// ---- replies ----

class FtpQuietTest : public FtpEngineTest {
    // With verbose off, replies that report success are not shown, while errors are.
    std::string extra_ini() override { return "verbose=off\n"; }
};

// The three 257 lines form one reply, so pwd must not return before the last, or TYPE would be
// answered by the leftovers. A refused RETR closes the data listener and leaves no empty local
// file.
TEST_F(FtpQuietTest, MultiLineReplyEndsAtItsLastLineAndRefusedRetrDropsTheTransfer) {
    server();
    peer->expect("XPWD\r\n").send("257-first\r\n257-second\r\n257 \"/\" done\r\n")
        .expect("TYPE A\r\n").send("200 A\r\n")
        .expect_port().send("200 ok\r\n")
        .expect("RETR missing.txt\r\n").send("550 No such file\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    EXPECT_TRUE(ftptest::run(window, "pwd"));
    EXPECT_EQ(ftp_execute("get missing.txt"), 0);
    EXPECT_EQ(ftp_session().data, -1);
    EXPECT_FALSE(std::filesystem::exists(env->save_dir + "/missing.txt"));
    const std::string screen = ftptest::screen_all();
    EXPECT_EQ(screen.find("257"), std::string::npos) << screen;
    EXPECT_NE(screen.find("550 No such file"), std::string::npos) << screen;
    close_and_check("XPWD\r\nTYPE A\r\n" + kPort + "RETR missing.txt\r\n");
}

// Inside a multi-line reply only a line with the reply's own code and a blank ends it: not
// text with a blank in the fourth column, not another code, not the code with '-'.
TEST_F(FtpEngineTest, MultiLineReplyEndsOnlyAtItsOwnCodeAndABlank) {
    // The login is written out here because its 230 reply needs a middle line with a blank in the
    // fourth column, which the common script does not have.
    peer.emplace();
    peer->send("220 ready\r\n")
        .expect("USER bob\r\n").send("331 Password required\r\n")
        .expect("PASS secret\r\n").send("230-Welcome\r\nThe rules are simple\r\n230 Logged in\r\n")
        .expect("STAT\r\n").send("211-Status\r\n200 not ours\r\n 211 indented\r\n211-still going\r\n211 End\r\n")
        .expect("XPWD\r\n").send("257 \"/\"\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    EXPECT_TRUE(ftptest::screen_has("230-Welcome\nThe rules are simple\n230 Logged in"));
    EXPECT_EQ(ftp_execute("quote STAT"), 1);
    EXPECT_EQ(ftp_session().reply_code, 211);
    EXPECT_TRUE(ftptest::screen_has("211-Status\n200 not ours\n 211 indented\n211-still going\n211 End"));
    // If STAT had ended at one of the inner lines, the rest of its reply would be taken for the
    // answer to this command, and reply_code would not be 257.
    EXPECT_EQ(ftp_execute("pwd"), 1);
    EXPECT_EQ(ftp_session().reply_code, 257);
    close_and_check("STAT\r\nXPWD\r\n");
}

TEST_F(FtpEngineTest, BadRepliesAreShownOrIgnoredAndTheSessionStaysUsable) {
    server();
    const std::string long_text(200, 'y');
    // The two lines without a code differ in their fourth character. In garbage it is a letter, so
    // the line is shown and the reader waits for the 200. In abc def it is a blank, so the line
    // ends the reply, and the command fails for want of a code.
    peer->expect("NOOP\r\n").send("garbage without a code\r\n200 fine\r\n")
        .expect("NOOP\r\n").send("250 " + long_text + "\r\n")
        .expect("NOOP\r\n").send("abc def\r\n")
        .expect("NOOP\r\n").send("099 low\r\n")
        .expect("XPWD\r\n").send("257 \"/\"\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    EXPECT_EQ(ftp_execute("quote NOOP"), 1);
    EXPECT_TRUE(ftptest::screen_has("garbage without a code"));
    EXPECT_EQ(ftp_execute("quote NOOP"), 1);
    // 132 characters are kept of the over-long line: 80 on one row, 52 on the next.
    const std::string kept = ("250 " + long_text).substr(0, 132);
    EXPECT_TRUE(ftptest::screen_has(kept.substr(0, 80) + "\n" + kept.substr(80)));
    EXPECT_FALSE(ftptest::screen_has(kept + "y"));
    EXPECT_EQ(ftp_execute("quote NOOP"), 0);  // no code in a final line
    EXPECT_EQ(ftp_execute("quote NOOP"), 0);  // a code below 100 is an error
    EXPECT_TRUE(ftptest::screen_has("099 low"));
    // Neither failure may cost the connection: the next command gets its own reply.
    EXPECT_EQ(ftp_execute("pwd"), 1);
    close_and_check("NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\nXPWD\r\n");
}

TEST_F(FtpEngineTest, ServerClosingMidReplyLosesTheConnectionAndANewOneWorks) {
    server();
    // The 250 reply never gets its last line, so the command can end only through the closed
    // connection.
    peer->expect("NOOP\r\n").send("250-part of a reply\r\n").close();
    connect();
    EXPECT_EQ(ftp_execute("quote NOOP"), 0);
    EXPECT_TRUE(ftptest::screen_has("Connection lost."));
    EXPECT_FALSE(ftp_is_connected());
    EXPECT_EQ(ftp_session().control, -1);
    EXPECT_EQ(get_window_text(window), "FTP");
    peer->finish();
    // server() builds a new peer with the login at its start, and the used-up script has to be
    // replaced before connect() adds the prompt answers again.
    server().expect("QUIT\r\n").send("221 bye\r\n");
    script = Script{};
    connect();
    close_and_check("");
}

TEST_F(FtpEngineTest, ServerClosingWhileIdleShowsConnectionLost) {
    server().hold().close();  // not before the login has been seen through
    connect();
    peer->release();
    // No command is running now, so the loss has to be noticed by the message loop alone.
    ASSERT_TRUE(test::pump_until([] { return !ftp_is_connected(); }));
    EXPECT_TRUE(ftptest::wait_idle());
    EXPECT_TRUE(ftptest::screen_has("Connection lost."));
    EXPECT_EQ(ftp_session().control, -1);
}

TEST_F(FtpEngineTest, RefusedConnectionIsReported) {
    window = env->open_window();
    test::TempDir unused;
    ScriptedPeer closed_peer;  // its port refuses once the peer is gone
    const int port = closed_peer.port();
    // Ending the peer by hand frees its port number for the refused call. The object is built anew
    // in place, because the end of the scope destroys it once more.
    closed_peer.~ScriptedPeer();
    new (&closed_peer) ScriptedPeer();
    ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(port)));
    ASSERT_TRUE(test::pump_until([] { return ftptest::screen_has("Unable to connect to 127.0.0.1"); }));
    EXPECT_EQ(ftp_session().control, -1);
    EXPECT_FALSE(timer_running(window, FTP_CONNECT_TIMER));
}

// ---- data ports ----

TEST_F(FtpEngineTest, SendportOffSendsNoPortAndUsesPort20) {
    // Port 20 itself is shared with the FTP servers of other tests here, so the listener on
    // it is not opened; that no PORT goes out is what the transcript shows.
    server().expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "sendport off"));
    EXPECT_TRUE(ftptest::screen_has("Use of PORT cmds off."));
    // Without PORT the client uses port 20 and there is no reply to wait for; reply_wait staying
    // at FTP_WAIT_NONE shows that none is expected.
    EXPECT_EQ(ftp_port(), 20);
    EXPECT_EQ(ftp_session().data_port, 20);
    EXPECT_EQ(ftp_session().reply_wait, FTP_WAIT_NONE);
    ASSERT_TRUE(ftptest::run(window, "sendport on"));
    EXPECT_TRUE(ftptest::screen_has("Use of PORT cmds on."));
    close_and_check("");
}

TEST_F(FtpEngineTest, PortNumbersDescendAndAreReseededBelow40000) {
    server();
    for (int i = 0; i < 3; ++i) peer->expect_any().send("200 ok\r\n");
    peer->expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    std::vector<int> ports;
    // Each ftp_port() call sends a PORT, whose reply must be read before the next one; otherwise
    // replies and commands would get out of step.
    auto next_port = [&] {
        ports.push_back(ftp_port());
        EXPECT_EQ(ftp_wait_reply(), 1);
    };
    // 39999 and 1000 lie below the range, so the call right after each picks a new start between
    // 40000 and 56383, a span of 16384 numbers. The call in between takes a lower port than the
    // one before it.
    ftp_session().port_counter = 39999;
    next_port();
    next_port();
    ftp_session().port_counter = 1000;
    next_port();
    for (int port : ports) {
        EXPECT_GE(port, 40000);
        EXPECT_LE(port, 56383);
    }
    EXPECT_LT(ports[1], ports[0]);  // the next free one below
    close_and_check(kPort + kPort + kPort);
}

// ---- transfers ----

TEST_F(FtpEngineTest, ReceivedFileDoesNotOverwriteAnExistingOne) {
    // The name is taken, so the download goes to readme.t~1, where ~1 takes the place of the last
    // two letters of the extension, and the old file is left alone.
    test::write_file(env->save_dir + "/readme.txt", "old");
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR readme.txt\r\n").send("150 go\r\n").send_data("new\r\n").send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "get readme.txt"));
    EXPECT_EQ(test::read_file(env->save_dir + "/readme.txt"), "old");
    EXPECT_EQ(test::read_file(env->save_dir + "/readme.t~1"), "new\n");
    close_and_check("TYPE A\r\n" + kPort + "RETR readme.txt\r\n");
}

TEST_F(FtpEngineTest, LocalFileThatCannotBeCreatedSendsNoRetr) {
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // The local file is opened after TYPE and PORT have gone out and before RETR is sent. When
    // that fails the command still returns 1, the data listener is closed and no RETR goes to the
    // server.
    EXPECT_EQ(ftp_execute("get readme.txt " + env->dir.str() + "/no/such/dir/readme.txt"), 1);
    EXPECT_TRUE(ftptest::screen_has("Cannot open file to receive: " + env->dir.str() + "/no/such/dir/"));
    EXPECT_EQ(ftp_session().data, -1);
    close_and_check("TYPE A\r\n" + kPort);
}

TEST_F(FtpEngineTest, ListingIntoTheCaptureBufferKeepsItsFirst8191Characters) {
    std::string names;
    for (int i = 0; names.size() < 9000; ++i) names += "file" + std::to_string(i) + ".txt\r\n";
    server().expect_port().send("200 ok\r\n").expect("NLST\r\n").send("150 go\r\n")
        .send_data(names).send("226 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    FtpSession& s = ftp_session();
    // The listing is run by hand, and capture_mode has to be on before the data arrives. The test
    // relies on the wait after NLST covering the data as well as the final reply, since it looks
    // at capture straight after.
    s.capture_mode = true;
    EXPECT_GE(ftp_port(), 40000);
    EXPECT_EQ(ftp_wait_reply(), 1);
    EXPECT_EQ(ftp_command("NLST"), 1);
    EXPECT_EQ(ftp_wait_reply(), 1);
    s.capture_mode = false;
    EXPECT_EQ(s.capture, names.substr(0, 8191));
    const std::string screen = ftptest::screen_all();
    const std::size_t first = screen.find("Error: capture buffer overflow");
    EXPECT_NE(first, std::string::npos);
    // A second hit would mean that the overflow is reported for each further block and not once
    // per listing.
    EXPECT_EQ(screen.find("Error: capture buffer overflow", first + 1), std::string::npos);
    close_and_check(kPort + "NLST\r\n");
}

TEST_F(FtpEngineTest, CtrlCDuringALargeGetSendsAborAndDrains) {
    const std::string big(8 << 20, 'z');
    server().expect("TYPE I\r\n").send("200 I\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR big.bin\r\n").send("150 go\r\n").send_data(big)
        .expect("ABOR\r\n").send("426 Transfer aborted\r\n226 ABOR ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ftp_session().binary = true;
    // The key comes once more than 256 KiB have arrived, far from the end of the 8 MiB file. The
    // stored size must lie between the two, because what is drained after ABOR is not written.
    script.when([] { return ftp_session().bytes > (256 << 10); }, [this] { ftptest::type_ctrl_c(window); });
    ASSERT_TRUE(ftptest::run(window, "get big.bin"));
    EXPECT_TRUE(ftptest::screen_has("^C..."));
    EXPECT_TRUE(ftptest::screen_has("426 Transfer aborted"));
    const auto size = std::filesystem::file_size(env->save_dir + "/big.bin");
    EXPECT_GT(size, 256u << 10);
    EXPECT_LT(size, big.size());
    EXPECT_EQ(ftp_session().data, -1);
    close_and_check("TYPE I\r\n" + kPort + "RETR big.bin\r\nABOR\r\n");
    // The second reply to ABOR comes out before QUIT's.
    EXPECT_TRUE(in_order(ftptest::screen_all(), {"426 Transfer aborted", "226 ABOR ok", "221 bye"}));
}

// A file-size limit makes the disk look full part way through a received file.
class FileSizeLimit {
public:
    // By default a write past the limit raises SIGXFSZ, which ends the process. With the signal
    // ignored the write fails with EFBIG instead, and the client sees an ordinary write error.
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, which the destructor depends on.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit goes back first and the handler after it, so that no write can meet the small
    // limit with the signal active again.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

TEST_F(FtpEngineTest, DiskFullOnReceiveSendsAborAndDrains) {
    const std::string big(1 << 20, 'q');
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR big.txt\r\n").send("150 go\r\n").send_data(big)
        .expect("ABOR\r\n").send("426 aborted\r\n226 ABOR ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // The limit applies to the files the whole process writes, not just the download, so it is set
    // after the login and lifted before the checks.
    std::optional<FileSizeLimit> limit(std::in_place, 64 << 10);
    const int result = ftp_execute("get big.txt");
    limit.reset();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ftptest::screen_has("426 aborted"));
    EXPECT_TRUE(ftptest::screen_has("big.txt: " + std::string(std::strerror(EFBIG))));
    EXPECT_FALSE(ftptest::screen_has("Transferred "));
    // What fitted stays on the disk: exactly the 64 KiB allowed.
    EXPECT_EQ(std::filesystem::file_size(env->save_dir + "/big.txt"), 64u << 10);
    EXPECT_EQ(ftp_session().local_file, -1);
    close_and_check("TYPE A\r\n" + kPort + "RETR big.txt\r\nABOR\r\n");
}

// The disk fills in the last part of the file, after the server has sent everything and
// said so: the transfer still fails, ABOR goes out, and no statistics claim a whole file.
TEST_F(FtpEngineTest, DiskFullInTheLastBlockFailsTheTransfer) {
    const std::string big((1 << 20) + 1000, 'q');  // the last write holds the last 1000 bytes
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR big.txt\r\n").send("150 go\r\n").send_data(big).send("226 Transfer complete\r\n")
        .expect("ABOR\r\n").send("225 No transfer to ABOR\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "bell"));
    const std::size_t beeps = beep_count();
    // The file has 1049576 bytes and the limit is 1049076, so half of the last 1000 bytes fit. The
    // server follows the data with 226 and answers the ABOR with 225, yet the get must return 0.
    std::optional<FileSizeLimit> limit(std::in_place, big.size() - 500);
    const int result = ftp_execute("get big.txt");
    limit.reset();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ftptest::screen_has("big.txt: " + std::string(std::strerror(EFBIG))));
    EXPECT_FALSE(ftptest::screen_has("Transferred "));
    EXPECT_EQ(beep_count(), beeps);
    EXPECT_EQ(std::filesystem::file_size(env->save_dir + "/big.txt"), big.size() - 500);
    close_and_check("TYPE A\r\n" + kPort + "RETR big.txt\r\nABOR\r\n");
}

// A 426 ends the transfer as a failure, though the data connection ended normally: no
// statistics, no file names, no bell.
TEST_F(FtpEngineTest, TransferTheServerEndsWith426IsNotReportedAsComplete) {
    test::write_file(env->work_dir + "/up.txt", "upload");
    server().expect("TYPE A\r\n").send("200 A\r\n")
        .expect_port().send("200 ok\r\n").expect("RETR part.txt\r\n").send("150 go\r\n")
        .send_data("partial").send("426 Connection closed; transfer aborted.\r\n")
        .expect_port().send("200 ok\r\n").expect("STOR up.txt\r\n").send("150 go\r\n")
        .receive_data().send("426 Failure reading network stream.\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // The bell is switched on so that a transfer counted as complete would raise the beep count.
    ASSERT_TRUE(ftptest::run(window, "bell"));
    const std::size_t beeps = beep_count();
    EXPECT_EQ(ftp_execute("get part.txt"), 0);
    EXPECT_EQ(ftp_execute("put up.txt"), 0);
    EXPECT_TRUE(ftptest::screen_has("426 Connection closed; transfer aborted."));
    EXPECT_TRUE(ftptest::screen_has("426 Failure reading network stream."));
    EXPECT_FALSE(ftptest::screen_has("Transferred ")) << ftptest::screen_all();
    EXPECT_FALSE(ftptest::screen_has("remote file: "));
    EXPECT_EQ(beep_count(), beeps);
    close_and_check("TYPE A\r\n" + kPort + "RETR part.txt\r\n" + kPort + "STOR up.txt\r\n");
}

// ASCII: CR LF becomes LF, a bare CR stays, also where a step ends between CR and LF;
// binary keeps every byte.
TEST_F(FtpEngineTest, AsciiReceiveStoresLineFeedsAndBinaryKeepsEveryByte) {
    std::string wire;
    // Bare CRs, CR CR LF and plain lines are mixed over 300 KiB, so that pieces of the stream can
    // end at many different places in a pair. The CR added last has nothing after it and must
    // still be stored.
    for (int i = 0; wire.size() < (300 << 10); ++i) wire += i % 7 == 0 ? "bare\r" : (i % 5 == 0 ? "\r\r\n" : "line\r\n");
    wire += "\r";
    // The reference takes one CR from each CR LF only: CR CR LF becomes CR LF.
    const std::string stored = std::regex_replace(wire, std::regex("\r\n"), "\n");
    server().expect("TYPE A\r\n").send("200 A\r\n")
        .expect_port().send("200 ok\r\n").expect("RETR a.txt\r\n").send("150 go\r\n").send_data(wire).send("226 ok\r\n")
        .expect("TYPE I\r\n").send("200 I\r\n")
        .expect_port().send("200 ok\r\n").expect("RETR b.bin\r\n").send("150 go\r\n").send_data(wire).send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "get a.txt"));
    ASSERT_TRUE(ftptest::run(window, "binary"));
    ASSERT_TRUE(ftptest::run(window, "get b.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/a.txt")), ftptest::checksum(stored));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/b.bin")), ftptest::checksum(wire));
    // The byte count is the wire's.
    EXPECT_TRUE(ftptest::screen_has("Transferred " + std::to_string(wire.size()) + " bytes in "));
    close_and_check("TYPE A\r\n" + kPort + "RETR a.txt\r\nTYPE I\r\n" + kPort + "RETR b.bin\r\n");
}

// After ABOR a server keeps the data connection open: the drain ends at its deadline, or
// at once on a second Ctrl-C, and the data connection is closed.
struct DrainCase {
    const char* name;
    // How long the client goes on reading after ABOR before it closes the data connection itself.
    std::uint32_t drain_ms;
    bool second_interrupt;
};

class FtpAbortDrainTest : public FtpEngineTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(FtpAbortDrainTest, DataConnectionHeldOpenAfterAborIsClosed) {
    const DrainCase c = GetParam();
    server().expect("TYPE I\r\n").send("200 I\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR big.bin\r\n").send("150 go\r\n").send_data_held(std::string(1 << 20, 'z'))
        .expect("ABOR\r\n").send("426 aborted\r\n226 ABOR ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ftp_session().binary = true;
    ftp_session().abort_drain_ms = c.drain_ms;
    script.when([] { return ftp_session().bytes > (256 << 10); }, [this] { ftptest::type_ctrl_c(window); });
    // Waits for draining, so that this key cannot be counted as the first interrupt.
    if (c.second_interrupt) script.when([] { return ftp_session().draining; }, [this] { ftptest::type_ctrl_c(window); });
    ASSERT_TRUE(ftptest::run(window, "get big.bin"));
    EXPECT_TRUE(ftptest::screen_has("^C..."));
    EXPECT_TRUE(ftptest::screen_has("426 aborted"));
    EXPECT_EQ(ftp_session().data, -1);
    close_and_check("TYPE I\r\n" + kPort + "RETR big.bin\r\nABOR\r\n");
    EXPECT_TRUE(peer->data_closed_by_client());
}

// Each case leaves one way out. With 100 ms and no second key the deadline ends the drain; with
// 600000 ms, ten minutes, the second Ctrl-C must do it, or the test would wait for that long.
INSTANTIATE_TEST_SUITE_P(Drain, FtpAbortDrainTest,
                         ::testing::Values(DrainCase{"Deadline", 100, false}, DrainCase{"SecondCtrlC", 600000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// SECURITY: the PORT data port takes the server's call only; a call from another local
// address is closed and logged, and the server's call still gets through.
TEST_F(FtpEngineTest, DataPortRefusesACallerOtherThanTheServer) {
    server().expect_port().send("200 ok\r\n").expect("RETR f.txt\r\n").send("150 go\r\n").send_data("data")
        .send("226 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ftp_session().binary = true;
    // Marks the type as settled, as the script above expects no TYPE line.
    ftp_session().type_pending = false;
    const int port = ftp_port();
    ASSERT_EQ(ftp_wait_reply(), 1);
    // This socket is bound to another loopback address before it connects, so that the listener
    // sees a caller that is not the server, though both are on one machine.
    const int rogue = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = test::loopback(0);
    from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_EQ(::bind(rogue, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    const sockaddr_in to = test::loopback(port);
    ASSERT_EQ(::connect(rogue, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(test::pump_until([&] {
        for (const std::string& line : env->log_lines)
            if (line.find("refused a call from 127.0.0.2") != std::string::npos) return true;
        return false;
    }));
    char byte;
    // 0 stands for an orderly close and -1 for a reset: both show that the listener did not keep
    // the call.
    EXPECT_LE(::recv(rogue, &byte, 1, 0), 0);  // closed on it
    ::close(rogue);
    EXPECT_EQ(ftp_command("RETR f.txt"), 1);
    EXPECT_EQ(ftp_wait_reply(), 1);
    EXPECT_EQ(test::read_file(env->save_dir + "/f.txt"), "data");
    close_and_check(kPort + "RETR f.txt\r\n");
}

// ---- take files ----

TEST_F(FtpEngineTest, TakeFileStopsAtItsFailingLine) {
    // The second pwd must not be sent: the file stops at the unknown command, so the transcript
    // holds one XPWD.
    test::write_file(env->work_dir + "/cmds.txt", "pwd\nxyzzy\npwd\n");
    server().expect("XPWD\r\n").send("257 \"/\"\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "take cmds.txt"));
    ASSERT_TRUE(test::pump_until([] { return !ftp_session().take_active && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(ftptest::screen_has("?Invalid command (xyzzy)"));
    close_and_check("XPWD\r\n");
}

TEST_F(FtpEngineTest, TakeFileGoesOnAfterOpenAndSkipsBinaryBytesAndOverlongText) {
    server().expect("XPWD\r\n").send("257 \"/\"\r\n");
    // kFtpCommandLineMax covers the whole line, so of the 1500 letters as many are kept as fit
    // behind the 11 characters of quote NOOP and its blank. The excess is dropped and not run as a
    // further command.
    const std::string tail(1500, 'x');
    const std::string noop = "NOOP " + tail.substr(0, kFtpCommandLineMax - std::string("quote NOOP ").size());
    peer->expect(noop + "\r\n").send("200 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    const std::string take = env->work_dir + "/session.txt";
    // user with name and password replaces the prompts, so no Script is needed. The bytes 01, 7F
    // and FF inside pwd and the tab behind it must disappear. The literal is split after \xff
    // because d is a hex digit too.
    test::write_file(take, "open 127.0.0.1 " + std::to_string(peer->port()) + "\r\nuser bob secret\n" +
                               "p\x01w\x7f\xff" "d\t\n\nquote NOOP " + tail + "\n");
    // The window runs the take file by itself, so the peer must be serving before it opens.
    peer->start();
    window = ftp_open_window(false, take);
    ASSERT_TRUE(test::pump_until([] { return !ftp_session().take_active && ftptest::at_command_prompt(); }))
        << ftptest::screen_all();
    EXPECT_TRUE(ftp_is_connected()) << ftptest::screen_all().substr(0, 300) << test::read_file(take).substr(0, 100);
    close_and_check("XPWD\r\n" + noop + "\r\n");
}

// ---- keys and closing ----

TEST_F(FtpEngineTest, CtrlCAbandonsAWaitForASlowReply) {
    server().expect("XPWD\r\n").hold().send("257 \"/late\"\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // The key is sent only while ftp_execute is inside its wait for the reply, which hold() keeps
    // from coming. Waiting for the text afterwards also puts the late 257 ahead of QUIT, so it is
    // not taken for the reply to that.
    script.when([] { return ftp_session().reply_wait == FTP_WAIT_REPLY; }, [this] {
        ftptest::type_ctrl_c(window);
    });
    EXPECT_EQ(ftp_execute("pwd"), 0);
    EXPECT_EQ(ftp_session().reply_wait, FTP_WAIT_NONE);
    // The late reply is shown when it comes, as text the server sent unasked.
    peer->release();
    EXPECT_TRUE(test::pump_until([] { return ftptest::screen_has("257 \"/late\""); }));
    close_and_check("XPWD\r\n");
}

TEST_F(FtpEngineTest, CloseWhileAReplyIsAwaitedWaitsForTheCommand) {
    server().expect("XPWD\r\n").hold().send("257 \"/\"\r\n").expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    connect();
    // Runs inside the nested wait of pwd. WM_CLOSE must only set close_pending there, since
    // destroying the window would pull the session from under the running command. The release
    // lets the reply come, pwd ends, and the window then closes with QUIT.
    script.when([] { return ftp_session().reply_wait == FTP_WAIT_REPLY; }, [this] {
        post_message(window, WM_CLOSE, 0, 0);
        test::drain_queue();
        EXPECT_TRUE(is_window(window));  // deferred
        EXPECT_TRUE(ftp_session().close_pending);
        peer->release();
    });
    ftptest::type_line(window, "pwd");
    ASSERT_TRUE(test::pump_until([] { return ftp_window() == 0; }));
    peer->finish();
    EXPECT_EQ(peer->transcript(), "USER bob\r\nPASS secret\r\nXPWD\r\nQUIT\r\n");
    EXPECT_EQ(ftp_session().control, -1);
}

class FtpDebugTest : public FtpEngineTest {
    std::string extra_ini() override { return "[console]\ndebug=on\n"; }
};

TEST_F(FtpDebugTest, DebugLogShowsTheDialogueButNeverThePassword) {
    server().expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    close_and_check("");
    // Both lines must be found, or the search for the password would also succeed on an empty log.
    bool user = false, pass = false;
    for (const std::string& line : env->log_lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        user = user || line.find(": USER bob") != std::string::npos;
        pass = pass || line.find(": PASS ******") != std::string::npos;
    }
    EXPECT_TRUE(user);
    EXPECT_TRUE(pass);
}

TEST(FtpUniqueName, NamesStepThroughTheExtension) {
    test::TempDir dir;
    const std::string base = dir.str() + "/readme.txt";
    std::string name = base;
    EXPECT_TRUE(ftp_unique_name(name));
    EXPECT_EQ(name, base);  // free: kept
    test::write_file(base, "");
    // readme.txt and its first substitute are both taken, so the name moves to ~2. A name without
    // an extension gets one, starting at ~0.
    test::write_file(dir.str() + "/readme.t~1", "");
    name = base;
    EXPECT_TRUE(ftp_unique_name(name));
    EXPECT_EQ(name, dir.str() + "/readme.t~2");
    test::write_file(dir.str() + "/noext", "");
    name = dir.str() + "/noext";
    EXPECT_TRUE(ftp_unique_name(name));
    EXPECT_EQ(name, dir.str() + "/noext.~0");
}

}  // namespace

namespace {

class FtpAsyncTest : public FtpEngineTest {
    std::string extra_ini() override { return "[console]\ndispatch=async\n"; }
};

TEST_F(FtpAsyncTest, SessionRunsOnSocketNotifications) {
    server().expect_any().send("200 ok\r\n").expect("NLST\r\n").send("150 go\r\n").send_data("n1\r\nn2\r\n")
        .send("226 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    // Checked before connecting, because the listing alone does not tell which dispatch mode
    // served it.
    ASSERT_TRUE(comm_async_mode());
    connect();
    ASSERT_TRUE(ftptest::run(window, "ls"));
    EXPECT_TRUE(in_order(ftptest::screen_all(), {"150 go", "n1", "n2", "226 ok"}));
    EXPECT_TRUE(ftp_execute("close"));
    peer->finish();
    for (const std::string& m : peer->mismatches()) ADD_FAILURE() << m;
    EXPECT_TRUE(std::regex_match(peer->transcript(), std::regex("USER bob\r\nPASS secret\r\nPORT [0-9,]+\r\nNLST\r\nQUIT\r\n")))
        << peer->transcript();
}

TEST_F(FtpEngineTest, CloseAtAPromptEndsThePromptAndTheWindow) {
    // XMKD is tried first and MKD after its refusal, so mkdir returns 1 although the first reply
    // was 550.
    server().expect("XMKD d\r\n").send("550 no\r\n").expect("MKD d\r\n").send("257 made\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n").wait_for_close();
    connect();
    EXPECT_EQ(ftp_execute("mkdir d"), 1);
    EXPECT_TRUE(ftptest::screen_has("550 no\nTrying again...\n257 made"));
    // get without a name asks for one. The close arriving at that prompt ends it and then the
    // window; no PORT or RETR is sent, only QUIT.
    script.when([] { return ftp_session().prompt_active; }, [this] { post_message(window, WM_CLOSE, 0, 0); });
    ftptest::type_line(window, "get");
    ASSERT_TRUE(test::pump_until([] { return ftp_window() == 0; }));
    peer->finish();
    EXPECT_EQ(peer->transcript(), "USER bob\r\nPASS secret\r\nXMKD d\r\nMKD d\r\nQUIT\r\n");
}

TEST_F(FtpEngineTest, HashMarksAndBellFollowTheBytes) {
    // 24586 bytes give three marks, one for each full 8192; the 10 left over give none.
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR h.txt\r\n").send("150 go\r\n").send_data(std::string(3 * 8192 + 10, 'h')).send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "hash"));
    ASSERT_TRUE(ftptest::run(window, "bell"));
    const std::size_t beeps = beep_count();
    ASSERT_TRUE(ftptest::run(window, "get h.txt"));
    EXPECT_TRUE(ftptest::screen_has("150 go\n###\n226 ok"));
    EXPECT_EQ(beep_count(), beeps + 1);
    close_and_check("TYPE A\r\n" + kPort + "RETR h.txt\r\n");
}

TEST_F(FtpEngineTest, ClipboardTextIsSentUnderTheGivenName) {
    // Each put sends its PORT before the clipboard is looked at.
    server().expect("TYPE A\r\n").send("200 A\r\n");
    // Four puts, four PORT lines: the three that fail have sent theirs already, but only the last
    // reaches STOR.
    for (int i = 0; i < 4; ++i) peer->expect_any().send("200 ok\r\n");
    peer->expect("STOR clip.txt\r\n").send("150 go\r\n").receive_data().send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    FtpViewHooks& hooks = ftp_view_hooks();
    // The hooks are shared by the whole program, so the saved copy is put back below. The checks
    // in between are EXPECT and not ASSERT, as an early return would skip that.
    const FtpViewHooks saved = hooks;
    hooks.clipboard_text = nullptr;
    EXPECT_EQ(ftp_execute("put clipboard clip.txt"), 0);
    EXPECT_TRUE(ftptest::screen_has("Unable to open clipboard!"));
    hooks.clipboard_text = [] { return std::optional<std::string>(); };
    EXPECT_EQ(ftp_execute("put clipboard clip.txt"), 0);
    EXPECT_TRUE(ftptest::screen_has("No text data available in clipboard!"));
    // The hook still has no text here, so this message shows that the remote name is checked
    // before the text is. The word is recognised in capitals too.
    EXPECT_EQ(ftp_execute("put CLIPBOARD"), 0);
    EXPECT_TRUE(ftptest::screen_has("Must specify remote filename when transferring Clipboard!"));
    const std::string text(1500, 'c');
    hooks.clipboard_text = [text] { return std::optional<std::string>(text); };
    EXPECT_EQ(ftp_execute("put clipboard clip.txt"), 1);
    hooks = saved;
    EXPECT_TRUE(ftp_execute("close"));
    peer->finish();
    for (const std::string& m : peer->mismatches()) ADD_FAILURE() << m;
    EXPECT_TRUE(std::regex_match(peer->transcript(), std::regex("USER bob\r\nPASS secret\r\nTYPE A\r\n"
                                                                "(PORT [0-9,]+\r\n){4}STOR clip.txt\r\nQUIT\r\n")))
        << peer->transcript();
    EXPECT_EQ(peer->received(), text);
    EXPECT_EQ(ftp_session().data, -1);
}

}  // namespace

namespace {

TEST_F(FtpEngineTest, RemoteCommandsSendTheirLines) {
    // The exchanges stand in the order of the commands below. Some commands need two steps: a
    // refused CDUP is followed by CWD .., and a rename interrupted after RNFR sends ABOR. The
    // unknown type, mode and struct have no entry, as they are answered locally.
    server()
        .expect("CDUP\r\n").send("250 up\r\n")
        .expect("CDUP\r\n").send("502 no CDUP here\r\n").expect("CWD ..\r\n").send("250 up\r\n")
        .expect("CWD sub dir\r\n").send("250 in\r\n")
        .expect("DELE gone.txt\r\n").send("250 deleted\r\n")
        .expect("RNFR a\r\n").send("350 ready\r\n").expect("RNTO b\r\n").send("250 renamed\r\n")
        .expect("RNFR c\r\n").send("350 ready\r\n").expect("ABOR\r\n").send("225 nothing\r\n")
        .expect("HELP RETR\r\n").send("214-help\r\n text\r\n214 end\r\n")
        .expect("TYPE I\r\n").send("200 I\r\n")
        .expect("TYPE A\r\n").send("504 no\r\n")
        .expect("USER ann\r\n").send("331 pass\r\n").expect("PASS pw\r\n").send("332 account\r\n")
        .expect("ACCT acc\r\n").send("230 in\r\n")
        .expect("SITE CHMOD 644 x\r\n").send("200 done\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    script = Script{};
    script.at_prompt("Delete gone.txt? ", "y");
    script.at_prompt("Rename to: ", "b");
    // The entry above answers the first Rename to: prompt; this one waits for the second and sends
    // Ctrl-C instead of an answer.
    script.when([] { return ftp_console().prompt == "Rename to: " && ftp_session().prompt_active; },
                [this] { ftptest::type_ctrl_c(window); });
    script.at_prompt("Account: ", "acc");
    ftptest::set_script(&script);
    EXPECT_EQ(ftp_execute("cd .."), 1);
    EXPECT_EQ(ftp_execute("cd .."), 1);
    EXPECT_EQ(ftp_execute("cd sub dir"), 1);  // the whole argument text
    EXPECT_EQ(ftp_execute("delete gone.txt"), 1);
    EXPECT_EQ(ftp_execute("rename a"), 1);
    EXPECT_EQ(ftp_execute("rename c"), 0);  // Ctrl-C at "Rename to: "
    EXPECT_EQ(ftp_execute("remotehelp RETR"), 1);
    EXPECT_TRUE(ftptest::screen_has("214-help\n text\n214 end"));
    EXPECT_EQ(ftp_execute("type im"), 1);
    EXPECT_TRUE(ftp_session().binary);
    EXPECT_EQ(ftp_execute("type a"), 0);
    EXPECT_TRUE(ftp_session().binary);  // refused: the flag comes back
    EXPECT_EQ(ftp_execute("type ebcdic"), 1);
    EXPECT_TRUE(ftptest::screen_has("Unrecognized type: ebcdic"));
    EXPECT_EQ(ftp_execute("mode block"), 1);
    EXPECT_TRUE(ftptest::screen_has("We only support stream mode, sorry."));
    EXPECT_EQ(ftp_execute("struct f"), 1);
    EXPECT_TRUE(ftptest::screen_has("Structure is file."));
    // The password is on the line, so it is not asked for; the 332 reply then calls for an
    // account.
    EXPECT_EQ(ftp_execute("user ann pw"), 1);
    EXPECT_EQ(ftp_execute("quote SITE CHMOD 644 x"), 1);
    EXPECT_TRUE(script.done());
    close_and_check("CDUP\r\nCDUP\r\nCWD ..\r\nCWD sub dir\r\nDELE gone.txt\r\nRNFR a\r\nRNTO b\r\nRNFR c\r\nABOR\r\n"
                    "HELP RETR\r\nTYPE I\r\nTYPE A\r\nUSER ann\r\nPASS pw\r\nACCT acc\r\nSITE CHMOD 644 x\r\n");
}

TEST_F(FtpEngineTest, SlashTranslationTurnsBackslashesInRemoteNames) {
    // The 550 is enough here: the test is about the name in RETR, and no file has to arrive.
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n")
        .expect("RETR dir/file.txt\r\n").send("550 none\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    std::filesystem::create_directory(env->work_dir + "/dir");  // the local name keeps the path
    EXPECT_EQ(ftp_execute("get dir\\file.txt"), 0);
    close_and_check("TYPE A\r\n" + kPort + "RETR dir/file.txt\r\n");
}

}  // namespace

namespace {

// ---- passive mode ----

class FtpPassiveTest : public FtpEngineTest {
    std::string extra_ini() override { return "passive=on\n"; }
};

TEST_F(FtpPassiveTest, EpsvComesFirstAndThePassiveCommandTurnsItOff) {
    // The peer puts its data port in place of {port}. The listing after passive has been turned
    // off goes back to PORT.
    server().expect("STAT\r\n").send("211 status\r\n").expect("TYPE A\r\n").send("200 A\r\n")
        .expect("EPSV\r\n").send_passive_reply("229 Entering Extended Passive Mode (|||{port}|)\r\n")
        .expect("RETR e.txt\r\n").send("150 go\r\n").send_data("epsv\r\n").send("226 ok\r\n")
        .expect_port().send("200 ok\r\n").expect("NLST\r\n").send("150 go\r\n").send_data("n\r\n").send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "status"));
    EXPECT_TRUE(ftptest::screen_has("Verbose mode is ON\nPassive mode is ON\n"));
    ASSERT_TRUE(ftptest::run(window, "get e.txt"));
    EXPECT_EQ(test::read_file(env->save_dir + "/e.txt"), "epsv\n") << ftptest::screen_all();
    ASSERT_TRUE(ftptest::run(window, "passive"));
    EXPECT_TRUE(ftptest::screen_has("Passive mode off."));
    ASSERT_TRUE(ftptest::run(window, "ls"));
    close_and_check("STAT\r\nTYPE A\r\nEPSV\r\nRETR e.txt\r\n" + kPort + "NLST\r\n");
}

// SECURITY: a PASV reply that names another host is not followed: the data connection goes
// to the server of the control connection. EPSV, once refused, is not asked again.
TEST_F(FtpPassiveTest, PasvAfterRefusedEpsvConnectsToTheControlPeerOnly) {
    // The data would not arrive if the client called the hosts named in the replies; just the port
    // is taken from them. The second reply has no parentheses, and the second get sends neither
    // TYPE nor EPSV.
    server().expect("TYPE I\r\n").send("200 I\r\n")
        .expect("EPSV\r\n").send("500 EPSV not understood\r\n")
        .expect("PASV\r\n").send_passive_reply("227 Entering Passive Mode (10,9,8,7,{p1},{p2})\r\n")
        .expect("RETR one.bin\r\n").send("150 go\r\n").send_data("first").send("226 ok\r\n")
        .expect("PASV\r\n").send_passive_reply("227 =192,0,2,1,{p1},{p2}\r\n")
        .expect("RETR two.bin\r\n").send("150 go\r\n").send_data("second").send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ftp_session().binary = true;
    ASSERT_TRUE(ftptest::run(window, "get one.bin"));
    ASSERT_TRUE(ftptest::run(window, "get two.bin"));
    EXPECT_EQ(test::read_file(env->save_dir + "/one.bin"), "first");
    EXPECT_EQ(test::read_file(env->save_dir + "/two.bin"), "second");
    EXPECT_FALSE(ftptest::screen_has("Passive mode refused"));
    close_and_check("TYPE I\r\nEPSV\r\nPASV\r\nRETR one.bin\r\nPASV\r\nRETR two.bin\r\n");
}

TEST_F(FtpPassiveTest, ServerRefusingBothPassiveCommandsGetsPortAndOneLineSaysSo) {
    // The refusal is remembered: the get sends its PORT without trying EPSV or PASV again, and the
    // message does not come a second time.
    server().expect("EPSV\r\n").send("502 no\r\n").expect("PASV\r\n").send("550 Permission denied.\r\n")
        .expect_port().send("200 ok\r\n").expect("NLST\r\n").send("150 go\r\n").send_data("a\r\n").send("226 ok\r\n")
        .expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n").expect("RETR f\r\n").send("150 go\r\n").send_data("f").send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ASSERT_TRUE(ftptest::run(window, "ls"));
    ASSERT_TRUE(ftptest::run(window, "get f"));
    EXPECT_EQ(test::read_file(env->save_dir + "/f"), "f");
    const std::string screen = ftptest::screen_all();
    const std::size_t first = screen.find("Passive mode refused; using PORT.");
    EXPECT_NE(first, std::string::npos) << screen;
    EXPECT_EQ(screen.find("Passive mode refused", first + 1), std::string::npos);
    close_and_check("EPSV\r\nPASV\r\n" + kPort + "NLST\r\nTYPE A\r\n" + kPort + "RETR f\r\n");
}

// A passive data connection that cannot be made ends the transfer with the server's reply;
// nothing waits for a connection that will not come, and the session goes on.
TEST_F(FtpPassiveTest, RefusedPassiveDataConnectionFailsTheTransfer) {
    // Binding to port 0 lets the system choose a free number, getsockname reads it, and after the
    // close a connection to it is refused.
    const int closed_port = [] {  // bound for a moment, then nothing listens there
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(0);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    // RETR goes out even though the data connection failed; the 425 that answers it ends the get.
    // XPWD afterwards shows that replies are still in step.
    server().expect("TYPE I\r\n").send("200 I\r\n")
        .expect("EPSV\r\n").send("229 ok (|||" + std::to_string(closed_port) + "|)\r\n")
        .expect("RETR f.bin\r\n").send("425 Failed to establish connection.\r\n")
        .expect("XPWD\r\n").send("257 \"/\"\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    ftp_session().binary = true;
    EXPECT_EQ(ftp_execute("get f.bin"), 0);
    EXPECT_EQ(ftp_session().data, -1);
    EXPECT_FALSE(std::filesystem::exists(env->save_dir + "/f.bin"));
    EXPECT_EQ(ftp_execute("pwd"), 1);
    close_and_check("TYPE I\r\nEPSV\r\nRETR f.bin\r\nXPWD\r\n");
}

TEST(FtpPassiveReplies, PortsAreReadAndBadNumbersRefused) {
    struct Case {
        const char* line;
        bool epsv;
        int port;  // 0: refused
    };
    // The PASV port is the fifth number times 256 plus the sixth: 195 * 256 + 149 = 50069. Each of
    // the two may be 255 at most, and 8388608 has to be refused before the multiplication, which
    // would give 2147483648 and overflow an int. EPSV accepts a delimiter other than the bar, as
    // in !!!21!, but the fields ahead of the port must be empty. Port 0 is refused in both forms.
    const Case cases[] = {
        {"229 Entering Extended Passive Mode (|||50123|)\r\n", true, 50123},
        {"229 ok (!!!21!)\r\n", true, 21},
        {"229 ok (|||0|)\r\n", true, 0},
        {"229 ok (|||65536|)\r\n", true, 0},
        {"229 ok (|||99999999999999999999|)\r\n", true, 0},
        {"229 ok (||1|2|)\r\n", true, 0},
        {"229 ok\r\n", true, 0},
        {"227 Entering Passive Mode (127,0,0,1,195,149)\r\n", false, 50069},
        {"227 =10,1,2,3,0,21\r\n", false, 21},
        {"227 (127,0,0,1,256,1)\r\n", false, 0},
        {"227 (127,0,0,1,8388608,0)\r\n", false, 0},
        {"227 (127,0,0,1,1)\r\n", false, 0},
        {"227 (1,2,3,4,0,0)\r\n", false, 0},
    };
    for (const Case& c : cases) {
        int port = 0;
        unsigned char address[4];
        const bool ok = c.epsv ? ftp_parse_epsv(c.line, port) : ftp_parse_pasv(c.line, address, port);
        EXPECT_EQ(ok, c.port != 0) << c.line;
        if (ok) EXPECT_EQ(port, c.port) << c.line;
    }
}

}  // namespace

namespace {

// A multiple-file command works on every name of its listing, also past the 8191
// characters a listing into the capture buffer keeps for the dialogs.
TEST_F(FtpQuietTest, MultipleFileCommandTakesEveryNameOfALongListing) {
    std::vector<std::string> names;
    std::string listing;
    // Gives 100 names: ten of 90 characters with the line end and ninety of 91, together 9090. A
    // listing cut at 8191 would hold 90 whole names and part of the next, so the last ten deletes
    // would fail the comparison.
    for (int i = 0; listing.size() <= 9000; ++i) {
        names.push_back("file-with-a-long-name-" + std::string(60, 'n') + "-" + std::to_string(i) + ".dat");
        listing += names.back() + "\r\n";
    }
    server().expect("TYPE A\r\n").send("200 A\r\n").expect_port().send("200 ok\r\n").expect("NLST *\r\n")
        .send("150 go\r\n").send_data(listing).send("226 ok\r\n");
    std::string deletes;
    for (const std::string& name : names) {
        peer->expect("DELE " + name + "\r\n").send("250 gone\r\n");
        deletes += "DELE " + name + "\r\n";
    }
    peer->expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // Otherwise mdelete would ask about each name.
    ASSERT_TRUE(ftptest::run(window, "prompt off"));
    EXPECT_EQ(ftp_execute("mdelete *"), 1);
    EXPECT_FALSE(ftptest::screen_has("Error: capture buffer overflow"));
    close_and_check("TYPE A\r\n" + kPort + "NLST *\r\n" + deletes);
}

}  // namespace

namespace {

// A transfer dropped before its data connection was taken can leave that connection's
// message in the queue; the next transfer's listener, under the same slot number, waits for
// its own call.
TEST_F(FtpEngineTest, AStaleConnectedMessageDoesNotStartTheNextTransfer) {
    test::write_file(env->work_dir + "/up.txt", "upload");
    server().expect_port().send("200 ok\r\n").expect("STOR up.txt\r\n").send("150 go\r\n").receive_data()
        .send("226 ok\r\n").expect("QUIT\r\n").send("221 bye\r\n");
    connect();
    // The script starts with PORT, so the type is marked as settled.
    ftp_session().type_pending = false;
    ftp_port();
    ASSERT_EQ(ftp_wait_reply(), 1);
    // Plays the message left over from a dropped transfer: it carries this listener's slot, but no
    // call has come in. Taking it for one would start the upload without a data connection. The
    // bytes at the peer show that STOR waited for the real one.
    post_message(ftp_session().data_window, WM_COMM_CONNECTED, static_cast<WParam>(ftp_session().data), 0);
    test::drain_queue();
    EXPECT_EQ(ftp_command("STOR up.txt"), 1);
    EXPECT_EQ(ftp_wait_reply(), 1);
    close_and_check(kPort + "STOR up.txt\r\n");
    EXPECT_EQ(peer->received(), "upload");
}

}  // namespace

namespace {

class FtpAsyncPassiveTest : public FtpEngineTest {
    // The first line belongs to the [ftp] settings; dispatch needs the [console] header before it.
    std::string extra_ini() override { return "passive=on\n[console]\ndispatch=async\n"; }
};

TEST_F(FtpAsyncPassiveTest, PassiveTransfersRunOnSocketNotifications) {
    test::write_file(env->work_dir + "/up.txt", "up\n");
    // EPSV is asked before each transfer while it is accepted. The upload's LF arrives as CR LF,
    // so the ASCII conversion is checked under notifications too.
    server().expect("EPSV\r\n").send_passive_reply("229 ok (|||{port}|)\r\n").expect("NLST\r\n")
        .send("150 go\r\n").send_data("n1\r\nn2\r\n").send("226 ok\r\n")
        .expect("TYPE A\r\n").send("200 A\r\n")
        .expect("EPSV\r\n").send_passive_reply("229 ok (|||{port}|)\r\n").expect("STOR up.txt\r\n")
        .send("150 go\r\n").receive_data().send("226 ok\r\n")
        .expect("QUIT\r\n").send("221 bye\r\n");
    ASSERT_TRUE(comm_async_mode());
    connect();
    ASSERT_TRUE(ftptest::run(window, "ls"));
    EXPECT_TRUE(in_order(ftptest::screen_all(), {"150 go", "n1", "n2", "226 ok"}));
    ASSERT_TRUE(ftptest::run(window, "put up.txt"));
    close_and_check("EPSV\r\nNLST\r\nTYPE A\r\nEPSV\r\nSTOR up.txt\r\n");
    EXPECT_EQ(peer->received(), "up\r\n");
}

}  // namespace
