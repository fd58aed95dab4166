// The FTP server engine with TLS switched on: what each ftp_tls setting answers before AUTH
// TLS; clients that stop in the middle of the handshake, which the idle limit ends at no cost
// of CPU meanwhile and with nothing of the session left open; and a Python client of the
// data connections (PROT P and C, an upload cut short, data connections that do not resume
// the control connection's session).
#include "comm/comm.h"
#include "comm/tls.h"
#include "servers/servers.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"
#include "tests/servers/engine_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

using servers_test::Peer;

namespace {

int open_slots() {
    int n = 0;
    for (int slot = 0; slot < NPORTS; ++slot) n += ISSOCKET(slot) ? 1 : 0;
    return n;
}

class FtpServerTls : public servers_test::ServerEngineTest {
protected:
    void SetUp() override {
        ServerEngineTest::SetUp();
        settings().ini_file = data_dir + "/inet.ini";
        test::write_file(settings().ini_file, "[servers]\nftp_tls=on\n");
        settings().servers.ftp_port = servers_test::free_port();
        // The server makes its own certificate here at the first AUTH TLS; the Python client
        // trusts that one.
        comm_tls_set_data_dir(data_dir);
    }
};

// What each setting offers and refuses before AUTH TLS, reply for reply.
TEST_F(FtpServerTls, LoginCommandsFollowTheTlsSetting) {
    struct Exchange {
        const char* send;
        const char* expect;
    };
    const struct {
        const char* settings;
        std::vector<Exchange> script;
    } cases[] = {
        {"ftp_tls=on",
         {{"FEAT", "211-Features:\r\n EPSV\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n211 End\r\n"},
          {"PBSZ 0", "503 PBSZ needs AUTH TLS first.\r\n"},
          {"PROT P", "503 PROT needs AUTH TLS first.\r\n"},
          {"AUTH KERBEROS", "504 AUTH TLS only.\r\n"},
          {"USER anonymous", "331 Guest login OK, please send real ident as password.\r\n"}}},
        {"ftp_tls=require",
         {{"USER bob", "530 Send AUTH TLS first: this server takes logins over TLS only.\r\n"},
          {"USER anonymous", "530 Send AUTH TLS first: this server takes logins over TLS only.\r\n"}}},
        {"ftp_tls=require\nftp_tls_anonymous=yes",
         {{"USER bob", "530 Send AUTH TLS first: this server takes logins over TLS only.\r\n"},
          {"USER anonymous", "331 Guest login OK, please send real ident as password.\r\n"}}},
        {"ftp_tls=off",
         {{"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"}, {"AUTH TLS", "431 TLS is not available.\r\n"}}},
    };
    std::filesystem::create_directories(data_dir + "/anon");
    settings().servers.anonftp_dir = data_dir + "/anon";
    ASSERT_EQ(ftp_server_switch(true), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        test::write_file(settings().ini_file, std::string("[servers]\n") + c.settings + "\n");
        Peer client;
        ASSERT_TRUE(client.connect_to(settings().servers.ftp_port));
        ASSERT_EQ(client.reply().substr(0, 4), "220 ");
        for (const Exchange& e : c.script) {
            client.send(std::string(e.send) + "\r\n");
            EXPECT_EQ(client.reply(), e.expect) << e.send;
        }
    }
}

// A TLS record header that announces a 512-byte ClientHello, and the first bytes of it.
std::string half_a_client_hello() {
    std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    hello.append(40, '\x5a');
    return hello;
}

TEST_F(FtpServerTls, AStalledHandshakeEndsAtTheIdleLimitWithNothingLeftOpen) {
    constexpr unsigned kIdleMs = 800;
    servers_set_idle_limits_for_tests(kIdleMs, 60000);
    ASSERT_EQ(ftp_server_switch(true), 0);
    const int slots_before = open_slots();
    const std::size_t fds_before = servers_test::open_fd_count();
    const struct {
        const char* what;
        std::string after_go_ahead;
    } cases[] = {{"nothing after AUTH TLS", ""}, {"half a ClientHello", half_a_client_hello()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->lines.clear();
        Peer client;
        ASSERT_TRUE(client.connect_to(settings().servers.ftp_port));
        ASSERT_EQ(client.reply().substr(0, 4), "220 ");
        client.send("AUTH TLS\r\n");
        ASSERT_EQ(client.reply(), "234 AUTH TLS successful.\r\n");
        if (!c.after_go_ahead.empty()) client.send(c.after_go_ahead);
        const double cpu_at_start = test::cpu_seconds();
        ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }, 10000));
        const double cpu_used = test::cpu_seconds() - cpu_at_start;
        // Waiting costs next to nothing; a loop around the silent socket would take the whole wait.
        EXPECT_LT(cpu_used, 0.25) << "seconds of CPU while the handshake waited";
        EXPECT_TRUE(log->has("FTP: connection timed out"));
        EXPECT_EQ(client.read_to_end(), "");  // no reply goes out in the clear once TLS began
        EXPECT_TRUE(client.closed());
        EXPECT_EQ(open_slots(), slots_before) << "a slot of the session stayed open";
        client.close();
        EXPECT_EQ(servers_test::open_fd_count(), fds_before) << "a descriptor of the session stayed open";
    }
}

// Runs a program to its end in a worker thread (the server runs on this one); its output.
std::string output_of(const std::string& command) {
    auto run = std::async(std::launch::async, [command] {
        std::string out;
        FILE* p = ::popen((command + " 2>&1").c_str(), "r");
        if (!p) return std::string("FAIL cannot start: ") + command;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        ::pclose(p);
        return out;
    });
    test::pump_until([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
    return run.get();
}

// The data client's run against the server here, with these arguments after the port and CA.
std::string data_client(const std::string& arguments) {
    const std::string data_dir = settings().data_dir;
    return output_of("/usr/bin/python3 " TVSUITE_SOURCE_DIR "/tests/servers/ftps_data_client.py " +
                     std::to_string(settings().servers.ftp_port) + " " + data_dir + "/tls_server_cert.pem " + arguments);
}

// PROT P: the client waits for the server's part of the data handshake before it sends RETR,
// so the server answers the hello as it comes, not when the file begins to move. PROT C: the
// data goes in the clear again, on the same encrypted session.
TEST_F(FtpServerTls, DataConnectionsFollowTheProtectionLevel) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "notifications" : "polling");
        kill_timer(console, 1);  // the stand-in console's poll, for the notifications
        comm_set_async(async);
        if (!async) set_timer(console, 1, 10);
        std::filesystem::create_directories(data_dir + "/anon");
        settings().servers.anonftp_dir = data_dir + "/anon";
        std::string blob(200003, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 % 251);
        test::write_file(data_dir + "/anon/f.bin", blob);
        ASSERT_EQ(ftp_server_switch(true), 0);
        const std::string out = data_client("get f.bin " + data_dir + "/got.bin");
        EXPECT_EQ(out, "OK 200003\n");
        EXPECT_TRUE(test::read_file(data_dir + "/got.bin") == blob);
        EXPECT_TRUE(log->mentions("FTP: data connection encrypted (TLSv1.3 "));
        // A TLS 1.2 client without session tickets resumes by session ID.
        EXPECT_EQ(data_client("get-tls12 f.bin " + data_dir + "/got12.bin"), "OK 200003\n");
        EXPECT_TRUE(log->mentions("FTP: data connection encrypted (TLSv1.2 "));
        EXPECT_EQ(data_client("get-clear f.bin " + data_dir + "/clear.bin"), "OK 200003\n");
        EXPECT_TRUE(test::read_file(data_dir + "/clear.bin") == blob);
        ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
        ftp_server_switch(false);
    }
}

// A data connection with a TLS session of its own, or one resumed from another control
// connection, is not tied to the logged-in session: the transfer is refused, and nothing of
// the file goes out.
TEST_F(FtpServerTls, ADataConnectionWithoutTheControlSessionIsRefused) {
    std::filesystem::create_directories(data_dir + "/anon");
    settings().servers.anonftp_dir = data_dir + "/anon";
    test::write_file(data_dir + "/anon/f.bin", "not for strangers\n");
    ASSERT_EQ(ftp_server_switch(true), 0);
    const struct {
        const char* mode;
        const char* session;
    } cases[] = {{"get-fresh", "new"}, {"get-foreign", "resumed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        log->lines.clear();
        EXPECT_EQ(data_client(std::string(c.mode) + " f.bin"),
                  std::string("OK ") + c.session + " 0 522 SSL connection failed: session reuse required\n");
        EXPECT_TRUE(log->has("FTP: data connection from 127.0.0.1 refused: it did not resume the control "
                             "connection's TLS session"));
        EXPECT_FALSE(log->mentions("FTP: data connection encrypted"));
    }
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
}

// An encrypted upload that ends in a reset, without close_notify, is a failed transfer.
TEST_F(FtpServerTls, AnUploadCutByAResetFailsAndLeavesNoFile) {
    std::filesystem::create_directories(data_dir + "/anon");
    settings().servers.anonftp_dir = data_dir + "/anon";
    ASSERT_EQ(ftp_server_switch(true), 0);
    EXPECT_EQ(data_client("put-reset part.bin"), "OK 426\n");
    EXPECT_TRUE(log->has("FTP: TLS requested by 127.0.0.1"));
    EXPECT_FALSE(std::filesystem::exists(data_dir + "/anon/part.bin"));
    ASSERT_TRUE(test::pump_until([] { return !ftp_server_busy(); }));
}

}  // namespace
