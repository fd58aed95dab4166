// The communications layer on 127.0.0.1, in both dispatch modes, against small peers
// written here with plain sockets and against its own listening sockets.
#include "comm/comm.h"
#include "log/console_log.h"
#include "platform/event_watch.h"
#include "socktbl/socktbl.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives the communications layer over real loopback sockets and checks what its owner window is
// told, what it logs and what it leaves open. The fixture starts the layer in one dispatch mode,
// gives it an Owner window that records notifications and slot messages, and in sync mode adds a
// timer that polls. Tests act as the remote side with plain blocking sockets and pump the message
// queue until the expected event is recorded. Each test must close its slots itself, because the
// teardown compares slots, timers, watches, pending calls and descriptors with a clean state.
constexpr int kPeerWaitMs = 10000;  // a safety net for the test's own blocking calls
// TearDown puts this value back, because the timeout belongs to the layer and a shortened one
// would carry over into the next test.
constexpr std::uint32_t kDefaultWriteTimeout = 300000;

// ---- the test's own sockets ----

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and by the second time the number may belong to
    // another socket.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

using test::loopback;

using test::local_port_of;
using test::peer_port_of;

// A port on which nothing listens (connections to it are refused).
int unused_port() {
    // Binding to port 0 lets the kernel choose a free port. The port is read before the destructor
    // closes the socket, and listen is never called on it.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(0);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return local_port_of(s.fd);
}

// A listening peer; receive_buffer > 0 keeps its connections from taking much data.
struct TestListener {
    Fd sock;
    int port = 0;
    explicit TestListener(int receive_buffer = 0) : sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The size has to be set before listen, because accepted connections inherit it and the
        // TCP window is agreed during the handshake.
        if (receive_buffer > 0)
            ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        const sockaddr_in a = loopback(0);
        ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(sock.fd, 32);
        port = local_port_of(sock.fd);
    }
    int accept_one() const {
        // Polling first bounds the wait: when no caller turns up the result is -1 after
        // kPeerWaitMs, where a bare accept would block for good.
        pollfd p{sock.fd, POLLIN, 0};
        if (::poll(&p, 1, kPeerWaitMs) != 1) return -1;
        return ::accept4(sock.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    // close may change errno, and callers look at it to learn why the connection failed.
    const int error = errno;
    ::close(s);
    errno = error;
    return -1;
}

std::string receive_exactly(int fd, std::size_t n) {
    std::string got;
    char buf[256];
    // Ends early when the peer closes, on an error, or when one wait for the next piece runs out.
    // The text is then shorter than n, and the caller's comparison shows what is missing.
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPeerWaitMs) != 1) break;
        // Never asks for more than is still missing, so bytes after the first n stay in the
        // socket.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

void send_text(int fd, const std::string& text, int flags = 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a SIGPIPE
    // that would end the test program. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_EQ(::send(fd, text.data(), text.size(), flags | MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    // The iterator's own descriptor is open while it counts. It adds the same one to every result,
    // so comparing two counts is still exact.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---- what the layer tells ----

using test::LogCapture;

// An owner window as every service writes it: WM_SOCKET_NOTIFY goes through
// comm_translate_notify; an outgoing connection registers for read and close once connected.
struct Owner {
    struct Event {
        unsigned message;
        int slot;
    };
    // Far above the few notifications a test here expects, so only a runaway notifier reaches it.
    static constexpr std::size_t kStormLimit = 100;

    bool async;
    Hwnd hwnd = 0;
    std::vector<Event> events;
    std::vector<LParam> notifies;
    // Starts at 0, so the -1 that a test looks for can only come from a recorded failure.
    int descriptor_at_failure = 0;

    explicit Owner(bool async_mode) : async(async_mode) {
        // The handler keeps a pointer to this object, so an Owner must stay at one address until
        // its destructor has destroyed the window.
        hwnd = create_window("TestOwner", "", 0, 0,
                             [this](Hwnd, unsigned m, WParam w, LParam l) -> LResult { return handle(m, w, l); });
    }
    ~Owner() { destroy_window(hwnd); }

    // Looks at everything recorded so far, not just at what is new. A test that reuses a slot
    // number has to clear events first.
    bool got(unsigned message, int slot) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const Event& e) { return e.message == message && e.slot == slot; });
    }
    // Counts the raw notifications, before translation, so a repeated one shows even when it leads
    // to no slot message.
    std::size_t notified(unsigned event) const {
        return static_cast<std::size_t>(std::count_if(notifies.begin(), notifies.end(), [&](LParam l) {
            return comm_notify_event(l) == event;
        }));
    }
    LParam last_notify(unsigned event) const {
        // Searches from the newest back. The result is 0 when there was no such notification.
        for (auto it = notifies.rbegin(); it != notifies.rend(); ++it)
            if (comm_notify_event(*it) == event) return *it;
        return 0;
    }

private:
    int slot_of(WParam descriptor) const {
        // A notification carries the descriptor and not the slot, so the table is searched for it.
        // The window is compared too, which keeps slots of other owners out. A slot closed since
        // the notification was queued is no longer found and gives -1.
        for (int s = 0; s < NPORTS; ++s)
            if (ISSOCKET(s) && SGETSOCKETSD(s) == static_cast<int>(descriptor) && SGETSOCKETWINDOW(s) == hwnd)
                return s;
        return -1;
    }

    LResult handle(unsigned m, WParam w, LParam l) {
        if (m == WM_SOCKET_NOTIFY) {
            // Stored before the slot is looked up, so notifications for slots closed in the
            // meantime are counted as well.
            notifies.push_back(l);
            const int slot = slot_of(w);
            if (slot < 0) return 0;
            // A notifier that fired for as long as data waits would never let the queue
            // empty; cutting it off here turns that fault into a failed count.
            if (notifies.size() > kStormLimit) comm_async_select(slot, 0, 0);
            // A result of 0 means there is no slot message to record for this notification.
            if (const unsigned as = comm_translate_notify(slot, l)) record(as, slot);
            return 0;
        }
        // These messages carry the slot number itself in the first parameter, so no search is
        // needed.
        if (m >= WM_COMM_CONNECTED && m <= WM_COMM_CLOSED) record(m, static_cast<int>(w));
        return 0;
    }

    void record(unsigned message, int slot) {
        events.push_back({message, slot});
        // Read while the message is being handled, so a test can tell whether the socket was
        // already closed when the owner heard of the failure.
        if (message == WM_COMM_FAILED) descriptor_at_failure = SGETSOCKETSD(slot);
        // Without this an outgoing connection in async mode would not report incoming data or the
        // close to this window. Sync mode relies on polling, and an accepted connection is not
        // registered here.
        if (message == WM_COMM_CONNECTED && async && SGETSOCKETORIGIN(slot) == SLOT_OUTGOING)
            comm_async_select(slot, hwnd, FD_READ | FD_CLOSE);
    }
};

// A window whose timer keeps ticking while a write waits.
struct Ticker {
    Hwnd hwnd = 0;
    int ticks = 0;
    explicit Ticker(unsigned period_ms) {
        // Ticks are counted only when messages are dispatched, so a count above 0 after a blocking
        // call proves that the call kept the queue running.
        hwnd = create_window("TestTicker", "", 0, 0, [this](Hwnd, unsigned m, WParam, LParam) -> LResult {
            if (m == WM_TIMER) ++ticks;
            return 0;
        });
        set_timer(hwnd, 1, period_ms);
    }
    // The timer is not stopped separately. TearDown expects no active timer, so destroying the
    // window has to end it.
    ~Ticker() { destroy_window(hwnd); }
};

// ---- fixtures ----

class CommFixture : public ::testing::Test {
protected:
    virtual bool async() const = 0;

    void SetUp() override {
        // The order matters. The queue is emptied of leftovers first, descriptors are counted
        // before the layer opens any, and the log is captured before comm_startup because tests
        // look for its start-up line. The mode is set before the start.
        reset_message_queue();
        fds_at_start_ = open_fd_count();
        log_ = std::make_unique<LogCapture>();
        comm_set_async(async());
        // On a failure here the test body is skipped but TearDown still runs, with owner_ still
        // null.
        ASSERT_EQ(comm_startup(), 1);
        owner_ = std::make_unique<Owner>(async());
        if (!async()) start_console_poll();
    }

    void TearDown() override {
        // Checked before comm_shutdown, which closes every slot and would hide one that the test
        // forgot.
        for (int slot = 0; slot < NPORTS; ++slot) EXPECT_FALSE(ISSOCKET(slot)) << "slot " << slot << " left open";
        comm_shutdown();
        comm_set_write_timeout_for_tests(kDefaultWriteTimeout);
        if (console_) destroy_window(console_);
        // The owner goes after the shutdown, and the queue is drained after the owner, so messages
        // still waiting are gone before the counts below are taken.
        owner_.reset();
        test::drain_queue();
        log_.reset();
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_fd_watch_count(), 0u);
        EXPECT_EQ(pending_call_count(), 0u);
        EXPECT_EQ(open_fd_count(), fds_at_start_);
    }

    // The console's timer 1 of sync dispatch.
    void start_console_poll() {
        console_ = create_window("TestConsole", "", 0, 0, [](Hwnd, unsigned m, WParam w, LParam) -> LResult {
            // The poll runs from the message queue, so in sync mode events arrive while a test
            // pumps messages or while the layer does so during a write.
            if (m == WM_TIMER && w == 1) comm_poll();
            return 0;
        });
        set_timer(console_, 1, 60);
    }

    bool wait_for(unsigned message, int slot) {
        // True at once when the event was recorded earlier, so the order in which a test waits for
        // two events does not matter.
        return test::pump_until([&] { return owner_->got(message, slot); });
    }

    // Everything the slot delivers until the end of the stream.
    std::string read_to_end(int slot) {
        std::string got;
        const bool ended = test::pump_until([&] {
            char buf[64];
            // Above 0 is data, 0 means nothing has arrived yet and the pumping goes on, and a
            // negative result is the end of the stream.
            const int n = comm_read(slot, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            return n < 0;
        });
        EXPECT_TRUE(ended);
        return got;
    }

    std::string read_exactly(int slot, std::size_t n) {
        std::string got;
        test::pump_until([&] {
            char buf[64];
            // The limit shrinks with what is still missing, so data after the first n bytes is
            // left for the next read. With n at 7 and 4 bytes read, the next call asks for 3.
            const int r = comm_read(slot, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
            if (r > 0) got.append(buf, static_cast<std::size_t>(r));
            return got.size() >= n || r < 0;
        });
        return got;
    }

    // An outgoing connection to the peer, accepted there and connected here.
    int connect_to_peer(const TestListener& peer, Fd& accepted) {
        // comm_open returns before the connection is up. The peer's blocking accept comes next and
        // does not need the message loop; only the connected message has to be pumped for.
        // Failures are reported with EXPECT, because ASSERT cannot be used in a function that
        // returns a value.
        const int slot = comm_open(owner_->hwnd, "127.0.0.1", peer.port, 0);
        EXPECT_GE(slot, 0);
        accepted.fd = peer.accept_one();
        EXPECT_GE(accepted.fd, 0);
        EXPECT_TRUE(wait_for(WM_COMM_CONNECTED, slot));
        return slot;
    }

    Hwnd owner() const { return owner_->hwnd; }

    std::unique_ptr<Owner> owner_;
    std::unique_ptr<LogCapture> log_;
    Hwnd console_ = 0;

private:
    // Descriptors open before the layer started; the teardown must find the same number.
    std::size_t fds_at_start_ = 0;
};

// Each test of this class runs twice, with the parameter false for sync and true for async
// dispatch.
class CommModeTest : public CommFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool async() const override { return GetParam(); }
};

class CommSyncTest : public CommFixture {
protected:
    bool async() const override { return false; }
};

class CommAsyncTest : public CommFixture {
protected:
    bool async() const override { return true; }
};

// The generator puts the mode into the test name, so a run is listed as
// Dispatch/CommModeTest.UrgentDataReachesTheOwner/sync, for example.
INSTANTIATE_TEST_SUITE_P(Dispatch, CommModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });

// ---- connections ----

TEST_P(CommModeTest, ConnectsToPeerAndReadsAndPeeksToEndOfStream) {
    EXPECT_TRUE(log_->has(async() ? "Notification: async" : "Notification: sync"));
    EXPECT_FALSE(comm_local_host_name().empty());
    // The local address is learned from a connection: it is unknown here and known once the slot
    // below is connected.
    EXPECT_FALSE(comm_local_ip_known());
    TestListener peer;
    Fd conn;
    const int slot = connect_to_peer(peer, conn);
    // No slot is in use yet, so the first open must get the lowest number.
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(SGETSOCKETSTATUS(slot), SLOT_CONNECTED);
    EXPECT_TRUE(comm_local_ip_known());
    EXPECT_EQ(comm_local_ip(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_TRUE(log_->has("Local IP address is 127.0.0.1"));
    EXPECT_EQ(comm_writable(slot), 1);

    // Closing the sending side right after the text puts the end of the stream directly behind 5
    // bytes, while the peer's socket itself stays open.
    send_text(conn.fd, "hello");
    ::shutdown(conn.fd, SHUT_WR);
    ASSERT_TRUE(wait_for(WM_COMM_READABLE, slot));

    EXPECT_EQ(comm_bytes_ready(slot), 5);
    char buf[16];
    // A peek leaves the data in place, which the full "hello" from the read after it confirms.
    ASSERT_EQ(comm_peek(slot, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(read_to_end(slot), "hello");
    // At the end of the stream a read keeps answering -1, while a peek answers 0.
    EXPECT_EQ(comm_read(slot, buf, sizeof buf), -1);
    EXPECT_EQ(comm_peek(slot, buf, sizeof buf), 0);
    // Only in async mode is the close awaited as a message of its own; in sync mode the -1 from
    // the read has already shown it.
    if (async()) {
        EXPECT_TRUE(wait_for(WM_COMM_CLOSED, slot));
    }
    EXPECT_EQ(comm_close(slot), 1);
}

TEST_P(CommModeTest, ListeningSlotAcceptsOneCallerAndBecomesTheConnection) {
    // Port 0 lets the kernel choose, so the real port has to be read back from the slot's
    // descriptor.
    const int slot = comm_listen(0, owner());
    ASSERT_GE(slot, 0);
    const int port = local_port_of(SGETSOCKETSD(slot));
    EXPECT_EQ(SGETSOCKETORIGIN(slot), SLOT_LISTENING);
    EXPECT_EQ(SGETSOCKETSTATUS(slot), SLOT_NOT_CONNECTED);

    Fd caller(connect_to(port));
    ASSERT_GE(caller.fd, 0);
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, slot));
    EXPECT_EQ(SGETSOCKETSTATUS(slot), SLOT_CONNECTED);
    EXPECT_EQ(SGETSOCKETORIGIN(slot), SLOT_LISTENING);
    // The slot's listening socket has been replaced by the accepted one, so a second caller finds
    // nothing at that port. The slot still keeps SLOT_LISTENING as its origin.
    EXPECT_EQ(connect_to(port), -1) << "nothing listens once the call was accepted";
    EXPECT_EQ(errno, ECONNREFUSED);

    // Elements 0 to 3 hold the remote address, 4 and 5 the remote port and 6 and 7 the local port,
    // high byte first. Port 50000 would be 195 and 80, as 195 * 256 + 80 = 50000.
    int ends[8] = {};
    ASSERT_NE(comm_get_endpoints(slot, ends), 0);
    EXPECT_EQ(std::vector<int>(ends, ends + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(ends[4] * 256 + ends[5], local_port_of(caller.fd));
    EXPECT_EQ(ends[6] * 256 + ends[7], port);
    unsigned char local[4] = {};
    ASSERT_NE(comm_local_address(slot, local), 0);
    EXPECT_EQ(std::vector<int>(local, local + 4), (std::vector<int>{127, 0, 0, 1}));

    EXPECT_EQ(comm_write_blk(slot, "ping", 4), 4);
    EXPECT_EQ(comm_write_char(slot, '!'), 1);
    EXPECT_EQ(receive_exactly(caller.fd, 5), "ping!");
    EXPECT_EQ(comm_close(slot), 1);
}

TEST_P(CommModeTest, ListenerWithACallerFilterRefusesOthersAndKeepsListening) {
    LogCapture log;
    const int slot = comm_listen(0, owner());
    ASSERT_GE(slot, 0);
    const int port = local_port_of(SGETSOCKETSD(slot));
    // Set before anyone calls, so the first connection is already checked against it.
    comm_accept_only_from(slot, {127, 0, 0, 2});

    Fd stranger(connect_to(port));  // from 127.0.0.1
    // The connect succeeds even for a refused caller, because the kernel completes the handshake
    // before the layer accepts and looks at the address. The refusal shows in the log and in the
    // unchanged slot status.
    ASSERT_GE(stranger.fd, 0);
    ASSERT_TRUE(test::pump_until([&] { return log.has("comm_accept: refused a call from 127.0.0.1"); }));
    EXPECT_EQ(SGETSOCKETSTATUS(slot), SLOT_NOT_CONNECTED);

    Fd expected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in from = loopback(0);
    sockaddr_in from2 = from;
    from2.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(expected.fd, reinterpret_cast<const sockaddr*>(&from2), sizeof from2), 0);
    const sockaddr_in to = loopback(port);
    ASSERT_EQ(::connect(expected.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, slot));
    int ends[8] = {};
    ASSERT_NE(comm_get_endpoints(slot, ends), 0);
    EXPECT_EQ(std::vector<int>(ends, ends + 4), (std::vector<int>{127, 0, 0, 2}));
    EXPECT_EQ(comm_close(slot), 1);
}

// While alive, no descriptor above those open now can be made (accept fails with EMFILE).
struct DescriptorLimit {
    rlimit saved{};
    DescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // dup returns the lowest free number, and the limit is one above the highest number
        // allowed. If 12 is the lowest free one, a limit of 12 permits 0 to 11, all of them in
        // use, so the next descriptor fails. Those already open keep working.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit tight = saved;
        // Only the soft limit is lowered, so lift can raise it again without privilege.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    ~DescriptorLimit() { lift(); }
    void lift() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_P(CommModeTest, ListenerOutOfDescriptorsLogsOnceAndTakesTheCallOnceTheyAreBack) {
    // The sanitizers check a call through a Qt object once per type, probing memory with a
    // pipe, which cannot be made while descriptors are out: they check these calls now.
    const int warm = comm_listen(0, owner());
    ASSERT_GE(warm, 0);
    Fd warm_caller(connect_to(local_port_of(SGETSOCKETSD(warm))));
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, warm));
    comm_close(warm);
    bool delayed = false;
    // Runs one delayed call to its end and cancels another, so both paths have been used before
    // descriptors run out.
    call_later(0, [&] { delayed = true; });
    cancel_call(call_later(60000, [] {}));
    ASSERT_TRUE(test::pump_until([&] { return delayed; }));
    // Without clearing, wait_for would find the connected event of the warm-up listener and return
    // before the new call is accepted.
    owner_->notifies.clear();
    owner_->events.clear();  // the next listener takes the same slot number

    const int slot = comm_listen(0, owner());
    ASSERT_GE(slot, 0);
    // The caller's socket is made before the limit applies, since none could be created
    // afterwards.
    Fd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(local_port_of(SGETSOCKETSD(slot)));
    const std::string failure = "comm_accept: accept() error " + std::to_string(EMFILE);
    // Without descriptors the sanitizers cannot check calls through the fixture (they probe
    // memory with a pipe): the limited part uses plain objects only.
    const bool async_mode = async();
    const Owner& owner = *owner_;
    const LogCapture& log = *log_;
    {
        DescriptorLimit limit;
        // This connect needs no new descriptor in the process: the kernel completes it and keeps
        // the call in the listener's queue, where each accept then fails.
        ASSERT_EQ(::connect(caller.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        // Several failed tries: polls in sync mode, notifications of the re-armed listener
        // in async mode (each one fails again while the limit holds).
        if (async_mode) {
            // More than one notification shows that the listener was armed again after a failure
            // instead of falling silent.
            ASSERT_TRUE(test::pump_until([&] { return owner.notified(FD_ACCEPT) >= 3; }))
                << "the listener was not registered again after the failed accept";
        } else {
            ASSERT_TRUE(test::pump_until([&] { return log.has(failure); }));
            // Further polls hit the same failure again, so the count below would exceed 1 if every
            // try were logged.
            for (int i = 0; i < 3; ++i) comm_poll();
        }
        EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                [](const std::string& l) { return l.find("accept() error") != std::string::npos; }),
                  1)
            << "one line per cause, not one per try";
        EXPECT_TRUE(log.has(failure));
    }
    // The limit ended with the block above. The call has been waiting in the queue all along and
    // must now be accepted without the caller connecting again.
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, slot));
    EXPECT_EQ(comm_write_blk(slot, "late", 4), 4);
    EXPECT_EQ(receive_exactly(caller.fd, 4), "late");
    EXPECT_EQ(comm_close(slot), 1);
}

TEST_P(CommModeTest, ConnectsToItsOwnListenerBothWays) {
    const int server = comm_listen(0, owner());
    ASSERT_GE(server, 0);
    const int client = comm_open(owner(), "127.0.0.1", local_port_of(SGETSOCKETSD(server)), 0);
    ASSERT_GE(client, 0);
    // Both slots belong to the same owner window and are told apart only by the slot number in the
    // recorded events.
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, server));
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, client));

    EXPECT_EQ(comm_write_blk(client, "request", 7), 7);
    ASSERT_TRUE(wait_for(WM_COMM_READABLE, server));
    EXPECT_EQ(read_exactly(server, 7), "request");
    EXPECT_EQ(comm_write_blk(server, "reply", 5), 5);
    ASSERT_TRUE(wait_for(WM_COMM_READABLE, client));
    EXPECT_EQ(read_exactly(client, 5), "reply");

    int ends[8] = {};
    ASSERT_NE(comm_get_endpoints(server, ends), 0);
    EXPECT_EQ(ends[4] * 256 + ends[5], local_port_of(SGETSOCKETSD(client)));
    EXPECT_EQ(comm_close(client), 1);
    // The client sent nothing after "request", so the server reaches the end of the stream with an
    // empty text.
    EXPECT_EQ(read_to_end(server), "");
    EXPECT_EQ(comm_close(server), 1);
}

TEST_P(CommModeTest, RefusedConnectionFailsWithTheSocketAlreadyClosed) {
    const int slot = comm_open(owner(), "127.0.0.1", unused_port(), 0);
    // The open itself succeeds, because the refusal only becomes known later and arrives as a
    // message.
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_for(WM_COMM_FAILED, slot));
    EXPECT_EQ(owner_->descriptor_at_failure, -1);
    if (async()) {
        EXPECT_EQ(comm_notify_error(owner_->last_notify(FD_CONNECT)), static_cast<unsigned>(ECONNREFUSED));
    }
    // After a failure the slot stays reserved with descriptor -1 until its owner closes it. The
    // first close frees it and answers 1, the second finds no socket and answers 0.
    EXPECT_TRUE(ISSOCKET(slot));
    EXPECT_FALSE(owner_->got(WM_COMM_CONNECTED, slot));

    EXPECT_EQ(comm_close(slot), 1);
    EXPECT_FALSE(ISSOCKET(slot));
    EXPECT_EQ(comm_close(slot), 0);
}

TEST_P(CommModeTest, FailedOpensAndListensLeaveNothingOpen) {
    // Keeps its port bound for the whole test, so binding that port again fails both for an
    // outgoing connection and for a listener.
    TestListener busy;
    struct Case {
        // Stored as a callable so that each call runs in the loop, directly before its own checks.
        // Names ending in .invalid are reserved and never resolve.
        std::function<int()> call;
        std::string line;
    };
    const Case cases[] = {
        {[&] { return comm_open(owner(), "nonexistent.invalid", 21, 0); },
         "comm_open: unable to obtain IP address for 'nonexistent.invalid'"},
        {[&] { return comm_open(0, "127.0.0.1", busy.port, 0); }, "comm_open: invalid window!"},
        {[&] { return comm_open(owner(), "127.0.0.1", busy.port, busy.port); }, "comm_open: bind() error 98"},
        {[&] { return comm_listen(busy.port, owner()); }, "comm_listen: bind() error 98"},
        {[&] { return comm_listen(0, 0); }, "comm_listen: Invalid window"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.line;
        EXPECT_TRUE(log_->has(c.line)) << c.line;
    }
}

TEST_P(CommModeTest, SeventeenthOpenFindsNoSlot) {
    TestListener peer;
    std::vector<int> slots;
    // Nothing is accepted or waited for, as an open takes its slot at once. With NPORTS at 64
    // these opens get slots 0 to 63 in order, and the one after them finds none.
    for (int i = 0; i < NPORTS; ++i) slots.push_back(comm_open(owner(), "127.0.0.1", peer.port, 0));
    for (int i = 0; i < NPORTS; ++i) EXPECT_EQ(slots[static_cast<std::size_t>(i)], i);

    EXPECT_EQ(comm_open(owner(), "127.0.0.1", peer.port, 0), -1);
    EXPECT_TRUE(log_->has("comm_open: no sockets available!"));
    for (int slot : slots) comm_close(slot);
}

TEST_P(CommModeTest, UrgentDataReachesTheOwner) {
    TestListener peer;
    Fd conn;
    const int slot = connect_to_peer(peer, conn);
    // The registration made on connecting covers only reading and closing, so urgent data has to
    // be added for async mode. The new call names all the events wanted.
    if (async()) comm_async_select(slot, owner(), FD_READ | FD_OOB | FD_CLOSE);

    send_text(conn.fd, "!", MSG_OOB);
    ASSERT_TRUE(wait_for(WM_COMM_URGENT, slot));
    char c = 0;
    EXPECT_EQ(comm_read_urgent(slot, &c, 1), 1);
    EXPECT_EQ(c, '!');
    EXPECT_EQ(comm_close(slot), 1);
}

// ---- writes ----

TEST_P(CommModeTest, WriteToAPeerThatStopsReadingTimesOutWhileOtherWindowsRun) {
    // The small receive buffer makes the peer's side fill up quickly, and the test never reads
    // from it.
    TestListener peer(2048);
    Fd conn;
    const int slot = connect_to_peer(peer, conn);
    // Shortened only after the connection is up, so that the timeout arrives soon.
    comm_set_write_timeout_for_tests(300);
    Ticker ticker(10);
    // More than the kernel's send buffer can ever grow to (its sizes are left to autotuning).
    const std::string block(64 << 20, 'x');

    EXPECT_EQ(comm_write_blk(slot, block.data(), static_cast<int>(block.size())), -1);
    EXPECT_TRUE(log_->has("comm_write_blk: timeout"));
    // The timer can only have fired if the waiting write dispatched messages.
    EXPECT_GT(ticker.ticks, 0);
    // A block waits for room to send it; single bytes go until the buffer is quite full.
    while (comm_write_char(slot, 'y') == 1) {
    }
    EXPECT_TRUE(log_->has("comm_write_char: timeout"));
    EXPECT_EQ(comm_close(slot), 1);
}

TEST_P(CommModeTest, WriteToASlowReaderDeliversEverything) {
    TestListener peer(2048);
    Fd conn;
    const int slot = connect_to_peer(peer, conn);
    comm_set_write_timeout_for_tests(2000);
    // The peer takes a little whenever the writer lets messages through.
    std::string received;
    // Once this is false, a message still in the queue returns without reading or posting a
    // successor.
    bool reading = true;
    constexpr unsigned kReadSome = WM_USER + 100;
    const Hwnd reader = create_window("TestSlowReader", "", 0, 0, [&](Hwnd h, unsigned m, WParam, LParam) -> LResult {
        if (m != kReadSome || !reading) return 0;
        char buf[1024];
        // Writer and reader share one thread. A blocking receive here would stop the writer it is
        // waiting for, so an empty socket simply gives no data this time.
        const ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        // The handler posts its own next message, so each pass through the queue takes at most
        // 1024 bytes and then lets the writer continue.
        post_message(h, kReadSome, 0, 0);
        return 0;
    });
    post_message(reader, kReadSome, 0, 0);
    std::string block(256 * 1024, '\0');
    // A repeating alphabet makes a lost, repeated or misplaced piece show up in the comparison,
    // which a block of equal bytes would hide.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);

    EXPECT_EQ(comm_write_blk(slot, block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
    // The write returns when the last bytes are handed to the kernel, so some may still be on
    // their way to the reader.
    EXPECT_TRUE(test::pump_until([&] { return received.size() >= block.size(); }));
    reading = false;
    // Compared as a plain condition, so a failure does not print two texts of 256 KiB.
    EXPECT_TRUE(received == block);
    destroy_window(reader);
    EXPECT_EQ(comm_close(slot), 1);
}

// ---- closing ----

TEST_P(CommModeTest, ShutdownClosesEverySlotAndSocket) {
    // Counted again here because the layer is already running; the shutdown must return to this
    // number.
    const std::size_t fds_before = open_fd_count();
    const int server = comm_listen(0, owner());
    const int client = comm_open(owner(), "127.0.0.1", local_port_of(SGETSOCKETSD(server)), 0);
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, server));
    ASSERT_TRUE(wait_for(WM_COMM_CONNECTED, client));
    const int idle_listener = comm_listen(0, owner());
    ASSERT_GE(idle_listener, 0);
    test::drain_queue();  // the host look-up of 127.0.0.1 is done: only sockets are open
    // The three are the accepted server connection, the client and the idle listener. The server's
    // original listening socket is already closed.
    EXPECT_EQ(open_fd_count(), fds_before + 3);

    comm_shutdown();

    for (int slot = 0; slot < NPORTS; ++slot) EXPECT_FALSE(ISSOCKET(slot));
    EXPECT_EQ(open_fd_count(), fds_before);
    // The shutdown empties the host cache too. TearDown calls comm_shutdown a second time, so that
    // has to work on a stopped layer.
    EXPECT_EQ(SGETFIRSTHOST(), nullptr);
}

TEST_F(CommSyncTest, SlotsWithoutAConnectionAnswerAtOnce) {
    const int free_slot = 5;
    char buf[8];
    int ends[8];
    unsigned char address[4];
    struct Case {
        const char* what;
        int got;
        int expected;
    };
    // The calls run in this order while the table is being built, all with no slot in use. Note
    // that a read from slot -1 answers -1, like the end of a stream, while a free slot answers 0.
    const Case cases[] = {
        {"comm_read(-1)", comm_read(-1, buf, 8), -1},
        {"comm_read(free)", comm_read(free_slot, buf, 8), 0},
        {"comm_read_urgent(-1)", comm_read_urgent(-1, buf, 8), 0},
        {"comm_peek(free)", comm_peek(free_slot, buf, 8), 0},
        {"comm_write_char(free)", comm_write_char(free_slot, 'x'), -1},
        {"comm_write_blk(free)", comm_write_blk(free_slot, buf, 8), -1},
        {"comm_bytes_ready(free)", comm_bytes_ready(free_slot), -1},
        {"comm_writable(free)", comm_writable(free_slot), 0},
        {"comm_close(free)", comm_close(free_slot), 0},
        {"comm_get_endpoints(free)", comm_get_endpoints(free_slot, ends), 0},
        {"comm_local_address(free)", comm_local_address(free_slot, address), 0},
        {"comm_async_select(free)", comm_async_select(free_slot, owner(), FD_READ), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // None of the calls above may log anything, so one captured line is all there is.
    EXPECT_TRUE(log_->lines.size() == 1) << "only the start-up line";
}

// ---- host cache and local ports ----

TEST_F(CommSyncTest, NamesAreResolvedThroughTheHostCache) {
    TestListener peer;
    const int by_name = comm_open(owner(), "localhost", peer.port, 0);
    ASSERT_GE(by_name, 0);
    const HostEntry* resolved = SGETSOCKETMACHINE(by_name);
    EXPECT_EQ(resolved->state, HOST_RESOLVED);
    EXPECT_EQ(resolved->address, htonl(INADDR_LOOPBACK));

    // A name already in the cache is not looked up again; this one could not be.
    HostEntry* cached = SHOSTADD("cached-peer.invalid");
    // Cache entries are handed out by pointer, so filling in the address and state here is what
    // the layer sees at the next open.
    cached->address = htonl(INADDR_LOOPBACK);
    cached->state = HOST_RESOLVED;
    const int from_cache = comm_open(owner(), "cached-peer.invalid", peer.port, 0);
    ASSERT_GE(from_cache, 0);
    // The same pointer, not just an equal address: the open used the cached entry and added no
    // second one.
    EXPECT_EQ(SGETSOCKETMACHINE(from_cache), cached);

    EXPECT_TRUE(wait_for(WM_COMM_CONNECTED, by_name));
    EXPECT_TRUE(wait_for(WM_COMM_CONNECTED, from_cache));
    comm_close(by_name);
    comm_close(from_cache);
}

TEST_F(CommSyncTest, DottedAddressTakesTheHostNameFromReverseLookup) {
    TestListener peer;
    const int slot = comm_open(owner(), "127.0.0.1", peer.port, 0);
    ASSERT_GE(slot, 0);
    // The entry is updated in place when the look-up finishes, so the condition below reads its
    // name afresh each time. As long as the name still parses into four parts it is the dotted
    // text.
    const HostEntry* entry = SGETSOCKETMACHINE(slot);
    unsigned char parts[4];
    // The name comes from a look-up beside the loop.
    EXPECT_TRUE(test::pump_until([&] { return PARSE_IPADDR(entry->name, parts) != 4; }))
        << entry->name << " (loopback has a name in /etc/hosts)";
    // Only the name changes; the address taken from the dotted text stays.
    EXPECT_EQ(entry->state, HOST_RESOLVED);
    EXPECT_EQ(entry->address, htonl(INADDR_LOOPBACK));
    comm_close(slot);
}

TEST_F(CommSyncTest, FreeLocalPortIsBoundForTheConnection) {
    TestListener peer;
    const int local = unused_port();
    const int slot = comm_open(owner(), "127.0.0.1", peer.port, local);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(SGETSOCKETPORTNUM(slot), local);
    Fd conn(peer.accept_one());
    // Seen from the other end, the connection really comes from the requested port.
    EXPECT_EQ(peer_port_of(conn.fd), local);
    comm_close(slot);
}

int unprivileged_port_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    // Stays in effect when the file cannot be opened. Ports below the value need privilege to
    // bind.
    int start = 1024;
    in >> start;
    return start;
}

// Runs in a child without privilege: the low port cannot be bound, the connection goes out
// from any port and the log says so.
[[noreturn]] void connect_from_low_port_without_privilege(Hwnd owner, int peer_port, int low_port) {
    // The group is changed first, because after giving up the user id the process may no longer
    // change its group. Without root there is nothing to drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::fprintf(stderr, "cannot drop privilege\n");
        // _Exit ends the child without running destructors or exit handlers that belong to the
        // parent's state. The code tells the stage: 2 for privilege, 1 for a wrong slot, port or
        // log, 3 for no connection.
        std::_Exit(2);
    }
    LogCapture log;
    const int slot = comm_open(owner, "127.0.0.1", peer_port, low_port);
    const std::string line = "comm_open: cannot bind local port " + std::to_string(low_port) + " (errno=" +
                             std::to_string(EACCES) + "); using any port";
    // A recorded port of 0 means the slot is not bound to a local port of its choice, which is
    // what the fallback must leave.
    if (slot < 0 || SGETSOCKETPORTNUM(slot) != 0 || !log.has(line)) {
        std::fprintf(stderr, "slot %d port %d, log:\n", slot, SGETSOCKETPORTNUM(slot));
        for (const auto& l : log.lines) std::fprintf(stderr, "  %s\n", l.c_str());
        std::_Exit(1);
    }
    // The child asks the socket directly instead of pumping messages. It becomes writable when the
    // connect is over, and a failed connect also sets the error or hang-up flag.
    pollfd p{SGETSOCKETSD(slot), POLLOUT, 0};
    const bool connected = ::poll(&p, 1, kPeerWaitMs) == 1 && !(p.revents & (POLLERR | POLLHUP));
    std::_Exit(connected ? 0 : 3);
}

TEST_F(CommSyncTest, LowLocalPortWithoutPrivilegeConnectsFromAnyPort) {
    constexpr int kLowPort = 721;
    // Where ordinary users may bind this port the bind would succeed and the fallback would never
    // be reached.
    if (unprivileged_port_start() <= kLowPort) GTEST_SKIP() << "this system lets anyone bind port " << kLowPort;
    TestListener peer;
    // The child process keeps the dropped privilege away from the tests that follow.
    EXPECT_EXIT(connect_from_low_port_without_privilege(owner(), peer.port, kLowPort), ::testing::ExitedWithCode(0),
                "");
}

// ---- asynchronous notification ----

TEST_F(CommAsyncTest, UnreadDataIsNotifiedOnceUntilItIsRead) {
    TestListener peer;
    Fd conn;
    const int slot = connect_to_peer(peer, conn);
    // Drops what arrived during the connect, so the counts below start at 0.
    owner_->notifies.clear();

    send_text(conn.fd, "data");
    ASSERT_TRUE(test::pump_until([&] { return owner_->notified(FD_READ) == 1; }));
    // Gives a repeated notification the chance to arrive; without this the check would pass before
    // a second one could be seen.
    test::drain_queue();
    EXPECT_EQ(owner_->notified(FD_READ), 1u) << "the socket stays readable, yet one notification";

    char buf[16];
    // Reading is what allows the next notification, and since it empties the socket, none may
    // follow until "more" arrives.
    EXPECT_EQ(comm_read(slot, buf, sizeof buf), 4);
    test::drain_queue();
    EXPECT_EQ(owner_->notified(FD_READ), 1u) << "nothing left to read";

    send_text(conn.fd, "more");
    ASSERT_TRUE(test::pump_until([&] { return owner_->notified(FD_READ) == 2; }));
    EXPECT_EQ(comm_read(slot, buf, sizeof buf), 4);

    ::close(conn.fd);
    // The descriptor was closed by hand to end the stream, so the destructor must not close that
    // number again.
    conn.fd = -1;
    ASSERT_TRUE(test::pump_until([&] { return owner_->notified(FD_CLOSE) == 1; }));
    test::drain_queue();
    EXPECT_EQ(owner_->notified(FD_CLOSE), 1u);
    // The end of the stream is reported as a close only and does not add a read notification.
    EXPECT_EQ(owner_->notified(FD_READ), 2u);
    EXPECT_EQ(comm_close(slot), 1);
}

}  // namespace
