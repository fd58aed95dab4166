// The local channel's conversation, spoken by a test client over the socket.
#include "shell/local_channel.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// One client connection; reads while the program's loop runs.
struct Client {
    // Connecting works before the server has accepted, because the kernel queues the connection on
    // the listening socket. The result is only stored, so a test that cares must check
    // `connected`.
    explicit Client(const std::string& path) {
        // The server runs in this same process, so a blocking read here would stop the loop that
        // has to produce the answer.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is never written, so the path stays
        // terminated; a longer one would be cut.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd); }
    // The server may already have closed the connection. MSG_NOSIGNAL turns that into an error
    // result instead of a SIGPIPE that would end the test program.
    void send(const std::string& bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Collects what arrives until `want` lines are there or the server closes.
    void take() {
        // Reads until nothing is waiting. A result of 0 means the server closed; a negative one,
        // normally "would block", just ends this round.
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else if (n == 0) return void(closed = true);
            else return;
        }
    }
    // Counts all lines in `got`, not just new ones, so a second answer needs `want` 2 unless `got`
    // was cleared. It also returns true when the server closes early, so callers still compare the
    // text.
    bool wait_lines(std::size_t want) {
        return test::pump_until([&] {
            take();
            return closed || static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= want;
        }, 5000);
    }
    bool wait_closed() {
        return test::pump_until([&] {
            take();
            return closed;
        }, 5000);
    }
    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string got;
};

class LocalChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The channel only uses a runtime directory that is private to the user.
        fs::permissions(runtime.path, fs::perms::owner_all);
        // Copied into a string before setenv(), which may invalidate the pointer from getenv(). An
        // empty string stands for "not set", and TearDown() then removes the variable.
        old_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
        // Makes sure the channel under test is the one in the temporary directory, not the user's
        // real one, before anything is started.
        ASSERT_EQ(local_channel_path(), runtime.str() + "/tvsuite-inet");
        ASSERT_TRUE(start_local_channel(0));
    }
    void TearDown() override {
        // The test's clients are destroyed by now, so the server only needs some turns of the loop
        // to notice that they closed.
        EXPECT_TRUE(test::pump_until([] { return local_channel_connections() == 0; }, 5000))
            << "a connection was left open";
        stop_local_channel();
        // Messages still queued are used up here so that they don't reach the next test.
        test::drain_queue();
        if (old_runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
    }
    std::string path() const { return local_channel_path(); }
    test::TempDir runtime;
    std::string old_runtime;
};

// The long line is "execute " with 8 bytes plus 504, so 512 before the LF: the longest line
// accepted, as the 513-byte case further down shows. The first execute ends in CR LF to cover that
// ending too.
const std::string kTranscriptIn = "initiate inet tnstart\nexecute [open(\"x\")]\r\nexecute " + std::string(504, 'e') +
                                  "\nterminate\n";
// The CR is not echoed. The long answer has 11 + 504 = 515 bytes, so the limit for incoming lines
// doesn't apply to answers.
const std::string kTranscriptOut = "ack inet tnstart\nack 0x8000 [open(\"x\")]\nack 0x8000 " + std::string(504, 'e') +
                                   "\nterminate\n";

TEST_F(LocalChannelTest, ConversationIsAcknowledgedLineForLineAndEndsWithTerminate) {
    Client c(path());
    ASSERT_TRUE(c.connected);
    c.send(kTranscriptIn);
    // Waiting for the close rather than for a number of lines also catches anything sent after
    // "terminate".
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.got, kTranscriptOut);
}

TEST_F(LocalChannelTest, TheSameConversationSentOneByteAtATime) {
    Client c(path());
    for (char b : kTranscriptIn) {
        c.send(std::string(1, b));
        // Lets the server read between bytes; otherwise they could pile up in the socket and
        // arrive as one piece.
        test::drain_queue();
    }
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.got, kTranscriptOut);
}

TEST_F(LocalChannelTest, AnotherServiceOrTopicGetsNoAnswer) {
    Client c(path());
    // The wrong service and the wrong topic come first. Lines are answered in order, so an answer
    // to either would show up ahead of the expected ack.
    c.send("initiate inet other\ninitiate mail tnstart\ninitiate inet tnstart\n");
    ASSERT_TRUE(c.wait_lines(1));
    EXPECT_EQ(c.got, "ack inet tnstart\n") << "nothing before the ack of the right topic";
    c.send("terminate\n");
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(LocalChannelTest, GarbageOrAnOverLongLineClosesThatConnectionOnly) {
    // This connection stays open through all the cases and proves after each one that the others
    // are unaffected.
    Client keeper(path());
    keeper.send("initiate inet tnstart\n");
    ASSERT_TRUE(keeper.wait_lines(1));
    // The control character case is split into two literals because "\x01b" would be read as one
    // longer hex escape.
    const std::string cases[] = {
        "hello\n",
        "execute before initiate\n",
        "terminate\n",  // before an initiate: not a conversation
        "initiate inet tnstart\nbogus verb\n",
        "initiate inet tnstart\nexecute a\x01" "b\n",
        "execute " + std::string(505, 'x') + "\n",  // 513 bytes before the LF
        std::string(600, 'y'),                      // no line end at all
    };
    for (const std::string& bytes : cases) {
        Client c(path());
        c.send(bytes);
        ASSERT_TRUE(c.wait_closed()) << bytes.substr(0, 40);
        // In these cases the first line is valid and gets its ack; only the line after it closes
        // the connection.
        const bool acked_first = bytes.starts_with("initiate");
        EXPECT_EQ(c.got, acked_first ? "ack inet tnstart\n" : "") << bytes.substr(0, 40);
        // Cleared so that the wait below counts just the answer to this round's execute.
        keeper.got.clear();
        keeper.send("execute still here\n");
        ASSERT_TRUE(keeper.wait_lines(1));
        EXPECT_EQ(keeper.got, "ack 0x8000 still here\n") << bytes.substr(0, 40);
    }
    keeper.send("terminate\n");
    EXPECT_TRUE(keeper.wait_closed());
}

TEST_F(LocalChannelTest, TwoClientsEachGetTheirOwnAnswers) {
    Client a(path()), b(path());
    a.send("initiate inet tnstart\n");
    b.send("initiate inet tnstart\n");
    ASSERT_TRUE(a.wait_lines(1));
    ASSERT_TRUE(b.wait_lines(1));
    // b sends first although a connected first, so answers handed out by order of connection would
    // end up with the wrong client.
    b.send("execute from b\n");
    a.send("execute from a\n");
    // Two lines, because `got` still holds the ack of the initiate.
    ASSERT_TRUE(a.wait_lines(2));
    ASSERT_TRUE(b.wait_lines(2));
    EXPECT_EQ(a.got, "ack inet tnstart\nack 0x8000 from a\n");
    EXPECT_EQ(b.got, "ack inet tnstart\nack 0x8000 from b\n");
    a.send("terminate\n");
    b.send("terminate\n");
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
}

}  // namespace
