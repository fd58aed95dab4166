// The FTP server engine with TLS switched on, driven by clients that stop in the middle of
// the handshake: the idle limit ends them, at no cost of CPU meanwhile, and nothing of the
// session stays open.
#include "comm/comm.h"
#include "comm/tls.h"
#include "servers/servers.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"
#include "tests/servers/engine_fixture.h"

#include <gtest/gtest.h>

#include <string>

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
        // The server makes its own certificate here: the clients never get as far as checking it.
        comm_tls_set_data_dir(data_dir);
    }
};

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

}  // namespace
