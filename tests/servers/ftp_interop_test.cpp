// The FTP server of the running program against real clients from Debian: curl, lftp and
// tnftp in active mode, curl and Python's ftplib in passive and extended passive mode, and
// lftp mirroring a tree. Files are compared byte for byte
// on disk and the console log is checked.
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using servers_test::run_program;
using servers_test::RunResult;

namespace {

// Each test starts its own server program on a temporary tree and an unused port. For bob the
// login directory is dir/home, and a guest's root is dir/anon, so a test can prepare or check the
// server's side of a transfer directly on disk. The clients' own files lie in dir itself, outside
// both trees.
class FtpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical path has no symbolic links in it, which matters where a path printed by a
        // client is compared with a string built from dir.
        dir = fs::canonical(data.path);
        fs::create_directories(dir / "home" / "docs");
        fs::create_directories(dir / "anon" / "pub");
        test::write_file(dir / "anon" / "readme.txt", "Read me first.\n");
        // The password file is written by the companion tool, as a user would.
        const RunResult pw = run_program({servers_test::tvpasswd_path(), (dir / "passwd").string(), "bob"}, "secret\n");
        ASSERT_EQ(pw.exit_code, 0) << pw.all();
        struct stat st {};
        ASSERT_EQ(::stat((dir / "passwd").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(std::regex_match(test::read_file(dir / "passwd"), std::regex("bob:\\$(y|6)\\$[^:\\n]+\\n")));
        // The port goes into inet.ini as well as into the clients' URLs and open commands, so it
        // has to be chosen before the file is written and the program started.
        port = servers_test::unused_port();
        test::write_file(dir / "inet.ini", "[servers]\nftp=on\nftp_port=" + std::to_string(port) +
                                               "\npassfile=passwd\nftp_logindir=home\nanonftp_dir=" +
                                               (dir / "anon").string() + "\n[localio]\nprinter-warning=0\n");
        program = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(program->start({"FTP: started"})) << program->stderr_text();
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "console.log:\n%s\n", program->log().c_str());
        // A clean exit is part of each test. The line about the stopped server is written during
        // shutdown, so stop has to come before the check of the log.
        EXPECT_EQ(program->stop(), 0);
        EXPECT_TRUE(program->log_has(" : FTP: stopped\r\n"));
    }

    // Each client is served once the server listens again after the previous one.
    RunResult curl(std::vector<std::string> args) {
        EXPECT_TRUE(program->wait_listening(port));
        // With "-P -" curl uses active mode and offers its own address on the control connection.
        // "-sS" drops the progress meter but keeps error texts, and the time limit turns a stalled
        // transfer into a failed test.
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-P", "-"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv);
    }

    // Clients run in dir because the tnftp script names its local files without a path: "get t.bin
    // t.back" has to end up as dir/t.back.
    RunResult client(const std::vector<std::string>& argv, const std::string& script = {}) {
        EXPECT_TRUE(program->wait_listening(port));
        return run_program(argv, script, 60000, dir);
    }

    // The path counts from the login directory. An empty login leaves the user out of the URL, and
    // curl then logs in as anonymous.
    std::string url(const std::string& path, const std::string& login = "bob:secret@") const {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    // The separator in front and the CR LF behind tie the text to a whole message, so that "FTP:
    // done." cannot match in the middle of a longer line.
    bool logged(const std::string& line) const { return program->log_has(" : " + line + "\r\n"); }

    test::TempDir data;
    fs::path dir;
    int port = 0;
    std::unique_ptr<servers_test::ServerProgram> program;
};

TEST_F(FtpInteropTest, CurlStoresFetchesListsAndManagesInBothTypes) {
    // The size is 3145745 bytes, which the listing has to show further down; the 17 extra bytes
    // leave a partial last block.
    const std::string blob = servers_test::pattern_bytes(3 * 1024 * 1024 + 17, 1);
    test::write_file(dir / "blob.bin", blob);
    EXPECT_EQ(curl({"-T", (dir / "blob.bin").string(), url("docs/up.bin")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir / "home" / "docs" / "up.bin"), blob);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "home" / "docs" / "up.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(curl({"-o", (dir / "back.bin").string(), url("docs/up.bin")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir / "back.bin"), blob);

    // ASCII: CR LF on the wire, LF on disk.
    test::write_file(dir / "text.txt", "first line\nsecond line\n");
    // With --crlf curl sends each LF as CR LF, and -B asks for type A, so the server has to take
    // the CR out again for the file on disk to match.
    EXPECT_EQ(curl({"-B", "--crlf", "-T", (dir / "text.txt").string(), url("docs/text.txt")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir / "home" / "docs" / "text.txt"), "first line\nsecond line\n");
    EXPECT_EQ(curl({"-B", url("docs/text.txt")}).out, "first line\nsecond line\n");

    const RunResult list = curl({url("docs/")});
    // The name is padded to 20 columns, followed by a space and the size right-aligned in 12. For
    // "up.bin" that makes 14 blanks, 1 more, and 5 before the seven digits: the 20 in the pattern.
    EXPECT_TRUE(std::regex_search(list.out,
                                  std::regex("(^|\\n)up\\.bin {20}3145745  \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d\\r?\\n")))
        << list.out;
    // curl turns the listing's CR LF into local line ends.
    EXPECT_EQ(curl({"-l", url("docs/")}).out, "text.txt\nup.bin\n");

    // curl sends the -Q commands in order after the login and before the listing. CWD holds for
    // those after it, so DELE finds text.txt in docs.
    const RunResult manage =
        curl({"-Q", "MKD made", "-Q", "RMD made", "-Q", "CWD docs", "-Q", "DELE text.txt", url("")});
    EXPECT_EQ(manage.exit_code, 0) << manage.all();
    EXPECT_FALSE(fs::exists(dir / "home" / "docs" / "text.txt"));
    // The call above has already removed made, so this RMD has nothing to remove, and curl ends
    // with its code 21.
    EXPECT_EQ(curl({"-Q", "RMD made", url("")}).exit_code, 21) << "a failed quote command";

    // 67 is curl's exit code for a refused login.
    EXPECT_EQ(curl({url("docs/", "bob:wrong@")}).exit_code, 67) << "530 Login failed.";
    for (const char* line :
         {"FTP: 'bob' logged in.", "FTP: receiving 'up.bin'", "FTP: sending 'up.bin'", "FTP: done.",
          "FTP: created 'made'", "FTP: removed 'made'", "FTP: deleted 'text.txt'", "FTP: bob logged out."})
        EXPECT_TRUE(logged(line)) << line;
    // This check comes after the logins, so it covers each PASS command sent in this test.
    EXPECT_FALSE(program->log_has("secret"));
    EXPECT_TRUE(program->open_data_files().empty());
}

TEST_F(FtpInteropTest, CurlAsGuestStaysInTheAnonymousTree) {
    EXPECT_EQ(curl({url("readme.txt", "")}).out, "Read me first.\n");
    test::write_file(dir / "new.txt", "new\n");
    EXPECT_EQ(curl({"-T", (dir / "new.txt").string(), url("pub/new.txt", "")}).exit_code, 0);
    EXPECT_EQ(test::read_file(dir / "anon" / "pub" / "new.txt"), "new\n");
    // 25 is curl's exit code for an upload that the server will not start. pub/new.txt was
    // accepted above because the name did not exist yet; readme.txt does.
    EXPECT_EQ(curl({"-T", (dir / "new.txt").string(), url("readme.txt", "")}).exit_code, 25) << "550 on replace";
    EXPECT_EQ(test::read_file(dir / "anon" / "readme.txt"), "Read me first.\n");
    EXPECT_TRUE(logged("FTP: anonymous (ftp@example.com) logged in from 127.0.0.1"));
}

// curl asks for EPSV first (and PASV with --disable-epsv); ftplib speaks PASV, and EPSV
// through its own parser of the 229 reply.
TEST_F(FtpInteropTest, CurlAndFtplibInPassiveAndExtendedPassiveMode) {
    const std::string blob = servers_test::pattern_bytes(2 * 1024 * 1024 + 5, 3);
    test::write_file(dir / "blob.bin", blob);
    // The curl() helper would add "-P -" and with it active mode, so the command lines are built
    // here. mode[2] is 'f' in --ftp-pasv and 'd' in --disable-epsv, which gives each mode its own
    // file to compare afterwards.
    for (const char* mode : {"--ftp-pasv", "--disable-epsv"}) {
        SCOPED_TRACE(mode);
        const RunResult up = run_program({"curl", "-sS", "--max-time", "60", mode, "-T", (dir / "blob.bin").string(),
                                          url(std::string("docs/") + (mode[2] == 'f' ? "e.bin" : "p.bin"))});
        EXPECT_EQ(up.exit_code, 0) << up.all();
        const RunResult list = run_program({"curl", "-sS", "--max-time", "60", mode, "-l", url("docs/")});
        EXPECT_EQ(list.exit_code, 0) << list.all();
    }
    EXPECT_EQ(test::read_file(dir / "home" / "docs" / "e.bin"), blob);
    EXPECT_EQ(test::read_file(dir / "home" / "docs" / "p.bin"), blob);
    // On an IPv4 connection ftplib's own makepasv sends PASV. Extended overrides it with EPSV, so
    // the same session runs over both commands, and each class stores what it fetched under its
    // own name.
    const std::string script = R"(
import ftplib, io, sys
class Extended(ftplib.FTP):
    def makepasv(self):
        return ftplib.parse229(self.sendcmd('EPSV'), self.sock.getpeername())
for kind in (ftplib.FTP, Extended):
    f = kind()
    f.connect('127.0.0.1', int(sys.argv[1]))
    f.login('bob', 'secret')
    f.cwd('docs')
    got = io.BytesIO()
    f.retrbinary('RETR e.bin', got.write)
    f.storbinary('STOR ' + kind.__name__ + '.bin', io.BytesIO(got.getvalue()))
    print(kind.__name__, len(got.getvalue()), sorted(f.nlst()))
    f.quit()
)";
    const RunResult py = run_program({"/usr/bin/python3", "-c", script, std::to_string(port)});
    EXPECT_EQ(py.exit_code, 0) << py.all();
    // 2 * 1024 * 1024 + 5 is 2097157. The second session also sees the FTP.bin left by the first,
    // and sorted() puts capitals before small letters.
    EXPECT_EQ(py.out,
              "FTP 2097157 ['FTP.bin', 'e.bin', 'p.bin']\nExtended 2097157 ['Extended.bin', 'FTP.bin', 'e.bin', 'p.bin']\n")
        << py.all();
    EXPECT_EQ(test::read_file(dir / "home" / "docs" / "Extended.bin"), blob);
}

TEST_F(FtpInteropTest, LftpMirrorsATreeOf200Files) {
    // Each file holds its own numbers, such as "file 3/7", so a file mirrored under a wrong name
    // fails the comparison.
    for (int d = 0; d < 10; ++d) {
        fs::create_directories(dir / "anon" / "tree" / ("d" + std::to_string(d)));
        for (int f = 0; f < 20; ++f)
            test::write_file(dir / "anon" / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                             "file " + std::to_string(d) + "/" + std::to_string(f) + "\n");
    }
    // The retry limit makes lftp give up on a failing server instead of trying again and again.
    const RunResult r = client({"lftp", "-c",
                                "set net:max-retries 2; open -u anonymous,me@example.org ftp://127.0.0.1:" +
                                    std::to_string(port) + "; mirror tree " + (dir / "copy").string()});
    EXPECT_EQ(r.exit_code, 0) << r.all();
    // The count of 10 * 20 files shows that the loop really had something to compare.
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "anon" / "tree")) {
        if (!e.is_regular_file()) continue;
        ++files;
        // For example, anon/tree/d3/f7.txt is compared with copy/d3/f7.txt.
        const fs::path copy = dir / "copy" / fs::relative(e.path(), dir / "anon" / "tree");
        EXPECT_EQ(test::read_file(copy), test::read_file(e.path())) << copy;
    }
    EXPECT_EQ(files, 200);
}

TEST_F(FtpInteropTest, LftpInActiveMode) {
    const std::string blob = servers_test::pattern_bytes(1024 * 1024, 2);
    test::write_file(dir / "l.bin", blob);
    const std::string home = (dir / "home").string();
    // lftp cannot read the single-quoted PWD reply, so it is given absolute paths.
    const RunResult r = client(
        {"lftp", "-c",
         "set ftp:passive-mode off; set net:max-retries 2; open -u bob,secret ftp://127.0.0.1:" + std::to_string(port) +
             "; cd " + home + "/docs; put l.bin -o l.bin; get l.bin -o " + (dir / "l.back").string() +
             "; cls; mkdir sub; rmdir sub; rm l.bin; cls -1 " + home});
    EXPECT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(test::read_file(dir / "l.back"), blob);
    // The first cls runs in docs while it holds only l.bin, before sub is made. The last one lists
    // home, where docs is the only entry.
    EXPECT_EQ(r.out, "l.bin\n" + home + "/docs/\n") << r.all();
    EXPECT_FALSE(fs::exists(dir / "home" / "docs" / "l.bin"));

    const RunResult guest =
        client({"lftp", "-c",
                "set ftp:passive-mode off; open -u anonymous,me@example.org ftp://127.0.0.1:" + std::to_string(port) +
                    "; cat readme.txt; cd ..; cat readme.txt; quote CWD .."});
    // The guest sees its root as "/", so the client itself keeps "cd .." there; sent
    // as it is, the command is refused.
    EXPECT_EQ(guest.out, "Read me first.\nRead me first.\n501 CWD command not allowed.\n") << guest.all();
    EXPECT_TRUE(logged("FTP: anonymous (me@example.org) logged in from 127.0.0.1"));
}

TEST_F(FtpInteropTest, TnftpLoginsListingsAndTransfers) {
    const std::string blob = servers_test::pattern_bytes(512 * 1024 + 3, 3);
    test::write_file(dir / "t.bin", blob);
    test::write_file(dir / "t.txt", "one\ntwo\n");
    const std::string open = "open 127.0.0.1 " + std::to_string(port) + "\n";
    // With -n tnftp does not log in by itself, so the script can send PASS too early and then a
    // wrong password. -v prints the replies that are checked below, and -A keeps to active mode.
    // cdup leads back from docs to home, where t.bin is then deleted.
    const RunResult r = client({"tnftp", "-n", "-v", "-A"},
                               open +
                                   "quote PASS early\nuser bob wrong\nuser bob secret\n"
                                   "binary\nput t.bin\nget t.bin t.back\nascii\nput t.txt\nget t.txt t.txt.back\n"
                                   "ls\nnlist\ncd docs\ncdup\nmkdir made\nrmdir made\ndelete t.bin\nquit\n");
    EXPECT_EQ(r.exit_code, 0) << r.all();
    // The listing shows t.txt with 8 bytes, the size of "one\ntwo\n". Had the server kept the CRs
    // from the wire, it would be 10.
    for (const char* reply :
         {"530 USER and PASS required.", "530 Login failed.", "230 bob logged in.", "250 CWD command successful.",
          "250 MKD command successful.", "250 RMD command successful.", "250 DELE command successful.", "221 Goodbye.",
          "t.txt                           8  "})
        EXPECT_NE(r.out.find(reply), std::string::npos) << reply << "\n" << r.all();
    EXPECT_EQ(test::read_file(dir / "t.back"), blob);
    EXPECT_EQ(test::read_file(dir / "home" / "t.txt"), "one\ntwo\n");
    EXPECT_EQ(test::read_file(dir / "t.txt.back"), "one\ntwo\n");
    // tnftp prints this warning when an ASCII transfer brings LF without CR.
    EXPECT_EQ(r.out.find("bare linefeeds"), std::string::npos) << "ASCII goes out with CR LF";
    EXPECT_FALSE(fs::exists(dir / "home" / "t.bin"));

    // The get follows the refused put, so the text in r.txt also shows that readme.txt was not
    // replaced.
    const RunResult guest =
        client({"tnftp", "-n", "-v", "-A"},
               open + "user anonymous me@example.org\ncd ..\nput t.txt readme.txt\nget readme.txt r.txt\nquit\n");
    EXPECT_NE(guest.out.find("501 CWD command not allowed."), std::string::npos) << guest.all();
    EXPECT_NE(guest.out.find("550 Permission denied."), std::string::npos) << guest.all();
    EXPECT_EQ(test::read_file(dir / "r.txt"), "Read me first.\n");
}

}  // namespace
