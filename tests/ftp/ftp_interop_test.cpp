// The FTP client against real servers from Debian (vsftpd, pyftpdlib) on loopback, driven
// by typed command lines; what it shows is checked together with the server's disk.
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "tests/ftp/ftp_servers.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using ftptest::FtpEnv;
using ftptest::Script;

// The C++ standard fixes the output of mt19937 for a given seed, so a failing comparison comes
// back with the same bytes on the next run. Masking with 0xFF allows every byte value, including
// NUL, CR and LF, which a wrong line-end conversion would alter.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// One client window and one server; login() answers the prompts of the automatic login.
template <class Server>
class Interop : public ::testing::Test {
protected:
    // Takes ownership of s before the first assertion, so an early return does not leak it. The
    // derived fixtures call this from SetUp(), where a fatal failure makes GoogleTest skip the
    // test body.
    void start(Server* s) {
        server.reset(s);
        ASSERT_TRUE(server->running()) << server->error();
        window = env->open_window();
    }
    void login() {
        // The answers are in place before open is typed, because the login asks for them on its
        // way.
        script.at_prompt("Username: ", server->user);
        script.at_prompt("Password: ", server->password);
        ftptest::set_script(&script);
        ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(server->port())));
        // An emptied script alone does not prove the login is over: the server's reply to the
        // password may still be on its way. Waiting for the command prompt as well covers that
        // last step.
        ASSERT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
        ASSERT_TRUE(ftp_is_connected()) << ftptest::screen_all();
    }
    bool run(const std::string& line) { return ftptest::run(window, line, 60000); }
    void TearDown() override {
        // The client side goes down first, while the server object still exists. The two counts
        // are read after both resets, since an open window or a running timer would be normal
        // before them.
        env.reset();
        server.reset();
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_window_count(), 0u);
    }

    // Declared first and so destroyed last, after the server that was given its path.
    test::TempDir server_dir;
    // Optional so that TearDown() can destroy it before the checks and PassiveInterop can replace
    // it with one built from other settings.
    std::optional<FtpEnv> env{std::in_place};
    std::unique_ptr<Server> server;
    // login() registers the address of this member. Assigning a fresh Script{} later therefore
    // swaps the expected prompts without another set_script() call.
    Script script;
    Hwnd window = 0;
};

// Denying XMKD, XPWD and XRMD forces the client to repeat these requests under the plain command
// names.
class VsftpdAnonymous : public Interop<ftptest::Vsftpd> {
protected:
    void SetUp() override {
        start(new ftptest::Vsftpd(server_dir.str(), ftptest::Vsftpd::Mode::Anonymous,
                                  {"-ocmds_denied=XMKD,XPWD,XRMD"}));
    }
};

TEST_F(VsftpdAnonymous, LoginWithMultiLine230ListingsAndDirectories) {
    // The client sees server->files as /pub, so this file shows up in the listings after "cd pub".
    test::write_file(server->files + "/listed.txt", "x");
    login();
    // One string across three lines checks that the "230-" lines and the closing "230 " line
    // appear in order with nothing between them.
    EXPECT_TRUE(ftptest::screen_has("230-Welcome to the test server.\n230-Uploads go to pub.\n230 Login successful."))
        << ftptest::screen_all();
    EXPECT_TRUE(run("cd pub"));
    EXPECT_TRUE(ftptest::screen_has("250 Directory successfully changed."));
    EXPECT_TRUE(run("ls"));
    // The newlines on both sides demand a line holding the bare name. The dir check below asks for
    // a space before the name instead, as it ends a longer line there.
    EXPECT_TRUE(ftptest::screen_has("\nlisted.txt\n"));
    EXPECT_TRUE(run("dir"));
    EXPECT_TRUE(ftptest::screen_has(" listed.txt\n"));
    // XPWD is refused here, PWD answers.
    EXPECT_TRUE(run("pwd"));
    EXPECT_TRUE(ftptest::screen_has("550 Permission denied.\n257 \"/pub\" is the current directory"));
    EXPECT_TRUE(run("mkdir newdir"));
    EXPECT_TRUE(ftptest::screen_has("550 Permission denied.\nTrying again...\n257 \"/pub/newdir\" created"));
    EXPECT_TRUE(fs::is_directory(server->files + "/newdir"));
    EXPECT_TRUE(run("rmdir newdir"));
    // XRMD is denied too, so the directory can be gone only if the client got past that refusal.
    EXPECT_FALSE(fs::exists(server->files + "/newdir"));
    EXPECT_TRUE(run("cd .."));
    EXPECT_TRUE(run("pwd"));
    EXPECT_TRUE(ftptest::screen_has("257 \"/\" is the current directory"));
    EXPECT_TRUE(run("close"));
    EXPECT_TRUE(ftptest::screen_has("221 Goodbye."));
    EXPECT_FALSE(ftp_is_connected());
}

TEST_F(VsftpdAnonymous, TransfersKeepBinaryBytesAndTurnLineEndsInAscii) {
    // 300000 random bytes can be expected to hold four or five CR LF pairs (300000 / 65536),
    // enough for a stray conversion to change the checksum.
    const std::string binary = random_bytes(300000, 1);
    test::write_file(env->work_dir + "/data.bin", binary);
    test::write_file(env->work_dir + "/text.txt", "line one\nline two\n");
    test::write_file(server->files + "/plain.txt", "unix\nlines\n");
    login();
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("binary"));
    ASSERT_TRUE(run("put data.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(server->files + "/data.bin")), ftptest::checksum(binary));
    // The second name is the local one. Downloads land in save_dir and uploads come from work_dir,
    // so the file read back cannot be the one that was sent.
    ASSERT_TRUE(run("get data.bin back.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/back.bin")), ftptest::checksum(binary));
    EXPECT_TRUE(ftptest::screen_has("Transferred 300000 bytes in "));
    ASSERT_TRUE(run("ascii"));
    ASSERT_TRUE(run("put text.txt"));
    // vsftpd keeps what came over the wire: the CR LF our ASCII send made.
    EXPECT_EQ(test::read_file(server->files + "/text.txt"), "line one\r\nline two\r\n");
    ASSERT_TRUE(run("get plain.txt"));
    EXPECT_EQ(test::read_file(env->save_dir + "/plain.txt"), "unix\nlines\n");
    // vsftpd sends a file as it is in ASCII too: its CR LF is stored as LF, and a binary
    // download of the same file keeps them.
    test::write_file(server->files + "/dos.txt", "dos\r\nlines\r\nbare\rcr\r\n");
    ASSERT_TRUE(run("get dos.txt"));
    // Just the CR directly before an LF is dropped: "bare\rcr\r\n" becomes "bare\rcr\n", with the
    // lone CR kept.
    EXPECT_EQ(test::read_file(env->save_dir + "/dos.txt"), "dos\nlines\nbare\rcr\n");
    ASSERT_TRUE(run("binary"));
    ASSERT_TRUE(run("get dos.txt dos.bin"));
    EXPECT_EQ(test::read_file(env->save_dir + "/dos.bin"), "dos\r\nlines\r\nbare\rcr\r\n");
    // 550 after PORT: nothing is left behind locally.
    EXPECT_FALSE(ftp_execute("get missing.txt"));
    EXPECT_TRUE(ftptest::screen_has("550 Failed to open file."));
    EXPECT_FALSE(fs::exists(env->save_dir + "/missing.txt"));
    // The refused transfer must also give up its data connection; -1 is the value for none.
    EXPECT_EQ(ftp_session().data, -1);
}

TEST_F(VsftpdAnonymous, MultipleFileCommandsWithAndWithoutPrompting) {
    // Each file contains its own name, so reading it back also shows that no contents were
    // swapped.
    for (const char* name : {"m1.dat", "m2.dat", "m3.dat"}) test::write_file(env->work_dir + "/" + name, name);
    login();
    ASSERT_TRUE(run("cd pub"));
    // Prompting on: the second file is declined.
    script = Script{};
    // An empty answer takes the default in brackets, here y, so m1.dat is sent.
    script.at_prompt("mput m1.dat (y/n)[y]? ", "");
    script.at_prompt("mput m2.dat (y/n)[y]? ", "n");
    script.at_prompt("mput m3.dat (y/n)[y]? ", "y");
    ASSERT_TRUE(run("mput *.dat"));
    // Shows that the prompts were all used up, including the one for m3.dat after m2.dat was
    // declined.
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(fs::exists(server->files + "/m1.dat"));
    EXPECT_FALSE(fs::exists(server->files + "/m2.dat"));
    EXPECT_EQ(test::read_file(server->files + "/m3.dat"), "m3.dat");
    ASSERT_TRUE(run("prompt off"));
    // Sends the file declined above; with prompting off, no scripted answer is needed.
    ASSERT_TRUE(run("mput m2*"));
    EXPECT_EQ(test::read_file(server->files + "/m2.dat"), "m2.dat");
    ASSERT_TRUE(run("mget m*.dat"));
    for (const char* name : {"m1.dat", "m2.dat", "m3.dat"})
        EXPECT_EQ(test::read_file(env->save_dir + "/" + name), name) << name;
    // mdelete leaves names beginning with '.' alone.
    test::write_file(server->files + "/.keep", "k");
    // The later steps build on this state: "mdelete *" must then remove renamed.dat and m2.dat but
    // not .keep.
    ASSERT_TRUE(run("rename m1.dat renamed.dat"));
    EXPECT_FALSE(fs::exists(server->files + "/m1.dat"));
    EXPECT_TRUE(fs::exists(server->files + "/renamed.dat"));
    ASSERT_TRUE(run("mdelete *"));
    EXPECT_TRUE(fs::exists(server->files + "/.keep"));
    EXPECT_FALSE(fs::exists(server->files + "/renamed.dat"));
    EXPECT_FALSE(fs::exists(server->files + "/m2.dat"));
    // With prompting on, mdelete asks and "(y/n)[n]" declines on an empty answer.
    test::write_file(server->files + "/stays.txt", "s");
    ASSERT_TRUE(run("prompt on"));
    script = Script{};
    script.at_prompt("mdelete stays.txt (y/n)[n]? ", "");
    ASSERT_TRUE(run("mdelete stays.txt"));
    EXPECT_TRUE(fs::exists(server->files + "/stays.txt"));
}

TEST_F(VsftpdAnonymous, TakeFileStopsAtTheFailingLine) {
    test::write_file(env->work_dir + "/up.txt", "u");
    // The first line succeeds, the second fails and the third must not run. Since up.txt does
    // exist in work_dir, its absence on the server shows that the file stopped at the get.
    test::write_file(env->work_dir + "/steps.txt", "cd pub\nget missing.txt\nput up.txt\n");
    login();
    ASSERT_TRUE(run("take steps.txt"));
    // The lines of the take file may still be running when run() returns, so the checks wait until
    // it is inactive and the prompt is back.
    ASSERT_TRUE(test::pump_until([] { return !ftp_session().take_active && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(ftptest::screen_has("550 Failed to open file."));
    EXPECT_FALSE(fs::exists(server->files + "/up.txt"));
}

TEST_F(VsftpdAnonymous, CtrlCDuringALargeGetAbortsAndTheSessionGoesOn) {
    {
        // The inner block closes the stream, so the full 64 MiB are written out before the client
        // asks for the file.
        std::ofstream big(server->files + "/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) big << block;
    }
    login();
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("binary"));
    script = Script{};
    // Set up before the get because the key has to arrive during it. It fires once more than 2 MiB
    // (2097152 bytes) are counted, well short of the 64 MiB end.
    script.when([] { return ftp_session().bytes > (2 << 20); }, [this] { ftptest::type_ctrl_c(window); });
    ASSERT_TRUE(run("get big.bin"));
    EXPECT_TRUE(ftptest::screen_has("^C..."));
    // file_size() throws if the file does not exist, so this also requires that the partial
    // download is kept.
    EXPECT_LT(fs::file_size(env->save_dir + "/big.bin"), 64u << 20);
    EXPECT_EQ(ftp_session().data, -1);
    // An answer to pwd needs a control connection that is still open and in step after the abort.
    EXPECT_TRUE(run("pwd"));
    EXPECT_TRUE(ftptest::screen_has("257 \"/pub\" is the current directory")) << ftptest::screen_all();
}

class VsftpdIdle : public Interop<ftptest::Vsftpd> {
protected:
    void SetUp() override {
        // vsftpd counts this timeout in seconds, so one idle second after login brings the close
        // the test waits for.
        start(new ftptest::Vsftpd(server_dir.str(), ftptest::Vsftpd::Mode::Anonymous, {"-oidle_session_timeout=1"}));
    }
};

TEST_F(VsftpdIdle, ServerClosingTheConnectionIsShown) {
    login();
    ASSERT_TRUE(test::pump_until([] { return !ftp_is_connected(); }, 30000));
    EXPECT_TRUE(ftptest::screen_has("421 Timeout.")) << ftptest::screen_all();
    EXPECT_TRUE(ftptest::screen_has("Connection lost."));
    // An exact comparison: nothing about the lost connection may remain in the title.
    EXPECT_EQ(get_window_text(window), "FTP");
    EXPECT_TRUE(ftptest::wait_idle());
}

class VsftpdLocalUser : public Interop<ftptest::Vsftpd> {
protected:
    void SetUp() override { start(new ftptest::Vsftpd(server_dir.str(), ftptest::Vsftpd::Mode::LocalUser)); }
};

TEST_F(VsftpdLocalUser, UserAndPasswordLoginAndRoundTrip) {
    const std::string bytes = random_bytes(70000, 2);
    test::write_file(env->work_dir + "/mine.bin", bytes);
    login();
    EXPECT_TRUE(ftptest::screen_has("230 Login successful."));
    // No binary command comes first, so the matching checksum shows that bput switches the type by
    // itself.
    ASSERT_TRUE(run("bput mine.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(server->files + "/mine.bin")), ftptest::checksum(bytes));
    ASSERT_TRUE(run("bget mine.bin copy.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/copy.bin")), ftptest::checksum(bytes));
    EXPECT_FALSE(ftp_session().binary);  // bget/bput give the ASCII type back
    // A wrong password is the server's to refuse.
    ASSERT_TRUE(run("close"));
    script = Script{};
    // login() cannot serve here, as it sends the right password and asserts that the connection is
    // up.
    script.at_prompt("Username: ", "tvftp");
    script.at_prompt("Password: ", "wrong");
    ASSERT_TRUE(run("open 127.0.0.1 " + std::to_string(server->port())));
    ASSERT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
    EXPECT_TRUE(ftptest::screen_has("530 Login incorrect.")) << ftptest::screen_all();
}

class Pyftpd : public Interop<ftptest::Pyftpdlib> {
protected:
    void SetUp() override { start(new ftptest::Pyftpdlib(server_dir.str())); }
};

TEST_F(Pyftpd, AsciiConversionBothWaysAndRemoteFileCommands) {
    test::write_file(env->work_dir + "/text.txt", "alpha\nbeta\n");
    test::write_file(server->files + "/served.txt", "one\ntwo\n");
    const std::string binary = random_bytes(100000, 3);
    test::write_file(env->work_dir + "/b.bin", binary);
    login();
    // The session starts in ASCII, so the first two transfers need no type command. There is no
    // "cd pub" either: this server shows server->files as its root.
    ASSERT_TRUE(run("put text.txt"));
    // pyftpdlib stores an ASCII upload with its own line ends.
    EXPECT_EQ(test::read_file(server->files + "/text.txt"), "alpha\nbeta\n") << ftptest::screen_all();
    // pyftpdlib sends LF as CR LF in ASCII; the client stores LF again.
    ASSERT_TRUE(run("get served.txt"));
    EXPECT_EQ(test::read_file(env->save_dir + "/served.txt"), "one\ntwo\n");
    ASSERT_TRUE(run("binary"));
    ASSERT_TRUE(run("put b.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(server->files + "/b.bin")), ftptest::checksum(binary));
    ASSERT_TRUE(run("mkdir made"));
    EXPECT_TRUE(fs::is_directory(server->files + "/made"));
    // A rename with a path in the new name moves the file, which gives the later delete and rmdir
    // something to work on.
    ASSERT_TRUE(run("rename b.bin made/b2.bin"));
    EXPECT_TRUE(fs::exists(server->files + "/made/b2.bin"));
    ASSERT_TRUE(run("cd made"));
    ASSERT_TRUE(run("cd .."));
    ASSERT_TRUE(run("pwd"));
    EXPECT_TRUE(ftptest::screen_has("257 \"/\" is the current directory."));
    ASSERT_TRUE(run("prompt off"));
    ASSERT_TRUE(run("delete made/b2.bin"));
    EXPECT_FALSE(fs::exists(server->files + "/made/b2.bin"));
    // The server removes a directory only when it is empty, so b2.bin had to be deleted first.
    ASSERT_TRUE(run("rmdir made"));
    EXPECT_FALSE(fs::exists(server->files + "/made"));
    ASSERT_TRUE(run("dir"));
    EXPECT_TRUE(ftptest::screen_has(" served.txt\n"));
    ASSERT_TRUE(run("status"));
    EXPECT_TRUE(ftptest::screen_has("Connected to 127.0.0.1"));
    EXPECT_TRUE(ftptest::screen_has("Remote status:"));
}

// ---- passive mode, as users get it by default ----

template <class Server>
class PassiveInterop : public Interop<Server> {
protected:
    // Runs before SetUp(), so start() opens the window from this environment. emplace() destroys
    // the default one before building the new one, so two never exist together. The this-> is
    // needed because members of a base that depends on a template parameter are not found by plain
    // name.
    PassiveInterop() { this->env.emplace("passive=on\n"); }
    // A binary and an ASCII file up and down and a listing, over passive data connections.
    void round_trip() {
        // Needs a finished login and a current directory that maps to server->files, hence the "cd
        // pub" before it in the vsftpd tests.
        const std::string binary = random_bytes(200000, 4);
        test::write_file(this->env->work_dir + "/p.bin", binary);
        test::write_file(this->env->work_dir + "/p.txt", "text\nlines\n");
        ASSERT_TRUE(this->run("binary"));
        ASSERT_TRUE(this->run("put p.bin"));
        EXPECT_EQ(ftptest::checksum(test::read_file(this->server->files + "/p.bin")), ftptest::checksum(binary));
        ASSERT_TRUE(this->run("get p.bin back.bin"));
        EXPECT_EQ(ftptest::checksum(test::read_file(this->env->save_dir + "/back.bin")), ftptest::checksum(binary));
        ASSERT_TRUE(this->run("ascii"));
        ASSERT_TRUE(this->run("put p.txt"));
        ASSERT_TRUE(this->run("get p.txt back.txt"));
        EXPECT_EQ(test::read_file(this->env->save_dir + "/back.txt"), "text\nlines\n");
        ASSERT_TRUE(this->run("ls"));
        // The listing may give the name bare or with its directory in front; either way it must
        // fill a whole line.
        EXPECT_TRUE(ftptest::screen_has("\np.bin\n") || ftptest::screen_has("\npub/p.bin\n")) << ftptest::screen_all();
        EXPECT_EQ(ftp_session().data, -1);
    }
};

class VsftpdPassive : public PassiveInterop<ftptest::Vsftpd> {
protected:
    void SetUp() override {
        start(new ftptest::Vsftpd(server_dir.str(), ftptest::Vsftpd::Mode::Anonymous, {"-opasv_enable=YES"}));
    }
};

TEST_F(VsftpdPassive, TransfersOverExtendedPassive) {
    login();
    ASSERT_TRUE(run("cd pub"));
    round_trip();
    // The text stops at the bars because the port after them changes from run to run. The missing
    // PORT reply shows that no transfer fell back to active mode.
    EXPECT_TRUE(ftptest::screen_has("229 Entering Extended Passive Mode (|||"));
    EXPECT_FALSE(ftptest::screen_has("200 PORT command successful"));
}

class VsftpdWithoutPassive : public PassiveInterop<ftptest::Vsftpd> {
protected:
    void SetUp() override {
        // The client still has passive mode on, so the refusal comes from the server.
        start(new ftptest::Vsftpd(server_dir.str(), ftptest::Vsftpd::Mode::Anonymous, {"-opasv_enable=NO"}));
    }
};

TEST_F(VsftpdWithoutPassive, FallsBackToPortAndSaysSoOnce) {
    login();
    ASSERT_TRUE(run("cd pub"));
    round_trip();
    const std::string screen = ftptest::screen_all();
    const std::size_t first = screen.find("Passive mode refused; using PORT.");
    EXPECT_NE(first, std::string::npos) << screen;
    // round_trip() opens five data connections (two puts, two gets, one ls), yet the notice may
    // appear once. Searching from first + 1 skips the match already found.
    EXPECT_EQ(screen.find("Passive mode refused", first + 1), std::string::npos);
    EXPECT_TRUE(ftptest::screen_has("200 PORT command successful"));
}

class PyftpdPassive : public PassiveInterop<ftptest::Pyftpdlib> {
protected:
    void SetUp() override { start(new ftptest::Pyftpdlib(server_dir.str())); }
};

TEST_F(PyftpdPassive, TransfersOverExtendedPassive) {
    login();
    round_trip();
    EXPECT_TRUE(ftptest::screen_has("229 Entering extended passive mode (|||"));
}

// SECURITY: the server's PASV reply names 127.0.0.2, where nothing listens; the client
// connects to the server it talks to and the transfers work.
class PyftpdLyingPasv : public PassiveInterop<ftptest::Pyftpdlib> {
protected:
    void SetUp() override { start(new ftptest::Pyftpdlib(server_dir.str(), ftptest::PyftpdlibOptions{"127.0.0.2", true})); }
};

TEST_F(PyftpdLyingPasv, ConnectsToTheControlPeerNotToTheNamedAddress) {
    login();
    round_trip();
    // Confirms that the misleading address really reached the client; without it the test would
    // prove nothing. The port numbers after it vary and are left out.
    EXPECT_TRUE(ftptest::screen_has("227 Entering passive mode (127,0,0,2,")) << ftptest::screen_all();
    // The transfers would also succeed over PORT, so this check is what ties them to the passive
    // connection.
    EXPECT_FALSE(ftptest::screen_has("Passive mode refused"));
}

}  // namespace
