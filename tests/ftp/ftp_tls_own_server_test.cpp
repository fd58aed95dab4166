// Our FTP client against our own FTP server, both with TLS required: the server runs as the
// program in its own process and refuses any data connection that does not resume the control
// connection's TLS session, so every listing and transfer here proves the client resumes the
// server's TLS 1.3 tickets, in passive and in active mode.
#include "comm/tls.h"
#include "ftp/ftp_session.h"
#include "tests/comm/tls_test_ca.h"
#include "tests/ftp/ftp_test_support.h"
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FtpTlsOwnServer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir = fs::canonical(data.path);
        fs::create_directories(dir / "anon" / "pub");
        fs::permissions(dir / "anon" / "pub", fs::perms::all);  // guests upload into pub
        ASSERT_FALSE(ca.ca_file().empty());
        const test::TlsIdentity id = ca.issue("127.0.0.1", "IP:127.0.0.1");
        port = servers_test::unused_port();
        test::write_file(dir / "inet.ini", servers_test::ftp_tls_require_ini(dir, port, id.cert, id.key));
        server = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(server->start({"FTP: started"})) << server->stderr_text();
        ASSERT_TRUE(server->wait_listening(port));
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "server log:\n%s\nclient screen:\n%s\n", server->log().c_str(),
                         ftptest::screen_all().c_str());
        }
        env.reset();
        EXPECT_EQ(server->stop(), 0);
    }

    test::TestCa ca;
    test::TempDir data;
    fs::path dir;
    int port = 0;
    std::unique_ptr<servers_test::ServerProgram> server;
    std::unique_ptr<ftptest::FtpEnv> env;
};

TEST_P(FtpTlsOwnServer, ListsFetchesAndStoresOnResumedDataSessions) {
    const std::string blob = test::random_bytes(700001, 11);
    test::write_file(dir / "anon" / "pub" / "there.bin", blob);
    env = std::make_unique<ftptest::FtpEnv>(std::string("tls=require\n") + GetParam());
    comm_tls_set_ca_file_for_tests(ca.ca_file());
    comm_tls_set_data_dir(env->data_dir);
    test::write_file(env->work_dir + "/up.bin", blob.substr(1, 500000));
    const Hwnd window = env->open_window();

    ftptest::Script script;
    script.at_prompt("Username: ", "anonymous");
    script.at_prompt("Password: ", "me@example.org");
    ftptest::set_script(&script);
    ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(port)));
    test::pump_until([&] { return ftptest::at_command_prompt() && (script.done() || ftp_session().control < 0); },
                     60000);
    ftptest::set_script(nullptr);
    ASSERT_TRUE(ftp_is_connected() && script.done());
    EXPECT_TRUE(ftptest::screen_has("Encrypted session (TLSv1.3 ")) << ftptest::screen_all();

    const auto run = [&](const std::string& line) { return ftptest::run(window, line, 60000); };
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("binary"));
    // Three data connections: one more than the tickets the server gives at the login.
    ASSERT_TRUE(run("put up.bin"));
    EXPECT_TRUE(test::read_file(dir / "anon" / "pub" / "up.bin") == blob.substr(1, 500000));
    ASSERT_TRUE(run("ls"));
    EXPECT_TRUE(ftptest::screen_has("\nthere.bin\n")) << ftptest::screen_all();
    ASSERT_TRUE(run("get there.bin"));
    EXPECT_TRUE(test::read_file(env->save_dir + "/there.bin") == blob);
    EXPECT_TRUE(run("close"));

    // Every data connection was encrypted on a session resumed from the control connection.
    ASSERT_TRUE(server->wait_for_log("FTP: done."));
    const std::string log = server->log();
    EXPECT_EQ(count_of(log, ": FTP: data connection encrypted (TLSv1.3 "), 3) << log;
    EXPECT_EQ(count_of(log, ", session resumed)"), 3) << log;
    EXPECT_EQ(count_of(log, "did not resume the control connection's TLS session"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpTlsOwnServer, ::testing::Values("passive=on\n", "passive=off\n"),
                         [](const auto& info) { return info.index == 0 ? "Passive" : "Active"; });

}  // namespace
