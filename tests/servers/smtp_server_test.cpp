// The SMTP server engine in this process over real loopback connections: several clients
// at once and the one too many, silent and vanishing clients, junk; in both dispatch modes.
#include "comm/comm.h"
#include "comm/tls.h"
#include "platform/event_watch.h"
#include "servers/servers.h"
#include "shell/config.h"
#include "tests/servers/engine_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using servers_test::Peer;

namespace {

// Runs the SMTP server inside the test process and talks to it through Peer connections over
// loopback, with the whole set of tests run once for each dispatch mode. SetUp picks the mode and
// fills in the global settings before it switches the server on. The tests then open sessions,
// read replies in the order the commands went out, and count the files in bob's newmail folder.
// Each ends by pumping events until the server's client count is back to 0.
class SmtpServerTest : public servers_test::ServerEngineTest, public ::testing::WithParamInterface<bool> {
protected:
    // The worker threads' wake-up descriptor lives as long as the program; open it before
    // the fixture counts descriptors.
    static void SetUpTestSuite() {
        bool done = false;
        // The job returns a second function, and it is that one which sets done. Both refer to the
        // local variable, so the wait below also keeps it alive until they have run.
        run_in_background([&done]() -> std::function<void()> { return [&done] { done = true; }; });
        test::pump_until([&] { return done; });
    }

    void SetUp() override {
        ServerEngineTest::SetUp();
        comm_set_async(GetParam());
        comm_tls_set_data_dir(data_dir);  // a certificate made for STARTTLS lands there
        settings().servers.smtp_port = servers_test::free_port();
        settings().mail.savedir = data_dir + "/mail";
        fs::create_directories(data.path / "mail" / "bob");
        ASSERT_EQ(smtp_server_switch(true), 0);
        ASSERT_TRUE(log->has("SMTP: started"));
    }

    void TearDown() override {
        // The base class finishes first, while the mode and the TLS directory are still those the
        // server ran with. Both are global, so they are put back afterwards for whatever test runs
        // next.
        ServerEngineTest::TearDown();
        comm_tls_set_data_dir("");
        comm_set_async(false);
    }

    // Takes the 220 greeting off the stream, so the next reply() belongs to the caller's first
    // command. A 421 refusal makes it return false.
    bool connect(Peer& p) {
        return p.connect_to(settings().servers.smtp_port) && p.reply().rfind("220 ", 0) == 0;
    }

    // Counts whatever lies in the folder, so a leftover partial file would show up as well. The
    // folder may not exist before the first delivery.
    std::size_t stored() const {
        const fs::path nm = data.path / "mail" / "bob" / "newmail";
        if (!fs::exists(nm)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(nm), fs::directory_iterator()));
    }

    // Needs a session that has already sent HELO or EHLO. The three commands go out in one piece
    // and their replies are read back in order; text is sent without dot-stuffing, so it must not
    // contain a line starting with a dot.
    void send_message(Peer& p, const std::string& text) {
        p.send("MAIL FROM:<a@example.org>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n");
        EXPECT_EQ(p.reply(), "250 Ok\r\n");
        EXPECT_EQ(p.reply(), "250 Ok\r\n");
        EXPECT_EQ(p.reply().substr(0, 4), "354 ");
        p.send(text + "\r\n.\r\n");
        EXPECT_EQ(p.reply(), "250 Ok\r\n");
    }
};

}  // namespace

TEST_P(SmtpServerTest, TenClientsAtOnceAndTheEleventhIsToldToComeBack) {
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(connect(*clients.back())) << i;
        clients.back()->send("EHLO c" + std::to_string(i) + "\r\n");
        // One reply() takes the whole multi-line answer, as the next one read from these clients
        // is the 250 for MAIL.
        EXPECT_EQ(clients.back()->reply().substr(0, 4), "250-");
    }
    EXPECT_EQ(smtp_server_clients(), 10);
    EXPECT_TRUE(smtp_server_busy());
    Peer eleventh;
    // Uses connect_to() directly, because connect() expects a 220 and this client must get the 421
    // as its only line.
    ASSERT_TRUE(eleventh.connect_to(settings().servers.smtp_port));
    EXPECT_EQ(eleventh.read_to_end(), "421 4.3.2 Too many connections, try again later\r\n");
    EXPECT_TRUE(eleventh.closed());
    // The ten go on side by side, interleaved.
    for (auto& c : clients) c->send("MAIL FROM:<a@example.org>\r\n");
    // All ten commands are sent before the first answer is read, so ten transactions are open at
    // the same time.
    for (auto& c : clients) EXPECT_EQ(c->reply(), "250 Ok\r\n");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Commands, message and QUIT travel in one write, so the server has to change from
        // commands to data and back within what it has already received.
        clients[i]->send("RCPT TO:<bob@x>\r\nDATA\r\nmessage " + std::to_string(i) + "\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(clients[i]->reply(), "250 Ok\r\n");
        EXPECT_EQ(clients[i]->reply().substr(0, 4), "354 ");
        EXPECT_EQ(clients[i]->reply(), "250 Ok\r\n");
        EXPECT_EQ(clients[i]->reply().substr(0, 4), "221 ");
    }
    for (auto& c : clients) {
        c->read_to_end();
        EXPECT_TRUE(c->closed());
    }
    EXPECT_EQ(stored(), 10u);
    ASSERT_TRUE(test::pump_until([] { return smtp_server_clients() == 0; }));
    EXPECT_FALSE(smtp_server_busy());
    // And the server serves again.
    Peer again;
    ASSERT_TRUE(connect(again));
    again.send("HELO c\r\n");
    EXPECT_EQ(again.reply().substr(0, 4), "250 ");
    send_message(again, "one more");
    EXPECT_EQ(stored(), 11u);
    again.close();
    ASSERT_TRUE(test::pump_until([] { return smtp_server_clients() == 0; }));
}

TEST_P(SmtpServerTest, SilentClientIsTimedOutAndOthersAreServedMeanwhile) {
    smtp_server_set_time_limits_for_tests(1500, 1500);  // short, yet long enough for the other client on a busy machine
    Peer silent;
    ASSERT_TRUE(connect(silent));
    Peer other;
    ASSERT_TRUE(connect(other));
    other.send("HELO c\r\n");
    EXPECT_EQ(other.reply().substr(0, 4), "250 ");
    send_message(other, "meanwhile");
    // Returns once the server has closed the connection, by which time the other client's message
    // has been accepted.
    const std::string last = silent.read_to_end();
    EXPECT_NE(last.find("421 4.4.2 "), std::string::npos) << last;
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(log->has("SMTP: connection timed out"));
    EXPECT_EQ(stored(), 1u);
    other.close();
    ASSERT_TRUE(test::pump_until([] { return smtp_server_clients() == 0; }));
}

TEST_P(SmtpServerTest, ClientVanishingInTheDataLeavesNoFileAndJunkIsAnswered) {
    Peer c;
    ASSERT_TRUE(connect(c));
    c.send("HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob@x>\r\nDATA\r\n");
    // Four replies for HELO, MAIL, RCPT and DATA; reading the 354 makes sure the server is taking
    // data before the line is cut.
    for (int i = 0; i < 4; ++i) c.reply();
    c.send("Subject: half\r\n\r\nand then the line goes");
    c.close();
    ASSERT_TRUE(test::pump_until([] { return smtp_server_clients() == 0; }));
    EXPECT_EQ(stored(), 0u);
    EXPECT_TRUE(log->has("SMTP: connection closed unexpectedly"));

    Peer junk;
    ASSERT_TRUE(connect(junk));
    std::string flood;
    for (int i = 0; i < 10000; ++i) flood += "junk line " + std::to_string(i) + "\r\n";
    // 37 is odd, so the 4096 bytes run through all 256 values 16 times, NUL, CR and LF among them.
    // No CR is directly followed by LF, so the CR LF added next is what ends this line and lets
    // NOOP start a fresh one.
    for (int i = 0; i < 4096; ++i) flood.push_back(static_cast<char>(i * 37));
    flood += "\r\nNOOP\r\n";
    junk.send(flood);
    // NOOP is the only command here that earns "250 Ok", so seeing it proves that the server
    // worked through all the junk and kept the session.
    ASSERT_TRUE(junk.wait_for([](const std::string& in) { return in.find("250 Ok\r\n") != std::string::npos; }, 20000));
    junk.close();
    ASSERT_TRUE(test::pump_until([] { return smtp_server_clients() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, SmtpServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });
