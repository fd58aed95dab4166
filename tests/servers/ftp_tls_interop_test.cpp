// The program's FTP server over TLS against curl (--ssl-reqd) and lftp (ftp:ssl-force), with
// a certificate from a throwaway CA given as [servers] tls_cert and tls_key; under
// ftp_tls = require a plain login is refused, and every transfer runs on an encrypted data
// connection that resumed the control connection's session.
#include "tests/comm/tls_test_ca.h"
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using servers_test::run_program;
using servers_test::RunResult;

namespace {

class FtpTlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(data.path);
        fs::create_directories(dir / "anon" / "pub");
        ASSERT_FALSE(ca.ca_file().empty());
        const test::TlsIdentity id = ca.issue("127.0.0.1", "IP:127.0.0.1");
        port = servers_test::unused_port();
        test::write_file(dir / "inet.ini", servers_test::ftp_tls_require_ini(dir, port, id.cert, id.key));
        // Guests may write to pub here: the upload goes there.
        fs::permissions(dir / "anon" / "pub", fs::perms::all);
        program = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(program->start({"FTP: started"})) << program->stderr_text();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "console.log:\n%s\n", program->log().c_str());
        EXPECT_EQ(program->stop(), 0);
    }
    RunResult client(const std::vector<std::string>& argv) {
        EXPECT_TRUE(program->wait_listening(port));
        return run_program(argv, {}, 60000, dir);
    }
    int log_count(const std::string& line) const {
        const std::string log = program->log();
        int n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // Every transfer went over an encrypted data connection that resumed the control
    // connection's session (the server refuses any other); the number of transfers.
    int protected_transfers() const {
        const int encrypted = log_count(" : FTP: data connection encrypted (TLSv1.3 ");
        EXPECT_EQ(encrypted, log_count(" : FTP: done.\r\n")) << program->log();
        EXPECT_EQ(log_count("did not resume the control connection's TLS session"), 0) << program->log();
        return encrypted;
    }
    std::string url(const std::string& path) const {
        return "ftp://anonymous:me%40example.org@127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    test::TestCa ca;
    test::TempDir data;
    fs::path dir;
    int port = 0;
    std::unique_ptr<servers_test::ServerProgram> program;
};

TEST_F(FtpTlsServer, CurlListsFetchesAndStoresOverTls) {
    const std::string blob = test::random_bytes(2 * 1024 * 1024 + 5, 4);
    test::write_file(dir / "anon" / "pub" / "blob.bin", blob);
    test::write_file(dir / "up.bin", blob.substr(0, 700000));
    const std::vector<std::string> tls = {"curl", "-sS", "--max-time", "60", "--ssl-reqd", "--cacert", ca.ca_file()};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = tls;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    const RunResult list = client(with({url("pub/")}));
    EXPECT_EQ(list.exit_code, 0) << list.all();
    EXPECT_NE(list.out.find("blob.bin"), std::string::npos) << list.all();
    const RunResult get = client(with({"-o", (dir / "back.bin").string(), url("pub/blob.bin")}));
    EXPECT_EQ(get.exit_code, 0) << get.all();
    EXPECT_TRUE(test::read_file(dir / "back.bin") == blob);
    const RunResult put = client(with({"-T", (dir / "up.bin").string(), url("pub/up.bin")}));
    EXPECT_EQ(put.exit_code, 0) << put.all();
    EXPECT_TRUE(test::read_file(dir / "anon" / "pub" / "up.bin") == blob.substr(0, 700000));
    EXPECT_TRUE(program->log_has(" : FTP: TLS requested by 127.0.0.1\r\n")) << program->log();
    EXPECT_EQ(protected_transfers(), 3);  // the listing, the fetch, the upload

    // No TLS: the login is refused before any password is sent.
    const RunResult plain = client({"curl", "-sS", "--max-time", "60", url("pub/")});
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_NE(plain.all().find("530"), std::string::npos) << plain.all();
}

TEST_F(FtpTlsServer, LftpForcedToTlsMovesFilesBothWays) {
    const std::string blob = test::random_bytes(1024 * 1024 + 3, 5);
    test::write_file(dir / "l.bin", blob);
    test::write_file(dir / "anon" / "pub" / "there.txt", "over TLS\n");
    const RunResult r = client(
        {"lftp", "-c",
         "set net:max-retries 2; set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file " +
             ca.ca_file() + "; set ssl:verify-certificate true; open -u anonymous,me@example.org ftp://127.0.0.1:" +
             std::to_string(port) + "; cd pub; put l.bin -o l.bin; get there.txt -o " + (dir / "there.txt").string() +
             "; cls -1"});
    EXPECT_EQ(r.exit_code, 0) << r.all();
    EXPECT_TRUE(test::read_file(dir / "anon" / "pub" / "l.bin") == blob);
    EXPECT_EQ(test::read_file(dir / "there.txt"), "over TLS\n");
    EXPECT_NE(r.out.find("there.txt"), std::string::npos) << r.all();
    EXPECT_GE(protected_transfers(), 3);
}

// A client (or a man in the middle) that puts a command behind AUTH TLS in the same segment:
// the server drops it, and the first encrypted reply answers the first encrypted command.
TEST_F(FtpTlsServer, ACommandBehindAuthTlsIsNeverRun) {
    const std::string script =
        "import socket, ssl, sys\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "f = s.makefile('rb')\n"
        "f.readline()\n"
        "s.sendall(b'AUTH TLS\\r\\nUSER anonymous\\r\\n')\n"
        "print(f.readline().decode().strip())\n"
        "c = ssl.create_default_context(cafile=sys.argv[2])\n"
        "t = c.wrap_socket(s, server_hostname='127.0.0.1')\n"
        "t.sendall(b'PWD\\r\\n')\n"
        "print(t.makefile('rb').readline().decode().strip())\n";
    test::write_file(dir / "inject.py", script);
    const RunResult r = client({"/usr/bin/python3", (dir / "inject.py").string(), std::to_string(port), ca.ca_file()});
    EXPECT_EQ(r.exit_code, 0) << r.all();
    // Not logged in: had the USER behind AUTH TLS been run, PWD would meet "331" first.
    EXPECT_EQ(r.out, "234 AUTH TLS successful.\n530 USER and PASS required.\n") << r.all();
    EXPECT_FALSE(program->log_has(" : USER anonymous\r\n"));
}

}  // namespace
