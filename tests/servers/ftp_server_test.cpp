// The FTP server engine in this process, driven over 127.0.0.1 by a scripted client that
// checks the exact replies and the console lines.
#include "comm/comm.h"
#include "platform/strings.h"
#include "servers/password_hash.h"
#include "servers/servers.h"
#include "shell/config.h"
#include "tests/servers/engine_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

namespace fs = std::filesystem;
using servers_test::DataListener;
using servers_test::Peer;

namespace {

// Server and test share one process, and the server works from the message loop, so the test
// thread has to keep pumping messages while it waits for a transfer. In fetch and store a second
// thread therefore handles the client's end of the data connection. SetUp only prepares settings
// and files: a test adjusts them, calls start(), connects a Peer, logs in and compares replies.
class FtpServerTest : public servers_test::ServerEngineTest {
protected:
    void SetUp() override {
        ServerEngineTest::SetUp();
        // The settings are changed in place through this reference, so a test can still override
        // them before it calls start().
        ServerSettings& s = settings().servers;
        s.ftp_port = servers_test::free_port();
        fs::create_directories(data.path / "home" / "docs");
        fs::create_directories(data.path / "anon" / "pub");
        s.ftp_logindir = data_dir + "/home";
        s.anonftp_dir = data_dir + "/anon";
        // The bare name is looked up in the data directory, where the file is written just below.
        s.passfile = "passwd";
        test::write_file(data.path / "passwd", "bob:" + make_password_hash("secret").value() + "\n");
        home = data_dir + "/home";
        anon = data_dir + "/anon";
    }

    // Tests call this themselves, once the settings, greeting file or access list they need are in
    // place.
    void start() { ASSERT_EQ(ftp_server_switch(true), 0) << "server did not start"; }

    // The host name and the text of string 100 are looked up at run time, so the expected line
    // does not depend on the machine.
    std::string greeting() {
        const std::string& host = comm_local_host_name();
        return "220 " + host + " FTP server (" + load_string(100) + ") ready.\r\n";
    }

    // A connected client past the greeting.
    void connect(Peer& c) {
        // ASSERT_* returns from the function it stands in and needs it to be void, so these
        // helpers take the Peer by reference. A failure here does not by itself end the calling
        // test.
        ASSERT_TRUE(c.connect_to(settings().servers.ftp_port));
        ASSERT_EQ(c.reply(), greeting());
    }

    // The result is the complete reply, also when it has several lines: FEAT gives its three lines
    // in one string.
    std::string cmd(Peer& c, const std::string& line) {
        c.send(line + "\r\n");
        return c.reply();
    }

    void login_bob(Peer& c) {
        connect(c);
        ASSERT_EQ(cmd(c, "USER bob"), "331 Password required for bob.\r\n");
        ASSERT_EQ(cmd(c, "PASS secret"), "230 bob logged in.\r\n");
    }

    void login_guest(Peer& c) {
        connect(c);
        ASSERT_EQ(cmd(c, "USER anonymous"), "331 Guest login OK, please send real ident as password.\r\n");
        ASSERT_EQ(cmd(c, "PASS me@example.org"), "230 Guest login OK, access restrictions apply.\r\n");
    }

    // A LIST/NLST/RETR over an active data connection: the 150 line, the data, the end.
    struct Transfer {
        // The first reply goes into opened, which is the refusal if the server does not start the
        // transfer; done then stays empty. Only fetch fills data.
        std::string opened, data, done;
        int port = 0;
    };
    Transfer fetch(Peer& c, const std::string& line) {
        DataListener listener;
        Transfer t;
        t.port = listener.port();
        if (cmd(c, listener.port_command()) != "200 PORT command successful.\r\n") return t;
        // The thread starts before the command is sent, so the server's call is taken while this
        // thread reads the 150 line. The future is declared after the listener, and its destructor
        // waits for the thread, so on an early return the thread cannot use a listener that is
        // already gone.
        auto data_side = std::async(std::launch::async, [&listener] { return listener.receive_all(); });
        c.send(line + "\r\n");
        t.opened = c.reply();
        if (t.opened.rfind("150", 0) != 0) return t;
        // Calling get() at once would block this thread and with it the server, and the data would
        // never come through. The future is polled with a zero wait instead, while messages are
        // pumped.
        test::pump_until([&] { return data_side.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        t.data = data_side.get();
        t.done = c.reply();
        return t;
    }

    // Works like fetch with the direction turned round: the thread sends and the server reads. In
    // stream mode the end of the data connection is the end of the file, so the final reply is
    // read only after the sender has finished.
    Transfer store(Peer& c, const std::string& line, const std::string& bytes) {
        DataListener listener;
        Transfer t;
        t.port = listener.port();
        cmd(c, listener.port_command());
        auto data_side = std::async(std::launch::async, [&listener, &bytes] { return listener.send_all(bytes); });
        c.send(line + "\r\n");
        t.opened = c.reply();
        if (t.opened.rfind("150", 0) != 0) return t;
        test::pump_until([&] { return data_side.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(data_side.get());
        t.done = c.reply();
        return t;
    }

    std::string home, anon;
};

// One command without its CR LF, and the full reply to it. The tables run in order over one
// connection, so a row can depend on those before it.
struct Exchange {
    const char* send;
    const char* expect;
};

TEST_F(FtpServerTest, LoginAndSimpleCommandsAnswerWithTheirExactReplies) {
    start();
    EXPECT_TRUE(log->has("FTP: started"));
    Peer c;
    connect(c);
    // The order carries the login state. PASS counts only after USER, and a wrong password uses up
    // that USER, so the right one is then refused until USER is sent again. Each move into docs is
    // followed by CDUP, which leaves the session in home for the XPWD check below.
    const Exchange script[] = {
        {"PASS secret", "530 USER and PASS required.\r\n"},
        {"NOOP", "530 USER and PASS required.\r\n"},
        {"USER bob", "331 Password required for bob.\r\n"},
        {"PASS wrong", "530 Login failed.\r\n"},
        {"PASS secret", "530 USER and PASS required.\r\n"},  // back to waiting for USER
        {"user bob", "331 Password required for bob.\r\n"},  // the command word in any case
        {"PASS secret", "230 bob logged in.\r\n"},
        {"PWD", ""},
        {"TYPE I", "200 Type set to I, binary transfer mode.\r\n"},
        {"type a", "200 Type set to A, ASCII transfer mode.\r\n"},
        {"TYPE E", "504 Parameter not accepted not implemented.\r\n"},
        {"STRU F", "200 Stru F, file structure.\r\n"},
        {"STRU R", "504 Parameter not accepted not implemented.\r\n"},
        {"MODE S", "200 Mode S, stream mode.\r\n"},
        {"MODE B", "504 Parameter not accepted not implemented.\r\n"},
        {"ALLO 100", "202 Allocate and Account not required for this server.\r\n"},
        {"ACCT x", "202 Allocate and Account not required for this server.\r\n"},
        {"NOOP", "200 Okay.\r\n"},
        {"XCWD docs", "250 CWD command successful.\r\n"},
        {"CDUP", "250 CWD command successful.\r\n"},
        {"SITE CHMOD 600 x", "500 Command not understood.\r\n"},
        {"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"},
        {"EPSV 2", "522 Network protocol not supported, use (1)\r\n"},
        {"CWD", "501 Directory not present or syntax error.\r\n"},
        {"CWD missing", "501 Directory not present or syntax error.\r\n"},
        {"CWD docs", "250 CWD command successful.\r\n"},
        {"CDUP", "250 CWD command successful.\r\n"},
        {"HELP",
         "214-Tarnvik Internet Utilities FTP server, supported commands:\r\n"
         "    USER  PORT  RETR  ALLO  PASS  STOR  CWD  XCWD  XPWD  LIST  NLST\r\n"
         "    HELP  QUIT  MODE  TYPE  STRU  ACCT  NOOP CDUP  DELE\r\n"
         "214 End of Command List\r\n"},
    };
    for (const Exchange& e : script) {
        // An empty expect marks the PWD row: its reply holds the temporary directory, which is
        // known only at run time.
        const std::string expect = *e.expect ? e.expect : "257 \"" + home + "\" is the current directory.\r\n";
        EXPECT_EQ(cmd(c, e.send), expect) << e.send;
    }
    EXPECT_EQ(cmd(c, "XPWD"), "257 \"" + home + "\" is the current directory.\r\n");
    EXPECT_TRUE(ftp_server_busy());
    EXPECT_EQ(ftp_server_client(), "127.0.0.1");
    EXPECT_EQ(ftp_server_user(), "bob");
    EXPECT_EQ(cmd(c, "QUIT"), "221 Goodbye. \r\n");
    c.close();
    // The server ends the session from the message loop and not at the moment the client closes,
    // so the logout line is checked only after pumping.
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
    EXPECT_TRUE(log->has("FTP: 'bob' logged in."));
    EXPECT_TRUE(log->has("FTP: bob logged out."));
    EXPECT_FALSE(log->mentions("secret"));
    // The switch gives 0 when it changes the state and -1 when the server is already on or off as
    // asked.
    EXPECT_EQ(ftp_server_switch(true), -1);
    EXPECT_EQ(ftp_server_switch(false), 0);
    EXPECT_TRUE(log->has("FTP: stopped"));
    EXPECT_EQ(ftp_server_switch(false), -1);
}

TEST_F(FtpServerTest, LoginRefusedWithoutPasswordFileOrAnonymousRoot) {
    settings().servers.passfile = "";
    settings().servers.anonftp_dir = data_dir + "/no-such-dir";
    start();
    Peer c;
    connect(c);
    // Both logins fail at USER, before a password is asked for, and the session stays open so that
    // QUIT is still answered.
    EXPECT_EQ(cmd(c, "USER bob"), "530 Login failed.\r\n");
    EXPECT_EQ(cmd(c, "USER anonymous"), "530 Login failed.\r\n");
    EXPECT_EQ(cmd(c, "QUIT"), "221 Goodbye. \r\n");
}

TEST_F(FtpServerTest, GreetingFileMakesAMultiLineGreeting) {
    // Blank lines and lines that begin with \x01 are left out, and a bare LF goes out as CR LF.
    // The last line brings its own "220 " and so ends the multi-line reply.
    test::write_file(data.path / "ftpserv.hlo", "Welcome to the archive.\r\n\r\n\x01skipped\n220 Enjoy.\n");
    start();
    Peer c;
    ASSERT_TRUE(c.connect_to(settings().servers.ftp_port));
    std::string expected = greeting();
    // Index 3 is the character after the code. Changing the space to a hyphen gives "220-", the
    // sign that more lines follow.
    expected[3] = '-';
    EXPECT_EQ(c.reply(), expected + "Welcome to the archive.\r\n220 Enjoy.\r\n");
}

TEST_F(FtpServerTest, GuestStaysBelowTheAnonymousRoot) {
    test::write_file(data.path / "anon" / "readme.txt", "read me\n");
    test::write_file(data.path / "anon" / "pub" / "message.ftp", "This is pub.\n");
    test::write_file(data.path / "secret", "secret\n");
    // Both links lie inside the anonymous tree but lead out of it, one to a directory and one to a
    // file, so the server has to judge the target and not the name.
    fs::create_directory_symlink(data.path, data.path / "anon" / "up");
    fs::create_symlink(data.path / "secret", data.path / "anon" / "secret-link");
    start();
    Peer c;
    login_guest(c);
    EXPECT_TRUE(log->has("FTP: anonymous (me@example.org) logged in from 127.0.0.1"));
    // All rows but the last leave the session in the anonymous root, even the accepted "CWD /".
    // "CWD pub" stands at the end because the PWD check after the table needs the new directory.
    const Exchange script[] = {
        {"CWD ..", "501 CWD command not allowed.\r\n"},
        {"CDUP", "501 CWD command not allowed.\r\n"},
        {"CWD up", "501 CWD command not allowed.\r\n"},
        {"CWD /..", "501 CWD command not allowed.\r\n"},
        {"CWD /", "250 CWD command successful.\r\n"},  // the guest's "/" is the anonymous root
        {"STOR readme.txt", "550 Permission denied.\r\n"},
        {"DELE readme.txt", "550 Permission denied.\r\n"},
        {"MKD new", "550 Permission denied.\r\n"},
        {"RMD pub", "550 Permission denied.\r\n"},
        {"RETR ../secret", "550 File unavailable.\r\n"},
        {"RETR secret-link", "550 File unavailable.\r\n"},
        {"NLST /pub", "504 Parameter not accepted not implemented.\r\n"},
        {"LIST -la", "504 Parameter not accepted not implemented.\r\n"},
        {"CWD pub", "250-This is pub.\r\n250 CWD command successful.\r\n"},
    };
    for (const Exchange& e : script) EXPECT_EQ(cmd(c, e.send), e.expect) << e.send;
    // A guest sees paths below the anonymous root, not where it lies on this disk.
    EXPECT_EQ(cmd(c, "PWD"), "257 \"/pub\" is the current directory.\r\n");
    // The same command was refused in the root; from /pub it leads up to the root and no further.
    EXPECT_EQ(cmd(c, "CWD .."), "250 CWD command successful.\r\n");
    EXPECT_EQ(cmd(c, "XPWD"), "257 \"/\" is the current directory.\r\n");
    // No TYPE was sent, so the session is still in the ASCII type it starts with: 8 bytes on disk
    // arrive as 9.
    const Transfer got = fetch(c, "RETR readme.txt");
    EXPECT_EQ(got.data, "read me\r\n") << "type A sends CR LF";
    // A new name is stored in the current directory; an existing one may not be replaced.
    const Transfer put = store(c, "STOR sub/new.txt", "new\r\n");
    EXPECT_EQ(put.done, "226 Transfer complete.\r\n");
    // There is no directory sub. The path in the name is dropped, so the file lands directly in
    // the anonymous root, with its CR LF turned into LF.
    EXPECT_EQ(test::read_file(data.path / "anon" / "new.txt"), "new\n");
    EXPECT_EQ(cmd(c, "STOR new.txt"), "550 Permission denied.\r\n");
}

// The access list compares user names exactly and the password file without case: a login
// goes on under the name as the password file spells it, whatever the client typed.
TEST_F(FtpServerTest, LoginTakesTheUserNameAsThePasswordFileSpellsIt) {
    // The entry gives bob nothing but 'l' on home. That MKD is refused shows that the entry was
    // found, and so that the session runs as "bob", although the reply to USER still repeats the
    // name as typed.
    test::write_file(data.path / "INET.ACL", home + " bob:l\n");
    start();
    Peer c;
    connect(c);
    EXPECT_EQ(cmd(c, "USER BOB"), "331 Password required for BOB.\r\n");
    EXPECT_EQ(cmd(c, "PASS secret"), "230 bob logged in.\r\n");
    EXPECT_EQ(ftp_server_user(), "bob");
    EXPECT_EQ(cmd(c, "MKD made"), "550 Permission denied.\r\n");
    EXPECT_FALSE(fs::exists(data.path / "home" / "made"));
    EXPECT_TRUE(log->has("FTP: 'bob' logged in."));
}

// A directory message is text anyone with write access may have put there: it goes out as
// continuation lines that cannot end the reply, and guests cannot store one.
TEST_F(FtpServerTest, DirectoryMessageCannotPassForReplies) {
    // Each line is a case of its own. The first gets the code and a hyphen; "250 fake reply" gets
    // a space in front, so that no client takes it for the end of the reply; the line beginning
    // with \x01 is dropped; and the bell character is taken out of the last one.
    test::write_file(data.path / "anon" / "pub" / "message.ftp",
                     "Welcome\n250 fake reply\n\x01skipped\nbell\x07 rings\r\n");
    start();
    Peer c;
    login_guest(c);
    EXPECT_EQ(cmd(c, "CWD pub"),
              "250-Welcome\r\n 250 fake reply\r\nbell rings\r\n250 CWD command successful.\r\n");
    // A line left over from the CWD reply would be read here in place of the 200.
    EXPECT_EQ(cmd(c, "NOOP"), "200 Okay.\r\n") << "the client is still in step";
    EXPECT_EQ(cmd(c, "CDUP"), "250 CWD command successful.\r\n");
    // The session is back in the root, where no message.ftp exists, so the refusal comes from the
    // name and not from the rule against replacing files. Capitals make no difference.
    for (const char* name : {"STOR message.ftp", "STOR MESSAGE.FTP"}) EXPECT_EQ(cmd(c, name), "550 Permission denied.\r\n");
    EXPECT_FALSE(fs::exists(data.path / "anon" / "message.ftp"));
    // A control character in a name the reply repeats does not break the reply's line.
    c.send("STOR a\rb\r\n");
    EXPECT_EQ(c.reply().substr(0, 30), "150 ASCII connection for a?b (");
    // No PORT was sent in this session and nobody waits for the server's call, so the transfer
    // ends right after its 150 line.
    EXPECT_EQ(c.reply(), "425 Can't open data connection.\r\n");
}

// A data connection that breaks off is a failed upload: 426, and the part that arrived
// does not stay under the file's name.
TEST_F(FtpServerTest, ResetDuringStoreIsAFailedTransferAndLeavesNoFile) {
    start();
    Peer c;
    login_guest(c);
    DataListener listener;
    EXPECT_EQ(cmd(c, listener.port_command()), "200 PORT command successful.\r\n");
    // More than the socket buffers hold, so the server is reading when the reset comes.
    auto data_side =
        std::async(std::launch::async, [&listener] { return listener.send_then_reset(std::string(32 << 20, 'r')); });
    c.send("STOR part.bin\r\n");
    EXPECT_EQ(c.reply().substr(0, 3), "150");
    // 32 MiB through the server first: slow under the sanitizers on a busy machine.
    EXPECT_EQ(c.reply(60000), "426 Connection closed; transfer aborted.\r\n");
    test::pump_until([&] { return data_side.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(data_side.get());
    // The server had already stored part of the data, so it has to delete the file again when the
    // transfer fails.
    EXPECT_FALSE(fs::exists(data.path / "anon" / "part.bin"));
    // Only the data connection was reset; the control connection has to go on answering.
    EXPECT_EQ(cmd(c, "NOOP"), "200 Okay.\r\n");
}

// A file the disk cannot take is reported as such in both types (binary data goes into the
// file without passing through the program, text through the line-end conversion).
TEST_F(FtpServerTest, UploadTheDiskCannotHoldIsReported) {
    start();
    Peer c;
    login_bob(c);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The file size limit plays the part of the full disk. Exceeding it raises SIGXFSZ, which ends
    // the process by default; with the signal ignored, the write fails with EFBIG instead. The
    // signal therefore has to be dealt with before the limit is set.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again without privileges. 100000
    // bytes is far below the 3 << 20, or 3145728, bytes that the client sends.
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (const char* type : {"TYPE I", "TYPE A"}) {
        cmd(c, type);
        DataListener listener;
        // Each pass has a new listener, so PORT has to be sent again for the second type.
        cmd(c, listener.port_command());
        // The server stops reading when the file is full: the client's send may fail then.
        auto data_side = std::async(std::launch::async, [&listener] { listener.send_all(std::string(3 << 20, 'f')); });
        c.send("STOR full.bin\r\n");
        EXPECT_EQ(c.reply().substr(0, 4), "150 ");
        EXPECT_EQ(c.reply(), "552 Disk write error, probably disk full.\r\n") << type;
        test::pump_until([&] { return data_side.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        data_side.get();
        // A missing file is no error for remove. The call makes sure that the second pass starts
        // without a file of this name.
        fs::remove(data.path / "home" / "full.bin");
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit is lifted before the signal gets its old handling back; in the reverse order a
    // large write in between could end the process.
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(log->has("FTP: disk full on file receive."));
    EXPECT_EQ(cmd(c, "NOOP"), "200 Okay.\r\n");
}

TEST_F(FtpServerTest, PortNamesOnlyTheClientItselfAndAnUnprivilegedPort) {
    start();
    Peer c;
    login_bob(c);
    // Four numbers are the address and two the port, as high * 256 + low: 4,1 is 1025 and 0,21 is
    // 21. Large values must not wrap into valid ones: 8388608 * 256 is 2^31, one more than a
    // 32-bit int holds, and 4294967423 is 2^32 + 127, which would be cut down to 127. Wrong values
    // bring 500, a list of the wrong form 504.
    const Exchange script[] = {
        {"PORT 10,0,0,1,4,1", "500 Illegal PORT command.\r\n"},
        {"PORT 127,0,0,1,0,21", "500 Illegal PORT command.\r\n"},
        {"PORT 127,0,0,1,300,1", "500 Illegal PORT command.\r\n"},
        {"PORT 127,0,0,1,-1,1", "500 Illegal PORT command.\r\n"},
        {"PORT 127,0,0,1,8388608,0", "500 Illegal PORT command.\r\n"},
        {"PORT 127,0,0,1,4,99999999999999999999", "500 Illegal PORT command.\r\n"},
        {"PORT 4294967423,0,0,1,4,1", "500 Illegal PORT command.\r\n"},
        {"PORT 1,2,3", "504 Parameter not accepted not implemented.\r\n"},
        {"PORT 127,0,0,1,4,x", "504 Parameter not accepted not implemented.\r\n"},
        {"PORT 127,0,0,1,4,0", "200 PORT command successful.\r\n"},
    };
    for (const Exchange& e : script) EXPECT_EQ(cmd(c, e.send), e.expect) << e.send;
    // A refused PORT leaves the data address alone: no connection reaches the other host.
    DataListener elsewhere("127.0.0.2");
    EXPECT_EQ(cmd(c, elsewhere.port_command()), "500 Illegal PORT command.\r\n");
    test::write_file(data.path / "home" / "f", "x");
    c.send("RETR f\r\n");
    // The address is still the one from the last accepted PORT in the table, where 4,0 means 4 *
    // 256 + 0 = 1024.
    EXPECT_EQ(c.reply(), "150 ASCII data connection for f (127.0.0.1,1024) (1 bytes).\r\n");
    EXPECT_EQ(c.reply(), "425 Can't open data connection.\r\n");
    EXPECT_FALSE(elsewhere.has_waiting_connection());
    EXPECT_TRUE(log->has("FTP: unable to open data connection"));
}

TEST_F(FtpServerTest, ListingsAndTransfersInBothTypes) {
    test::write_file(data.path / "home" / "a.txt", "alpha\n");
    // Names with a leading dot do not appear in listings: the expected lines below hold only a.txt
    // and docs/.
    test::write_file(data.path / "home" / ".hidden", "h");
    start();
    Peer c;
    login_bob(c);
    const Transfer nlst = fetch(c, "NLST");
    EXPECT_EQ(nlst.opened,
              "150 Opened data connection for 'ls' (127.0.0.1," + std::to_string(nlst.port) + ") (0 bytes).\r\n");
    EXPECT_EQ(nlst.data, "a.txt\r\ndocs/\r\n");
    EXPECT_EQ(nlst.done, "226 Transfer complete.\r\n");
    const Transfer list = fetch(c, "LIST");
    // The name is padded to 20 columns, followed by a space and the size right-aligned in 12. For
    // "a.txt" that is 5 + 15, then 1, then 11 blanks and the 6. The size is the one on disk,
    // without the CR that type A adds, and a directory shows 0.
    const std::regex lines(
        "a\\.txt {15}  {11}6  \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d\r\n"
        "docs/ {15}  {11}0  \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d\r\n");
    EXPECT_TRUE(std::regex_match(list.data, lines)) << list.data;
    EXPECT_EQ(fetch(c, "NLST *.txt").data, "a.txt\r\n");
    // When nothing matches, the answer comes at once, without a 150 line or a data connection.
    EXPECT_EQ(cmd(c, "NLST *.none"), "501 File not found.\r\n");

    std::string binary;
    // 7 and 256 have no common factor, so each full block of 256 bytes holds every byte value
    // once, CR, LF and zero among them, and a line-end conversion would be noticed. 300000 is 1171
    // * 256 + 224, so the last block is partial.
    for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7) % 256));
    EXPECT_EQ(cmd(c, "TYPE I"), "200 Type set to I, binary transfer mode.\r\n");
    const Transfer up = store(c, "STOR docs/blob.bin", binary);
    // Only the start is compared, because the port behind the address changes from run to run.
    EXPECT_EQ(up.opened.substr(0, 48), "150 Binary connection for docs/blob.bin (127.0.0");
    EXPECT_EQ(up.done, "226 Transfer complete.\r\n");
    EXPECT_EQ(test::read_file(data.path / "home" / "docs" / "blob.bin"), binary);
    struct stat st {};
    ASSERT_EQ(::stat((data.path / "home" / "docs" / "blob.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const Transfer down = fetch(c, "RETR docs/blob.bin");
    EXPECT_EQ(down.data, binary);
    EXPECT_NE(down.opened.find("(300000 bytes).\r\n"), std::string::npos) << down.opened;
    EXPECT_EQ(down.done, "226 Transfer complete.\r\n");

    EXPECT_EQ(cmd(c, "TYPE A"), "200 Type set to A, ASCII transfer mode.\r\n");
    const Transfer text = store(c, "STOR t.txt", "one\r\ntwo\r\n");
    EXPECT_EQ(text.opened.substr(0, 33), "150 ASCII connection for t.txt (1");
    // The two CRs are gone on disk, and the RETR in the next line has to put them back.
    EXPECT_EQ(test::read_file(data.path / "home" / "t.txt"), "one\ntwo\n");
    EXPECT_EQ(fetch(c, "RETR t.txt").data, "one\r\ntwo\r\n");
    EXPECT_TRUE(log->has("FTP: receiving 'docs/blob.bin'"));
    EXPECT_TRUE(log->has("FTP: sending 'docs/blob.bin'"));
    EXPECT_TRUE(log->has("FTP: done."));

    // MKD and DELE take a plain name, and a slash in it brings 504, whereas STOR and RETR accepted
    // docs/blob.bin above. The repeated commands show the replies for a directory that already
    // exists or is gone.
    EXPECT_EQ(cmd(c, "MKD made"), "250 MKD command successful.\r\n");
    EXPECT_EQ(cmd(c, "MKD made"), "550 MKD command failed.\r\n");
    EXPECT_EQ(cmd(c, "MKD a/b"), "504 Parameter not accepted not implemented.\r\n");
    EXPECT_EQ(cmd(c, "RMD made"), "250 RMD command successful.\r\n");
    EXPECT_EQ(cmd(c, "RMD made"), "501 Directory not present or syntax error.\r\n");
    EXPECT_EQ(cmd(c, "DELE t.txt"), "250 DELE command successful.\r\n");
    EXPECT_EQ(cmd(c, "DELE t.txt"), "501 File not found.\r\n");
    EXPECT_EQ(cmd(c, "DELE docs"), "501 DELE command failed.\r\n");
    EXPECT_EQ(cmd(c, "DELE ../x"), "504 Parameter not accepted not implemented.\r\n");
    EXPECT_EQ(cmd(c, "RETR missing"), "550 File unavailable.\r\n");
    EXPECT_FALSE(fs::exists(data.path / "home" / "t.txt"));
    for (const char* line : {"FTP: created 'made'", "FTP: removed 'made'", "FTP: deleted 't.txt'"})
        EXPECT_TRUE(log->has(line)) << line;
}

TEST_F(FtpServerTest, NamedUserRightsComeFromTheAccessList) {
    settings().servers.acl_allow_default = false;
    test::write_file(data.path / "INET.ACL", home + "/docs bob:lwd\n" + home + " bob:l\n" + home + "/* bob:lr\n");
    fs::create_directory(data.path / "home" / "pub");
    test::write_file(data.path / "home" / "docs" / "old.txt", "old");
    test::write_file(data.path / "home" / "pub" / "ok.txt", "ok");
    test::write_file(data.path / "outside.txt", "outside");
    // The link lies in pub, where reading is allowed, but its target lies beside home, where no
    // entry applies.
    fs::create_symlink(data.path / "outside.txt", data.path / "home" / "pub" / "link.txt");
    start();
    Peer c;
    login_bob(c);
    EXPECT_EQ(fetch(c, "NLST").data, "docs/\r\npub/\r\n");
    EXPECT_EQ(fetch(c, "RETR pub/ok.txt").data, "ok");
    const Exchange script[] = {
        {"STOR here.txt", "550 Permission denied.\r\n"},      // no 'w' in home
        {"MKD here", "550 Permission denied.\r\n"},           // creating is writing
        {"DELE docs", "550 Permission denied.\r\n"},          // no 'd' in home
        {"RETR docs/old.txt", "550 Permission denied.\r\n"},  // no 'r' in docs
        {"RETR pub/link.txt", "550 Permission denied.\r\n"},  // the file really is elsewhere
        {"STOR docs/old.txt", "550 Permission denied.\r\n"},  // no 'o' in docs
        {"CWD /", "501 CWD command not allowed.\r\n"},        // the default denies
        {"CWD docs", "250 CWD command successful.\r\n"},     {"DELE old.txt", "250 DELE command successful.\r\n"},
    };
    for (const Exchange& e : script) EXPECT_EQ(cmd(c, e.send), e.expect) << e.send;
    // Logging in needs the list's consent for the login directory.
    test::write_file(data.path / "INET.ACL", home + " alice:all\n");
    EXPECT_EQ(cmd(c, "USER bob"), "331 Password required for bob.\r\n");
    // USER begins a new login within the same session, and the rewritten list applies without
    // restarting the server. The password is right, but the list no longer gives bob anything in
    // home.
    EXPECT_EQ(cmd(c, "PASS secret"), "530 Login failed.\r\n");
}

// Sessions run side by side, each with its own login and directory, up to the limit; a
// caller beyond it is told so and closed while the others go on.
TEST_F(FtpServerTest, SeveralClientsAtOnceUpToTheLimit) {
    settings().servers.ftp_max_clients = 2;
    start();
    Peer first, second, third;
    login_bob(first);
    login_guest(second);
    // Only the first session moves; the PWD replies further down show that each one keeps its own
    // directory.
    EXPECT_EQ(cmd(first, "CWD docs"), "250 CWD command successful.\r\n");
    ASSERT_TRUE(third.connect_to(settings().servers.ftp_port));
    // The caller over the limit gets this line in place of the greeting, and then the end of the
    // connection.
    EXPECT_EQ(third.read_to_end(), "421 Too many users, try again later.\r\n");
    EXPECT_TRUE(third.closed());
    EXPECT_TRUE(log->has("FTP: too many users, 127.0.0.1 refused"));
    EXPECT_EQ(cmd(first, "PWD"), "257 \"" + home + "/docs\" is the current directory.\r\n");
    EXPECT_EQ(cmd(second, "PWD"), "257 \"/\" is the current directory.\r\n");
    EXPECT_EQ(ftp_server_sessions(), 2u);
    EXPECT_EQ(cmd(first, "QUIT"), "221 Goodbye. \r\n");
    first.close();
    // A place becomes free only when the server has ended the session, so the wait has to come
    // before the third client tries again.
    ASSERT_TRUE(test::pump_until([] { return ftp_server_sessions() == 1; }));
    EXPECT_TRUE(ftp_server_busy());
    connect(third);
    EXPECT_EQ(cmd(third, "QUIT"), "221 Goodbye. \r\n");
    second.close();
    third.close();
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
}

// With asynchronous notification and no poll at all, sessions, passive and active
// transfers run on socket notifications alone.
TEST_F(FtpServerTest, RunsOnNotificationsAloneInAsyncMode) {
    kill_timer(console, 1);  // the stand-in console's poll
    // The mode is chosen before start(), so that the listener and all connections after it are
    // opened under it.
    comm_set_async(true);
    test::write_file(data.path / "home" / "a.txt", "alpha\n");
    start();
    Peer c, other;
    login_bob(c);
    login_guest(other);
    EXPECT_EQ(fetch(c, "RETR a.txt").data, "alpha\r\n");
    const std::string epsv = cmd(other, "EPSV");
    std::smatch m;
    // The port stands between the bars, as in "|||40000|", and ends up in m[1]. The client
    // connects to it before it asks for the listing.
    ASSERT_TRUE(std::regex_search(epsv, m, std::regex("\\|\\|\\|(\\d+)\\|"))) << epsv;
    Peer data_peer;
    ASSERT_TRUE(data_peer.connect_to(std::stoi(m[1])));
    other.send("NLST\r\n");
    EXPECT_EQ(other.reply().substr(0, 4), "150 ");
    EXPECT_EQ(data_peer.read_to_end(), "pub/\r\n");
    EXPECT_EQ(other.reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(cmd(c, "QUIT"), "221 Goodbye. \r\n");
    EXPECT_EQ(cmd(other, "QUIT"), "221 Goodbye. \r\n");
    c.close();
    other.close();
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
}

// With no descriptor left the listener cannot take a call: one line says so, and once
// descriptors are free again the waiting client is served.
TEST_F(FtpServerTest, ListenerOutOfDescriptorsLogsOnceAndRecovers) {
    start();
    // Every descriptor but one is taken; the client's socket takes that one.
    std::vector<int> taken;
    // dup(0) hands out copies of one descriptor until the process has reached its limit and the
    // call returns -1. The bound of 100000 ends the loop where that limit is higher.
    for (int fd; (fd = ::dup(0)) >= 0 && taken.size() < 100000;) taken.push_back(fd);
    ASSERT_FALSE(taken.empty());
    ::close(taken.back());
    taken.pop_back();
    Peer c;
    // The kernel completes the connection while it waits in the listen queue, so connect_to can
    // succeed although the server is not able to accept the call.
    const bool connected = c.connect_to(settings().servers.ftp_port);
    // 24 is EMFILE on Linux: the process has too many open files.
    test::pump_until([&] { return log->mentions("comm_accept: accept() error 24"); }, 3000);
    // The failure lasts a while: still one line.
    test::pump_until([] { return false; }, 300);
    // The descriptors are given back before the assertions; a failure there would otherwise end
    // the test with none left.
    for (int fd : taken) ::close(fd);
    ASSERT_TRUE(connected);
    EXPECT_EQ(std::count(log->lines.begin(), log->lines.end(), "comm_accept: accept() error 24"), 1);
    EXPECT_EQ(c.reply(), greeting());
    EXPECT_EQ(cmd(c, "QUIT"), "221 Goodbye. \r\n");
}

// Passive data connections: the listener is on this end of the control connection and
// takes the client's call only; a call from another address is refused and logged.
TEST_F(FtpServerTest, PassiveAndExtendedPassiveTransfers) {
    test::write_file(data.path / "home" / "a.txt", "alpha\n");
    settings().servers.pasv_min_port = servers_test::free_port();
    // Lowest and highest port are the same, so the range holds a single port that the reply can be
    // checked against.
    settings().servers.pasv_max_port = settings().servers.pasv_min_port;
    start();
    Peer c;
    login_bob(c);
    const std::string pasv = cmd(c, "PASV");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(pasv, m, std::regex("227 Entering Passive Mode \\(127,0,0,1,(\\d+),(\\d+)\\)\\.\r\n")))
        << pasv;
    // The reply splits the port into two bytes: 156 and 64 would mean 156 * 256 + 64 = 40000.
    const int port = std::stoi(m[1]) * 256 + std::stoi(m[2]);
    EXPECT_EQ(port, settings().servers.pasv_min_port) << "the port comes from the configured range";
    Peer stranger;
    ASSERT_TRUE(stranger.connect_to(port, 0, "127.0.0.1", "127.0.0.2"));
    EXPECT_EQ(stranger.read_to_end(), "");
    EXPECT_TRUE(stranger.closed());
    EXPECT_TRUE(log->has("comm_accept: refused a call from 127.0.0.2"));
    Peer data_peer;
    ASSERT_TRUE(data_peer.connect_to(port));
    c.send("RETR a.txt\r\n");
    // The reply names the size on disk, 6 bytes; with the CR that type A adds, 7 arrive.
    EXPECT_EQ(c.reply(), "150 ASCII data connection for a.txt (127.0.0.1," + std::to_string(port) + ") (6 bytes).\r\n");
    EXPECT_EQ(data_peer.read_to_end(), "alpha\r\n");
    EXPECT_EQ(c.reply(), "226 Transfer complete.\r\n");

    EXPECT_EQ(cmd(c, "TYPE I"), "200 Type set to I, binary transfer mode.\r\n");
    const std::string epsv = cmd(c, "EPSV");
    ASSERT_TRUE(std::regex_match(epsv, m, std::regex("229 Entering Extended Passive Mode \\(\\|\\|\\|(\\d+)\\|\\)\r\n")))
        << epsv;
    // The command comes first this time, the call after it.
    c.send("STOR up.bin\r\n");
    EXPECT_EQ(c.reply().substr(0, 39), "150 Binary connection for up.bin (127.0");
    Peer upload;
    ASSERT_TRUE(upload.connect_to(std::stoi(m[1])));
    const std::string blob(3 << 20, 'u');
    upload.send(blob);
    // Closing the data connection marks the end of the file in stream mode, so the server can send
    // its 226 only after this.
    upload.close();
    EXPECT_EQ(c.reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(test::read_file(data.path / "home" / "up.bin"), blob);
    EXPECT_EQ(cmd(c, "QUIT"), "221 Goodbye. \r\n");
}

// The server closes first here; listening again on the same port at once needs the
// listener's SO_REUSEADDR despite the closed connection's TIME_WAIT.
TEST_F(FtpServerTest, SilentClientIsCutOffAndTheNextOneServed) {
    servers_set_idle_limits_for_tests(200, 60000);
    start();
    Peer silent;
    connect(silent);
    // The client has sent nothing since it connected. Reading to the end also shows that the
    // server closes the connection after its 421 line.
    EXPECT_EQ(silent.read_to_end(), "421 Timeout.\r\n");
    EXPECT_TRUE(log->has("FTP: connection timed out"));
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
    Peer next;
    connect(next);
}

TEST_F(FtpServerTest, SwitchingOffDuringATransferClosesEverything) {
    start();
    Peer c;
    login_bob(c);
    DataListener listener;
    cmd(c, listener.port_command());
    // The client sends part of a file and then waits; the server is switched off from a
    // timer while its receive loop runs.
    auto data_side =
        std::async(std::launch::async, [&listener] { return listener.send_all(std::string(100000, 'x'), true); });
    const fs::path file = data.path / "home" / "big.bin";
    int ticks = 0;
    const Hwnd switcher = create_window("TestSwitcher", "", 0, 0, [&](Hwnd h, unsigned m, WParam, LParam) -> LResult {
        // Five ticks have to pass and the file has to exist, so the upload has really begun when
        // the server is switched off. The timer is stopped first, so that a tick handled during
        // the switch-off cannot ask for it a second time.
        if (m == WM_TIMER && ++ticks >= 5 && fs::exists(file)) {
            kill_timer(h, 1);
            ftp_server_switch(false);
        }
        return 0;
    });
    set_timer(switcher, 1, 20);
    c.send("STOR big.bin\r\n");
    EXPECT_EQ(c.reply().substr(0, 3), "150");
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_running(); }));
    destroy_window(switcher);
    test::pump_until([&] { return data_side.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(data_side.get());
    // The broken-off transfer gets no closing reply: after the 150 line the control connection
    // simply ends.
    EXPECT_TRUE(c.read_to_end().empty());
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(log->has("FTP: stopped"));
}

}  // namespace
