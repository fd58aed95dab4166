// Acknowledgements of a print server as lpr_reply reads them, against a peer written here.
#include "comm/comm.h"
#include "lpr/lpr_wire.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Tests how replies are read from a real TCP connection on loopback whose server end the test
// itself holds. SetUp listens, opens a client slot, accepts the connection and pumps until the
// slot counts as connected. A test then writes raw bytes to the peer socket and calls lpr_reply or
// lpr_send_command on the slot. Test and client share one thread, so bytes meant to arrive during
// a wait are sent from the owner window's timer. TearDown also checks that no timer or slot is
// left in use.
constexpr int kPeerWaitMs = 10000;

class LprWire : public ::testing::Test {
protected:
    void SetUp() override {
        reset_message_queue();
        comm_set_async(false);
        ASSERT_EQ(comm_startup(), 1);
        set_console_line_sink([this](const std::string& line) {
            log.push_back(line);
            return true;
        });
        owner = create_window("LprWireOwner", "", 0, 0, [this](Hwnd h, unsigned m, WParam w, LParam) -> LResult {
            if (m == WM_TIMER) {
                // The timer is stopped on its first tick, so the rest of a split answer is sent
                // only once.
                kill_timer(h, static_cast<unsigned>(w));
                send_to_client(later);
            }
            if (m == WM_COMM_CLOSED) ++closed_posts;
            return 0;
        });
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts zeroed, so the port is 0 and the system picks a free one; getsockname
        // then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        slot = comm_open(owner, "127.0.0.1", ntohs(a.sin_port), 0);
        ASSERT_GE(slot, 0);
        pollfd p{listener, POLLIN, 0};
        // The kernel completes the connection through the listen queue, so the client can connect
        // before accept is called. The poll puts a bound on the wait.
        ASSERT_EQ(::poll(&p, 1, kPeerWaitMs), 1);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_TRUE(test::pump_until([this] {
            comm_poll();
            return SGETSOCKETSTATUS(slot) == SLOT_CONNECTED;
        }));
        // Messages from connecting must not mix with those a test causes.
        test::drain_queue();
    }
    void TearDown() override {
        // The shortened time-out would otherwise carry over into the next test.
        lpr_set_reply_timeout_for_tests(0);
        comm_close(slot);
        if (peer >= 0) ::close(peer);
        ::close(listener);
        destroy_window(owner);
        test::drain_queue();
        // The sink captures this fixture, so it has to go before the fixture does.
        set_console_line_sink(nullptr);
        comm_shutdown();
        EXPECT_EQ(active_timer_count(), 0u);
        for (int s = 0; s < NPORTS; ++s) EXPECT_FALSE(ISSOCKET(s)) << s;
    }
    void send_to_client(const std::string& bytes) {
        if (bytes.empty()) return;
        // With MSG_NOSIGNAL a broken connection makes send fail, where otherwise a signal could
        // end the test program.
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Gathers n bytes over as many reads as it takes. After a time-out or a close it returns what
    // came so far, so the caller's comparison fails and nothing hangs.
    std::string received_by_peer(std::size_t n) {
        std::string got(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, kPeerWaitMs) != 1) break;
            const ssize_t r = ::recv(peer, got.data() + have, n - have, 0);
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        got.resize(have);
        return got;
    }
    // Compares only the end of each line, so a prefix before the text does not matter.
    bool logged(const std::string& text) const {
        for (const auto& line : log)
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
        return false;
    }

    Hwnd owner = 0;
    int listener = -1;
    int peer = -1;
    int slot = -1;
    std::string later;  // sent by the owner's timer, while lpr_reply waits
    int closed_posts = 0;
    std::vector<std::string> log;
};

TEST_F(LprWire, AnswersAsTheServerSendsThem) {
    struct Case {
        std::string bytes;
        int answer;
        std::string text;
    };
    // A zero byte accepts, even after some text, and a line feed completes a refusal. The text
    // holds only the first line, without control bytes or bytes from \x7f up, and is cut at
    // kLprReplyTextMax. In the third case the tab goes but the blanks on both sides stay, hence
    // two blanks.
    const Case cases[] = {
        {std::string(1, '\0'), kLprAccepted, ""},
        {"\3spool queue for 'x' does not exist\nmore lines\n", kLprRefused, "spool queue for 'x' does not exist"},
        {"\x01\x7f\x80\xff garbage \t text\r\n", kLprRefused, " garbage  text"},
        {std::string(600, 'z') + "\n", kLprRefused, std::string(kLprReplyTextMax, 'z')},
        {"warming up\r\x02" + std::string(1, '\0'), kLprAccepted, "warming up"},
    };
    for (const Case& c : cases) {
        send_to_client(c.bytes);
        std::string reply;
        EXPECT_EQ(lpr_reply(owner, slot, reply), c.answer) << c.bytes;
        EXPECT_EQ(reply, c.text);
        // The second case leaves "more lines" unread, which the next case would take for its own
        // answer.
        lpr_drain(slot);
    }
}

TEST_F(LprWire, AnAnswerSplitAtAnyByteReadsTheSame) {
    const std::string bytes = "no room\n";
    // The eight bytes are split at 1 to 7, so neither part is empty; the last split holds back
    // only the line feed.
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        send_to_client(bytes.substr(0, at));
        later = bytes.substr(at);
        set_timer(owner, 1, 1);
        std::string reply;
        EXPECT_EQ(lpr_reply(owner, slot, reply), kLprRefused) << at;
        EXPECT_EQ(reply, "no room");
        test::drain_queue();
    }
}

TEST_F(LprWire, CommandGoesOutWithALineFeed) {
    // The answer is sent before the command, because nobody could send it while lpr_send_command
    // waits.
    send_to_client(std::string(1, '\0'));
    std::string reply;
    EXPECT_EQ(lpr_send_command(owner, slot, "\2lp", reply), kLprAccepted);
    EXPECT_EQ(received_by_peer(4), "\2lp\n");
}

TEST_F(LprWire, ABrokenConnectionIsARefusal) {
    send_to_client("half a li");
    ::close(peer);
    // TearDown closes the peer only if it is not -1, so the descriptor is not closed twice.
    peer = -1;
    std::string reply;
    EXPECT_EQ(lpr_reply(owner, slot, reply), kLprRefused);
    // Text that came before the break is still handed to the caller, even without its line feed.
    EXPECT_EQ(reply, "half a li");
    EXPECT_TRUE(logged("lpr_reply: connection broken"));
    test::drain_queue();
    EXPECT_EQ(closed_posts, 1);
}

TEST_F(LprWire, SilenceEndsInATimeOut) {
    lpr_set_reply_timeout_for_tests(200);
    send_to_client("\x05");  // noise that is neither an answer nor text
    std::string reply;
    EXPECT_EQ(lpr_reply(owner, slot, reply), kLprTimedOut);
    EXPECT_TRUE(logged("lpr_reply: timeout"));
    EXPECT_FALSE(logged("lpr_reply: connection broken"));
}

TEST_F(LprWire, NoSlotNoAnswer) {
    // The old text shows that the reply is cleared even when there is no slot to read from.
    std::string reply = "old";
    EXPECT_EQ(lpr_reply(owner, -1, reply), kLprRefused);
    EXPECT_EQ(reply, "");
}

}  // namespace
