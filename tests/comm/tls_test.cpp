// TLS on the communications layer against openssl s_server / s_client and a scripted Python
// TLS server, with certificates from a throwaway CA made for the run.
#include "comm/comm.h"
#include "comm/tls.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"
#include "tests/comm/tls_test_ca.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

// An owner window that plays client or server: it completes connects and accepts, starts
// TLS on accepted calls when asked, and on the server side echoes what it reads.
struct Owner {
    // True makes the window ask for socket notifications on each slot that connects.
    bool async;
    // Looked at when a call is accepted, so a test must set it before the peer connects.
    bool tls_on_accept = false;
    bool echo = false;
    Hwnd hwnd = 0;
    // Message and slot of each event in order of arrival; connect_to empties the list before it
    // opens.
    std::vector<std::pair<unsigned, int>> events;
    std::string received;

    explicit Owner(bool a) : async(a) {
        // The window procedure keeps this, so an Owner must not move. The fixture holds it by
        // pointer, and the destructor takes the window away first.
        hwnd = create_window("TlsTestOwner", "", 0, 0,
                             [this](Hwnd, unsigned m, WParam w, LParam l) -> LResult { return handle(m, w, l); });
    }
    ~Owner() { destroy_window(hwnd); }
    bool got(unsigned message, int slot) const {
        return std::find(events.begin(), events.end(), std::make_pair(message, slot)) != events.end();
    }

private:
    // Socket notifications carry the descriptor and not the slot, so the table is searched for it.
    // With no match the result is -1 and handle() drops the notification.
    int slot_of(WParam fd) const {
        for (int s = 0; s < NPORTS; ++s)
            if (ISSOCKET(s) && SGETSOCKETSD(s) == static_cast<int>(fd)) return s;
        return -1;
    }
    // Events come in two ways: a socket notification is translated into a WM_COMM message, where 0
    // means there is nothing to report, while a WM_COMM message that arrives directly already has
    // the slot in w. Both end in on_event, so the tests need not know the mode.
    LResult handle(unsigned m, WParam w, LParam l) {
        if (m == WM_SOCKET_NOTIFY) {
            const int slot = slot_of(w);
            if (slot >= 0)
                if (const unsigned as = comm_translate_notify(slot, l)) on_event(as, slot);
            return 0;
        }
        if (m >= WM_COMM_CONNECTED && m <= WM_COMM_CLOSED) on_event(m, static_cast<int>(w));
        return 0;
    }
    void on_event(unsigned m, int slot) {
        events.push_back({m, slot});
        if (m == WM_COMM_CONNECTED) {
            if (async) comm_async_select(slot, hwnd, FD_READ | FD_CLOSE);
            // The origin check keeps TLS accept to slots that took a call. In the resumption test
            // the client slots use this same window and must not start the server side.
            if (SGETSOCKETORIGIN(slot) == SLOT_LISTENING && tls_on_accept) comm_tls_accept(slot);
        }
        if (m == WM_COMM_READABLE && echo) {
            char buf[65536];
            int n;
            // Drains the slot until comm_read gives 0 or less, echoing each block before it reads
            // the next.
            while ((n = comm_read(slot, buf, sizeof buf)) > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                comm_write_blk(slot, buf, n);
            }
        }
    }
};

class TlsFixture : public ::testing::Test {
protected:
    // Tests on the plain fixture run in polled mode; TlsModes overrides this to run its tests in
    // both.
    virtual bool async() const { return false; }
    void SetUp() override {
        reset_message_queue();
        log_ = std::make_unique<test::LogCapture>();
        comm_set_async(async());
        ASSERT_EQ(comm_startup(), 1);
        ASSERT_FALSE(ca_.ca_file().empty()) << "the openssl program is needed";
        // Makes the throwaway CA the trusted one. The data directory below is new for each test,
        // so neither a trust file nor a server certificate is there at the start.
        comm_tls_set_ca_file_for_tests(ca_.ca_file());
        comm_tls_set_data_dir(data_.str());
        owner_ = std::make_unique<Owner>(async());
        // In polled mode a timer on a second window calls comm_poll. It fires only while messages
        // are pumped, which is why the helpers wait through pump_until.
        if (!async()) {
            console_ = create_window("TlsTestConsole", "", 0, 0, [](Hwnd, unsigned m, WParam w, LParam) -> LResult {
                if (m == WM_TIMER && w == 1) comm_poll();
                return 0;
            });
            set_timer(console_, 1, 60);
        }
    }
    void TearDown() override {
        // A test has to close its own slots. Leftovers are reported and closed here, so that one
        // failure does not spread to the next test.
        for (int slot = 0; slot < NPORTS; ++slot) {
            EXPECT_FALSE(ISSOCKET(slot)) << "slot " << slot << " left open";
            comm_close(slot);
        }
        comm_shutdown();
        // TlsVerify installs a question that captures the fixture, so it must not outlive it.
        comm_tls_set_question({});
        // The polling timer has to go with this window, or the timer count below would not be 0.
        if (console_) destroy_window(console_);
        owner_.reset();
        test::drain_queue();
        EXPECT_EQ(active_timer_count(), 0u);
        // The captured log is printed only for a failed test, and before the capture is dropped.
        if (HasFailure())
            for (const std::string& line : log_->lines) std::fprintf(stderr, "log: %s\n", line.c_str());
        log_.reset();
    }

    // Returns a slot whose TCP connection is up and whose TLS is not yet started. The events are
    // cleared first, because an old CONNECTED for a slot number now used again would end the wait
    // at once.
    int connect_to(int port) {
        owner_->events.clear();
        const int slot = comm_open(owner_->hwnd, "127.0.0.1", port, 0);
        EXPECT_GE(slot, 0);
        EXPECT_TRUE(test::pump_until([&] { return owner_->got(WM_COMM_CONNECTED, slot); }));
        return slot;
    }
    // The host is also the name the certificate is checked against, which is why most certificates
    // here are issued with IP:127.0.0.1.
    TlsClientOptions to(int port) const {
        TlsClientOptions o;
        o.host = "127.0.0.1";
        o.port = port;
        o.timeout_ms = 20000;
        return o;
    }
    // Reads byte by byte so that nothing behind the newline is taken; the rest stays for the next
    // call. A result of 0 means nothing yet and the pumping goes on. On an error, a closed
    // connection or a timeout the caller gets the part read so far, which fails its comparison.
    std::string read_line(int slot) {
        std::string line;
        test::pump_until([&] {
            char c;
            int n;
            while ((n = comm_read(slot, &c, 1)) > 0) {
                line.push_back(c);
                if (c == '\n') return true;
            }
            return n < 0;
        });
        return line;
    }
    void send(int slot, const std::string& text) {
        // A short write counts as a failure. ASSERT leaves only this helper, so the calling test
        // goes on.
        ASSERT_EQ(comm_write_blk(slot, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    }

    test::TestCa ca_;
    test::TempDir data_;
    std::unique_ptr<test::LogCapture> log_;
    std::unique_ptr<Owner> owner_;
    Hwnd console_ = 0;
};

class TlsModes : public TlsFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool async() const override { return GetParam(); }
};

// The tests listen on port 0, which lets the system choose, and read the chosen port back from the
// socket here.
int listening_port(int slot) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(SGETSOCKETSD(slot), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST_P(TlsModes, LinesBothWaysWithOpensslServer) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1,DNS:localhost");
    // With -rev s_server sends each line back reversed, and -naccept 1 ends it after one
    // connection.
    test::SServer server(id, {"-rev", "-naccept", "1"});
    ASSERT_GT(server.port, 0);
    const int slot = connect_to(server.port);
    ASSERT_EQ(comm_tls_connect(slot, to(server.port)), 0);
    EXPECT_TRUE(comm_tls_active(slot));
    // Tests for a prefix, so both TLS 1.2 and 1.3 pass.
    EXPECT_EQ(comm_tls_description(slot).rfind("TLSv1.", 0), 0u) << comm_tls_description(slot);
    // Two lines in one write: the second waits decrypted in the TLS layer while the first is
    // read byte by byte, and must still be announced.
    send(slot, "first\nsecond\n");
    EXPECT_EQ(read_line(slot), "tsrif\n");
    EXPECT_EQ(read_line(slot), "dnoces\n");
    char c;
    // 0 and not a negative value: the connection is still open and the two replies left no byte
    // behind.
    EXPECT_EQ(comm_peek(slot, &c, 1), 0);
    EXPECT_EQ(comm_close(slot), 1);
}

TEST_P(TlsModes, BulkBothWaysWithOpensslClient) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1,DNS:localhost");
    ASSERT_TRUE(comm_tls_server_prepare(id.cert, id.key));
    owner_->tls_on_accept = true;
    const int slot = comm_listen(0, owner_->hwnd);
    ASSERT_GE(slot, 0);
    // 3 MiB is 48 times the 65536-byte read buffer below, so the transfer needs many reads.
    const std::string data = test::random_bytes(3 << 20, 7);
    test::TempDir files;
    test::write_file(files.path / "in", data);
    // The client sends the file "in" and writes what it receives to "out". -quiet also keeps
    // s_client running after its input ends, so it can still take the data coming back, and
    // -nocommands stops it from treating bytes of the random data as command letters.
    test::Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listening_port(slot)),
                       "-CAfile", ca_.ca_file(), "-verify_return_error", "-verify_hostname", "localhost", "-quiet", "-nocommands"},
                      (files.path / "in").string(), (files.path / "out").string());
    std::string got;
    ASSERT_TRUE(test::pump_until(
        [&] {
            if (!comm_tls_active(slot)) return false;  // the owner starts TLS when the call is taken
            char buf[65536];
            int n;
            while ((n = comm_read(slot, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            // A negative read ends the wait too, so a broken connection fails in the comparison
            // below instead of running into the 60 second limit.
            return got.size() >= data.size() || n < 0;
        },
        60000)) << got.size() << test::read_file(client.scratch.path / "stderr");
    EXPECT_TRUE(got == data) << got.size() << test::read_file(client.scratch.path / "stderr");
    EXPECT_TRUE(comm_tls_active(slot));
    send(slot, data);
    comm_close(slot);  // close_notify ends s_client
    // The output file is complete only once the client has exited.
    ASSERT_TRUE(client.wait_for_exit(60000));
    EXPECT_TRUE(test::read_file(files.path / "out") == data);
}

TEST_P(TlsModes, UpgradeDropsTheLineBehindTheGoAhead) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1");
    test::Peer peer({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/comm/tls_script_peer.py", "upgrade", id.cert, id.key});
    const std::string port_line = peer.wait_for_line("PORT ");
    ASSERT_FALSE(port_line.empty()) << "the Python peer did not start";
    // Skips the five characters of "PORT ", so "PORT 40123" gives 40123.
    const int port = std::stoi(port_line.substr(5));
    const int slot = connect_to(port);
    EXPECT_EQ(read_line(slot), "220 ready\r\n");
    send(slot, "AUTH TLS\r\n");
    EXPECT_EQ(read_line(slot), "234 go\r\n");
    // The extra line arrives in the same segment; wait until it is surely here.
    ASSERT_TRUE(test::pump_until([&] { return comm_bytes_ready(slot) > 0; }));
    // Plain text that came in before the handshake must not be read later as if it had come
    // through TLS. The log line gives the number of bytes dropped, and the reply to NOOP, read as
    // the very next line, shows that none of them got through.
    ASSERT_EQ(comm_tls_connect(slot, to(port)), 0);
    EXPECT_TRUE(log_->has("TLS: 14 bytes received before the handshake were discarded"));
    send(slot, "NOOP\r\n");
    EXPECT_EQ(read_line(slot), "250 NOOP\r\n");
    comm_close(slot);
}

TEST_P(TlsModes, AStreamCutWithoutCloseNotifyIsTruncated) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1");
    for (const std::string mode : {"clean", "truncate"}) {
        test::Peer peer({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/comm/tls_script_peer.py", mode, id.cert, id.key});
        const std::string port_line = peer.wait_for_line("PORT ");
        ASSERT_FALSE(port_line.empty());
        const int port = std::stoi(port_line.substr(5));
        const int slot = connect_to(port);
        ASSERT_EQ(comm_tls_connect(slot, to(port)), 0);
        EXPECT_EQ(read_line(slot), "payload\r\n");
        char c;
        // In both modes the end of the stream shows up as a negative read; only comm_tls_truncated
        // tells a proper close from a cut one.
        ASSERT_TRUE(test::pump_until([&] { return comm_read(slot, &c, 1) < 0; })) << mode;
        EXPECT_EQ(comm_tls_truncated(slot), mode == "truncate") << mode;
        comm_close(slot);
    }
}

TEST_P(TlsModes, DataConnectionResumesTheControlSession) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1");
    ASSERT_TRUE(comm_tls_server_prepare(id.cert, id.key));
    owner_->tls_on_accept = true;
    owner_->echo = true;
    std::vector<int> clients;
    // The first pass makes a full session and the second resumes it, so comm_tls_resumed must be
    // false, then true. The first client stays open until the end because the second names its
    // slot in resume_slot.
    for (int i = 0; i < 2; ++i) {
        const int listener = comm_listen(0, owner_->hwnd);
        const int port = listening_port(listener);
        const int slot = connect_to(port);
        // connect_to waits only for the client's end. Both ends live in this process, and the
        // owner starts TLS on the listening slot when it handles this event, so it has to be in
        // before the client's handshake.
        ASSERT_TRUE(test::pump_until([&] { return owner_->got(WM_COMM_CONNECTED, listener); }));
        TlsClientOptions o = to(port);
        // The client slot is pushed before its listener, so index 0 is the first client.
        if (i == 1) o.resume_slot = clients[0];
        ASSERT_EQ(comm_tls_connect(slot, o), 0);
        // A TLS 1.3 session ticket comes after the handshake: the first reply brings it.
        send(slot, "ping\n");
        EXPECT_EQ(read_line(slot), "ping\n");
        EXPECT_EQ(comm_tls_resumed(slot), i == 1);
        clients.push_back(slot);
        clients.push_back(listener);
    }
    // The list holds the listening slots too, and TearDown would report any left open.
    for (int s : clients) comm_close(s);
}

// The runs are named after the mode, for example
// Dispatch/TlsModes.BulkBothWaysWithOpensslClient/async.
INSTANTIATE_TEST_SUITE_P(Dispatch, TlsModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });

// ---- certificate checks ----

struct Asked {
    // One entry for each question asked, so the size tells how often the user would have been
    // disturbed.
    std::vector<TlsCertificateFacts> facts;
    // Refusal is the default; a test that wants the connection must say so.
    TlsAnswer answer = TlsAnswer::cancel;
};

class TlsVerify : public TlsFixture {
protected:
    void SetUp() override {
        TlsFixture::SetUp();
        // The answer is read when the question comes, so a test can change it between two
        // connections.
        comm_tls_set_question([this](const TlsCertificateFacts& f) {
            asked_.facts.push_back(f);
            return asked_.answer;
        });
    }
    Asked asked_;
};

struct Server {
    std::unique_ptr<test::Peer> peer;
    int port = 0;
};

Server s_server(const test::TlsIdentity& id, int port = 0) {
    Server s;
    s.peer = std::make_unique<test::Peer>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", id.cert, "-key", id.key,
        "-naccept", "1", "-rev"});
    const std::string line = s.peer->wait_for_line("ACCEPT");  // "ACCEPT" alone for a given port
    if (const auto colon = line.rfind(':'); colon != std::string::npos) s.port = std::stoi(line.substr(colon + 1));
    else if (!line.empty()) s.port = port;
    return s;
}

TEST_F(TlsVerify, EachFailureIsExplainedAndCancelRefuses) {
    // Its file is never given to the communications layer, so a certificate it signs is well
    // formed but has an unknown issuer.
    test::TestCa other_ca;
    const struct {
        test::TlsIdentity id;
        std::string reason;
    } cases[] = {
        {ca_.self_signed("127.0.0.1", "IP:127.0.0.1"), "The certificate is self-signed."},
        {ca_.issue("other.example", "DNS:other.example"), "The certificate was issued to another name."},
        {ca_.issue("127.0.0.1", "IP:127.0.0.1", -1), "The certificate has expired."},
        {other_ca.issue("127.0.0.1", "IP:127.0.0.1"), "The certificate's issuer is unknown."},
    };
    for (const auto& c : cases) {
        asked_.facts.clear();
        Server server = s_server(c.id);
        ASSERT_GT(server.port, 0);
        const int slot = connect_to(server.port);
        EXPECT_EQ(comm_tls_connect(slot, to(server.port)), -1) << c.reason;
        ASSERT_EQ(asked_.facts.size(), 1u) << c.reason;
        const TlsCertificateFacts& f = asked_.facts[0];
        // Looks for the expected reason among those given, as one certificate may fail more than
        // one check.
        EXPECT_NE(std::find(f.reasons.begin(), f.reasons.end(), c.reason), f.reasons.end()) << c.reason;
        // Nothing was trusted before, so there is no earlier certificate to differ from.
        EXPECT_FALSE(f.changed);
        EXPECT_EQ(f.fingerprint, test::fingerprint_of(c.id.cert));
        EXPECT_NE(f.subject.find("CN = "), std::string::npos) << f.subject;
        EXPECT_FALSE(f.issuer.empty());
        EXPECT_FALSE(f.valid_from.empty());
        EXPECT_FALSE(f.valid_until.empty());
        EXPECT_TRUE(log_->mentions("TLS: certificate of 127.0.0.1:" + std::to_string(server.port) + " refused: "));
        // Nothing may be sent on a refused connection.
        EXPECT_EQ(comm_write_blk(slot, "x", 1), -1);
        comm_close(slot);
    }
    // A refusal must leave nothing behind. The file would be in this test's own new directory, so
    // finding it would mean that one of the cases above wrote it.
    EXPECT_FALSE(std::filesystem::exists(comm_tls_trust_file()));
}

TEST_F(TlsVerify, WithoutAQuestionTheAnswerIsCancel) {
    // Takes away the question that SetUp installed.
    comm_tls_set_question({});
    Server server = s_server(ca_.self_signed("127.0.0.1", "IP:127.0.0.1"));
    const int slot = connect_to(server.port);
    EXPECT_EQ(comm_tls_connect(slot, to(server.port)), -1);
    EXPECT_TRUE(log_->mentions("refused: The certificate is self-signed."));
    comm_close(slot);
}

TEST_F(TlsVerify, AlwaysTrustIsRememberedAndAChangedCertificateAsksAgain) {
    const test::TlsIdentity first = ca_.self_signed("127.0.0.1", "IP:127.0.0.1");
    asked_.answer = TlsAnswer::always_trust;
    int port = 0;
    {
        Server server = s_server(first);
        port = server.port;
        const int slot = connect_to(port);
        ASSERT_EQ(comm_tls_connect(slot, to(port)), 0);
        comm_close(slot);
    }  // the server ends here, freeing its port for the next one
    ASSERT_EQ(asked_.facts.size(), 1u);
    // One line for each trusted peer: host and port, a space, the fingerprint and a newline. The
    // exact comparison also shows that nothing else was written.
    EXPECT_EQ(test::read_file(comm_tls_trust_file()),
              "127.0.0.1:" + std::to_string(port) + " " + test::fingerprint_of(first.cert) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(comm_tls_trust_file().c_str(), &st), 0);
    // The mask drops the file type bits; the owner alone may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // Trust is kept by host and port, so the second server has to take the same port to match
        // the stored line.
        Server again = s_server(first, port);
        const int slot = connect_to(port);
        EXPECT_EQ(comm_tls_connect(slot, to(port)), 0);
        EXPECT_EQ(asked_.facts.size(), 1u) << "a trusted certificate is not asked about";
        comm_close(slot);
    }
    // With cancel a stored trust can no longer hide behind the answer: the changed certificate
    // gets through only if it is wrongly matched to the old entry.
    asked_.answer = TlsAnswer::cancel;
    Server changed = s_server(ca_.self_signed("127.0.0.1", "IP:127.0.0.1"), port);
    const int slot = connect_to(port);
    EXPECT_EQ(comm_tls_connect(slot, to(port)), -1);
    ASSERT_EQ(asked_.facts.size(), 2u);
    EXPECT_TRUE(asked_.facts[1].changed);
    // The change is named first, ahead of the certificate's other faults such as being
    // self-signed.
    EXPECT_EQ(asked_.facts[1].reasons.front(), "The certificate has changed since you trusted it.");
    comm_close(slot);
}

TEST_F(TlsVerify, ConnectOnceIsNotRemembered) {
    asked_.answer = TlsAnswer::connect_once;
    Server server = s_server(ca_.issue("other.example", "DNS:other.example"));
    const int slot = connect_to(server.port);
    EXPECT_EQ(comm_tls_connect(slot, to(server.port)), 0);
    EXPECT_EQ(asked_.facts.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(comm_tls_trust_file()));
    comm_close(slot);
}

// The server picks its certificate by the name the client sends: only with SNI does the
// client get the one for the name it asked for.
TEST_F(TlsFixture, TheHostNameGoesOutAsSni) {
    const test::TlsIdentity other = ca_.issue("other.example", "DNS:other.example");
    const test::TlsIdentity right = ca_.issue("localhost", "DNS:localhost");
    test::SServer server(other, {"-servername", "localhost", "-cert2", right.cert, "-key2", right.key, "-rev", "-naccept", "1"});
    ASSERT_GT(server.port, 0);
    const int slot = connect_to(server.port);
    TlsClientOptions o = to(server.port);
    // Affects only the name sent and checked; the TCP connection already goes to 127.0.0.1. No
    // question is installed in this fixture, so getting the certificate for other.example would
    // end in a refusal.
    o.host = "localhost";
    EXPECT_EQ(comm_tls_connect(slot, o), 0);
    comm_close(slot);
}

// A server that offers nothing newer than TLS 1.1 is refused.
TEST_F(TlsFixture, NothingOlderThanTls12IsSpoken) {
    const test::TlsIdentity id = ca_.issue("localhost", "IP:127.0.0.1");
    // The lowered security level is what lets the server speak TLS 1.1 at all. Without it the
    // handshake could fail on the server's own account and prove nothing about the client.
    test::SServer server(id, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-rev", "-naccept", "1"});
    ASSERT_GT(server.port, 0);
    const int slot = connect_to(server.port);
    EXPECT_EQ(comm_tls_connect(slot, to(server.port)), -1);
    EXPECT_TRUE(log_->mentions("TLS handshake with 127.0.0.1 failed")) << ::testing::PrintToString(log_->lines);
    EXPECT_TRUE(log_->mentions("protocol version")) << ::testing::PrintToString(log_->lines);
    EXPECT_EQ(comm_tls_description(slot), "");  // no session came of it
    comm_close(slot);
}

TEST_F(TlsFixture, AHandshakeThePeerLeavesUnansweredTimesOut) {
    // Listens but never accepts. The kernel completes the TCP connection from the backlog, so
    // connect_to succeeds while nobody answers the handshake.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = test::loopback(0);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    const int port = test::local_port_of(listener);
    const int slot = connect_to(port);
    TlsClientOptions o = to(port);
    o.timeout_ms = 800;
    const std::uint32_t start = get_tick_count();
    const double cpu_at_start = test::cpu_seconds();
    EXPECT_EQ(comm_tls_connect(slot, o), -1);
    // The wait sleeps on the socket: a loop around it would take the whole wait in CPU.
    EXPECT_LT(test::cpu_seconds() - cpu_at_start, 0.25) << "seconds of CPU while the handshake waited";
    // Together with the CPU check this shows a wait of the full 800 ms that was spent asleep and
    // did not break off early.
    EXPECT_GE(get_tick_count() - start, 800u);
    EXPECT_TRUE(log_->has("TLS handshake with 127.0.0.1: timeout"));
    comm_close(slot);
    ::close(listener);
}

TEST_F(TlsFixture, ServerMakesItsOwnCertificateOnceAndLogsItsFingerprint) {
    // Empty paths make the server create its own certificate and key in the data directory.
    ASSERT_TRUE(comm_tls_server_prepare("", ""));
    const std::string cert = data_.str() + "/tls_server_cert.pem";
    const std::string key = data_.str() + "/tls_server_key.pem";
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string print = test::fingerprint_of(cert);
    ASSERT_FALSE(print.empty());
    EXPECT_TRUE(log_->has("TLS: server certificate SHA-256 fingerprint " + print));
    const auto fingerprint_lines = [&] {
        return std::count_if(log_->lines.begin(), log_->lines.end(),
                             [](const std::string& l) { return l.find("fingerprint") != std::string::npos; });
    };
    // The second call must take the files already there: a new certificate would log a second
    // fingerprint line.
    EXPECT_TRUE(comm_tls_server_prepare("", ""));
    EXPECT_EQ(fingerprint_lines(), 1);
    FILE* f = std::fopen(cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    // ASN1_TIME_diff splits the span into whole days and left-over seconds; only the days are
    // checked.
    EXPECT_EQ(days, 825);
    // The key is borrowed from the certificate, so freeing x is enough.
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 256);
    X509_free(x);
}

}  // namespace
