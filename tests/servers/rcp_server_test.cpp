// The RCP/RSH server engine in this process, driven byte by byte by a scripted rsh client
// (from a reserved port, so the test runs as root as the real rcp does).
#include "comm/comm.h"
#include "servers/servers.h"
#include "socktbl/socktbl.h"
#include "shell/config.h"
#include "tests/servers/engine_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using servers_test::Peer;

namespace {

const std::string kAck(1, '\0');
const std::string kDenied = "\x01 Permission denied \n";

class RcpServerTest : public servers_test::ServerEngineTest {
protected:
    void SetUp() override {
        ServerEngineTest::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the rsh protocol needs a reserved client port (run as root)";
        ServerSettings& s = settings().servers;
        s.rcp_port = servers_test::free_port();
        fs::create_directories(data.path / "in" / "sub");
        in = data_dir + "/in";
        s.rcp_logindir = in;
        trust("127.0.0.1 alice\n");
    }

    void trust(const std::string& text) {
        test::write_file(data.path / "rhosts", text);
        ::chmod((data.path / "rhosts").c_str(), 0600);
    }

    void start() { ASSERT_EQ(rcp_server_switch(true), 0); }

    // Connects from the next free reserved port (each connection leaves its port in
    // TIME_WAIT, so every one takes another).
    bool connect_reserved(Peer& c) {
        for (; next_port_ >= 512; --next_port_)
            if (c.connect_to(settings().servers.rcp_port, next_port_--)) return true;
        return false;
    }

    // The rsh set-up; the answer to it is left to the caller.
    void setup(Peer& c, const std::string& command, const std::string& user1 = "alice",
               const std::string& user2 = "root") {
        ASSERT_TRUE(connect_reserved(c));
        c.send(std::string("0\0", 2) + user1 + '\0' + user2 + '\0' + command + '\0');
    }

    std::string acl_line(const std::string& path, const std::string& entries) { return path + " " + entries + "\n"; }

    std::string in;

private:
    int next_port_ = 1023;
};

TEST_F(RcpServerTest, ClientFromAnUnreservedPortIsRefusedBeforeTheSetUp) {
    start();
    EXPECT_TRUE(log->has("RCP: started"));
    Peer c;
    ASSERT_TRUE(c.connect_to(settings().servers.rcp_port));
    EXPECT_EQ(c.take(kDenied.size()), kDenied);
    EXPECT_TRUE(rcp_server_busy());
    EXPECT_EQ(rcp_server_client(), "127.0.0.1");
    c.close();
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    Peer next;
    setup(next, "rcp -t .");
    EXPECT_EQ(next.take(2), kAck + kAck) << "listening again at once";
}

TEST_F(RcpServerTest, ErrorChannelPortOtherThanZeroEndsTheConnectionSilently) {
    start();
    Peer c;
    ASSERT_TRUE(connect_reserved(c));
    c.send(std::string("1022\0", 5));
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.closed());
}

TEST_F(RcpServerTest, OnlyTrustedHostsAndUsersAndOnlyCopyCommands) {
    start();
    struct Case {
        const char* rhosts;
        const char* user;
        const char* command;
    } cases[] = {
        {"127.0.0.1 alice\n", "mallory", "rcp -t ."},
        {"10.9.9.9\n", "alice", "rcp -t ."},
        {"", "alice", "rcp -t ."},
        {"127.0.0.1 alice\n", "alice", "ls -l"},
        {"127.0.0.1 alice\n", "alice", "rcp -r -t ."},
    };
    for (const Case& k : cases) {
        trust(k.rhosts);
        Peer c;
        setup(c, k.command, k.user);
        const std::string expected = std::string(k.command) == "rcp -r -t ." ? kAck + kDenied : kDenied;
        EXPECT_EQ(c.take(expected.size()), expected) << k.rhosts << k.user << k.command;
        c.close();
        ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    }
    EXPECT_TRUE(log->has("RCP: request from 127.0.0.1, user 'mallory' as 'root'"));
    EXPECT_TRUE(log->has("RCP: host 127.0.0.1 is not trusted for user 'mallory'"));
    // A hosts file that others may write trusts nobody.
    trust("127.0.0.1\n");
    ::chmod((data.path / "rhosts").c_str(), 0666);
    Peer c;
    setup(c, "rcp -t .");
    EXPECT_EQ(c.take(kDenied.size()), kDenied);
}

TEST_F(RcpServerTest, ReceivesFilesIntoADirectoryAndToANamedFile) {
    trust("localhost alice\n");  // a name: looked up off the GUI thread before the command runs
    start();
    Peer c;
    setup(c, "rcp -t .", "alice", "bob");
    EXPECT_EQ(c.take(2), kAck + kAck);
    c.send("C0755 5 a.txt\n");
    EXPECT_EQ(c.take(1), kAck);
    c.send(std::string("hello\0", 6));
    EXPECT_EQ(c.take(1), kAck);
    c.send("C0644 0 empty\n");
    EXPECT_EQ(c.take(1), kAck);
    c.send(std::string("\0", 1));
    EXPECT_EQ(c.take(1), kAck);
    c.close();
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    EXPECT_EQ(test::read_file(data.path / "in" / "a.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((data.path / "in" / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "received files are never executable";
    EXPECT_TRUE(fs::exists(data.path / "in" / "empty"));
    EXPECT_TRUE(log->has("RCP: copying '" + in + "/a.txt' (5 bytes) from bob"));
    EXPECT_TRUE(log->has("RCP: '" + in + "/a.txt' copied OK"));

    // "-t" with a file name: the header's name does not matter.
    std::string big(700000, 'q');
    Peer d;
    setup(d, "rcp -t sub/file.txt", "alice", "");
    EXPECT_EQ(d.take(2), kAck + kAck);
    d.send("C0644 700000 other-name\n");
    EXPECT_EQ(d.take(1), kAck);
    d.send(big + '\0');
    EXPECT_EQ(d.take(1), kAck);
    d.close();
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    EXPECT_EQ(test::read_file(data.path / "in" / "sub" / "file.txt"), big);
    EXPECT_FALSE(fs::exists(data.path / "in" / "sub" / "other-name"));
    EXPECT_TRUE(log->has("RCP: copying '" + in + "/sub/file.txt' (700000 bytes)"));
}

TEST_F(RcpServerTest, HeadersThatWouldLeaveTheTargetAreRefused) {
    start();
    for (const char* header : {"D0755 0 dir\n", "C0644 1 ../x\n", "C0644 1 a/b\n", "C0644 1 ..\n", "C0644 x y\n",
                               "C0644 1\n", "T123 0 456 0\n"}) {
        Peer c;
        setup(c, "rcp -t .");
        EXPECT_EQ(c.take(2), kAck + kAck);
        c.send(header);
        const std::string bad = "\x01 Problem with file name \n";
        EXPECT_EQ(c.take(bad.size()), bad) << header;
        c.close();
        ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    }
    EXPECT_FALSE(fs::exists(data.path / "x"));
}

TEST_F(RcpServerTest, AccessListDecidesWhereFilesMayGo) {
    settings().servers.acl_allow_default = false;
    test::write_file(data.path / "in" / "old.txt", "old");
    fs::create_directory(data.path / "in" / "ro");
    test::write_file(data.path / "INET.ACL", acl_line(in, "alice:lrw") + acl_line(in + "/ro", "alice:lr") +
                                                 acl_line(in + "/sub", "alice:lrwo"));
    start();
    struct Case {
        const char* command;
        std::string answer;  // after the set-up acknowledgement
        const char* header;  // sent when the target was accepted
        std::string header_answer;
    } cases[] = {
        {"rcp -d -t /nonexistent", "\x01 No dir found \n", nullptr, ""},
        {"rcp -d -t ro", kDenied, nullptr, ""},
        {"rcp -t ro", kDenied, nullptr, ""},
        {"rcp -t ro/f.txt", kDenied, nullptr, ""},
        {"rcp -t /", kDenied, nullptr, ""},
        {"rcp -t old.txt", kAck, "C0644 1 old.txt\n", "\x01 Cannot open file for write \n"},
        {"rcp -d -t sub", kAck, "C0644 3 new.txt\n", kAck},
    };
    for (const Case& k : cases) {
        Peer c;
        setup(c, k.command);
        EXPECT_EQ(c.take(1 + k.answer.size()), kAck + k.answer) << k.command;
        if (k.header) {
            c.send(k.header);
            EXPECT_EQ(c.take(k.header_answer.size()), k.header_answer) << k.command;
        }
        c.close();
        ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    }
    EXPECT_EQ(test::read_file(data.path / "in" / "old.txt"), "old");
    EXPECT_TRUE(log->has("RCP: user 'alice' does not have 'write' permission"));
    EXPECT_TRUE(log->has("RCP: user 'alice' does not have write permission"));
    EXPECT_TRUE(log->has("RCP: access to '/' denied"));
}

TEST_F(RcpServerTest, SendsEachMatchingFileAndWaitsForTheClientAfterEach) {
    test::write_file(data.path / "in" / "x.txt", "xx");
    test::write_file(data.path / "in" / "y.txt", "yyy");
    test::write_file(data.path / "in" / "z.bin", "z");
    test::write_file(data.path / "secret.txt", "secret");
    fs::create_symlink(data.path / "secret.txt", data.path / "in" / "sub" / "link.txt");
    settings().servers.acl_allow_default = false;
    test::write_file(data.path / "INET.ACL", acl_line(in, "alice:r") + acl_line(in + "/sub", "alice:r") +
                                                 acl_line(in + "/sub/nothing", "alice:l"));
    start();
    struct Refusal {
        const char* command;
        const char* answer;
    } refusals[] = {
        {"rcp -f none*", "\x01 File not found \n"},
        {"rcp -f sub/link.txt", "\x01 Permission denied \n"},
        {"rcp -f /etc/passwd", "\x01 Permission denied \n"},
    };
    for (const Refusal& r : refusals) {
        Peer c;
        setup(c, r.command);
        EXPECT_EQ(c.take(1), kAck);
        c.send(kAck);  // ready
        EXPECT_EQ(c.take(std::string(r.answer).size()), r.answer) << r.command;
        c.close();
        ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    }
    EXPECT_TRUE(log->has("RCP: unable to resolve filespec 'none*'"));
    EXPECT_TRUE(log->has("RCP Access Control: request for '" + in + "/sub/link.txt' refused"));
    EXPECT_TRUE(log->has("RCP Access Control: request for '/etc/passwd' refused"));

    Peer c;
    setup(c, "rcp -f *.txt", "alice", "carol");
    EXPECT_EQ(c.take(1), kAck);
    c.send(kAck);  // ready
    const std::string first = "C0644 2 x.txt\nxx" + kAck;
    EXPECT_EQ(c.take(first.size()), first);
    test::drain_queue();
    EXPECT_TRUE(c.wait_for([](const std::string& got) { return got.empty(); }, 0))
        << "nothing before the client's 0x00";
    c.send(kAck);
    const std::string second = "C0644 3 y.txt\nyyy" + kAck;
    EXPECT_EQ(c.take(second.size()), second);
    c.send(kAck);
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(log->has("RCP: copying '" + in + "/x.txt' to carol (2 bytes)"));
    EXPECT_TRUE(log->has("RCP: '" + in + "/y.txt' copied OK"));
    // The server ended that connection itself and listens again at once.
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    Peer next;
    setup(next, "rcp -f x.txt");
    EXPECT_EQ(next.take(1), kAck);
}

// A copy that breaks off leaves no half file behind, and a size the disk cannot hold is
// refused before anything is written.
TEST_F(RcpServerTest, BrokenOrOversizedCopiesLeaveNoFile) {
    start();
    Peer c;
    setup(c, "rcp -t .");
    EXPECT_EQ(c.take(2), kAck + kAck);
    c.send("C0644 1000000 part.bin\n");
    EXPECT_EQ(c.take(1), kAck);
    c.send(std::string(300000, 'p'));
    ASSERT_TRUE(test::pump_until([&] { return fs::exists(data.path / "in" / "part.bin"); }));
    c.close();
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    EXPECT_TRUE(log->has("RCP: lost connection"));
    EXPECT_FALSE(fs::exists(data.path / "in" / "part.bin"));

    Peer d;
    setup(d, "rcp -t .");
    EXPECT_EQ(d.take(2), kAck + kAck);
    d.send("C0644 18446744073709551615 huge.bin\n");
    EXPECT_EQ(d.take(27), "\x01 No space left on device \n");
    EXPECT_FALSE(fs::exists(data.path / "in" / "huge.bin"));
    EXPECT_TRUE(log->mentions("RCP: no room for '" + in + "/huge.bin'"));
}

// A client that stops reading in the middle of a copy is still a connected client.
TEST_F(RcpServerTest, BusyWhileTheClientStopsReading) {
    test::write_file(data.path / "in" / "big.bin", std::string(32 << 20, 'b'));
    start();
    Peer c;
    setup(c, "rcp -f big.bin");
    EXPECT_EQ(c.take(1), kAck);
    c.send(std::string(1, '\0'));
    const auto server_blocked = [] {
        for (int slot = 0; slot < NPORTS; ++slot)
            if (ISSOCKET(slot) && SGETSOCKETSTATUS(slot) == SLOT_CONNECTED && comm_writable(slot) == 0) return true;
        return false;
    };
    ASSERT_TRUE(test::pump_until(server_blocked)) << "the server's send buffer never filled";
    EXPECT_TRUE(rcp_server_busy());
}

TEST_F(RcpServerTest, SilentClientIsCutOffAndTheNextOneServed) {
    servers_set_idle_limits_for_tests(300000, 200);
    start();
    Peer silent;
    ASSERT_TRUE(connect_reserved(silent));
    silent.send(std::string("0\0alice\0", 8));
    EXPECT_EQ(silent.read_to_end(), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(log->has("RCP: connection timed out"));
    ASSERT_TRUE(test::pump_until([] { return !rcp_server_busy(); }));
    Peer next;
    setup(next, "rcp -t .");
    EXPECT_EQ(next.take(2), kAck + kAck);
}

}  // namespace
