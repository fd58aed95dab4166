/*
 * Runs the servers in the test process against real sockets, driven by one message queue. SetUp
 * starts the socket layer and a console window whose timer calls comm_poll, so the sockets are
 * served while messages are pumped. Peer therefore waits through pump_until and gathers what
 * arrives in a buffer, while the blocking transfers of DataListener need a worker thread. TearDown
 * switches the servers off, destroys the window and shuts the socket layer down, in that order,
 * and then checks that no slot, timer, window or descriptor is left.
 */
#include "tests/servers/engine_fixture.h"

#include "comm/comm.h"
#include "servers/servers.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace servers_test {

namespace {

constexpr unsigned kPollTimer = 1;
constexpr unsigned kPollMs = 10;
// Limits each single wait of a worker and not the whole transfer: receive_all starts it anew for
// every block.
constexpr int kWorkerWaitMs = 10000;

sockaddr_in address_of(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

int port_of(int fd) { return test::local_port_of(fd); }

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Is there a complete FTP reply at the start of text? Its length, or 0.
std::size_t reply_length(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // The line is still incomplete, so the caller has to wait for more bytes.
        if (end == std::string::npos) return 0;
        // A hyphen after the digits means that more lines follow. In "230-Hi\r\n230 Ok\r\n" the
        // first line is passed over, the second begins at 8 and ends the reply, and the result is
        // 16. The length test keeps the look at the fourth character within the line.
        const bool last = end - start >= 4 && std::isdigit(static_cast<unsigned char>(text[start])) &&
                          std::isdigit(static_cast<unsigned char>(text[start + 1])) &&
                          std::isdigit(static_cast<unsigned char>(text[start + 2])) && text[start + 3] == ' ';
        start = end + 2;
        if (last) return start;
    }
    return 0;
}

// Blocking send of everything (for worker threads); the count that went out.
std::size_t send_blocking(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error, where SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

LogCapture::LogCapture() {
    set_console_line_sink([this](const std::string& line) {
        // Cuts at the first " : " only, so a later one in the text survives. A line without it is
        // kept whole.
        const auto at = line.find(" : ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
        return true;
    });
}

// The sink holds a pointer to this object and must be gone before the object is.
LogCapture::~LogCapture() { set_console_line_sink(nullptr); }

// Compares whole lines, whereas mentions() is content with a part of one.
bool LogCapture::has(const std::string& text) const {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool LogCapture::mentions(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- Peer ----

Peer::~Peer() { close(); }

bool Peer::connect_to(int port, int local_port, const char* address, const char* from_address) {
    // Drops an earlier connection together with its unread bytes, so one Peer can connect several
    // times.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a test use a fixed local port again while an earlier connection from it is still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (local_port != 0 || std::strcmp(from_address, "0.0.0.0") != 0) {
        const sockaddr_in local = address_of(from_address, local_port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close();
            return false;
        }
    }
    // A listening socket completes the connection in the kernel, before the server
    // accepts it, so a blocking connect cannot hang this thread.
    const sockaddr_in to = address_of(address, port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close();
        return false;
    }
    // Done only now, since a non-blocking connect would return before the connection is made.
    set_non_blocking(fd_);
    return true;
}

// The Peer owns the descriptor from here on and closes it.
void Peer::adopt(int fd) {
    close();
    fd_ = fd;
    set_non_blocking(fd_);
}

void Peer::send(const std::string& bytes) {
    std::size_t done = 0;
    // When the socket buffers are full, send reports EAGAIN, and pumping messages lets the server
    // read and make room. Any other error ends the wait, and the count below then fails the test.
    test::pump_until([&] {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<std::size_t>(n);
        return done == bytes.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
    EXPECT_EQ(done, bytes.size()) << "send to the server did not finish";
}

void Peer::read_available() {
    if (fd_ < 0 || ended_) return;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // An orderly close and a reset both count as the end. With EAGAIN or EINTR the stream is
        // still open, and the next round of the wait tries again.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
        return;
    }
}

// The end of the stream stops the wait early, but the result depends on what has arrived: a last
// reply followed at once by a close still counts.
bool Peer::wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms) {
    return test::pump_until(
               [&] {
                   read_available();
                   return done(in_) || ended_;
               },
               timeout_ms) &&
           done(in_);
}

std::string Peer::reply(int timeout_ms) {
    wait_for([](const std::string& in) { return reply_length(in) > 0; }, timeout_ms);
    // On a time-out this is 0, so an empty string is returned and a half reply stays in the
    // buffer. Further replies that came along are kept for the next call.
    const std::size_t n = reply_length(in_);
    std::string r = in_.substr(0, n);
    in_.erase(0, n);
    return r;
}

std::string Peer::take(std::size_t n, int timeout_ms) {
    wait_for([n](const std::string& in) { return in.size() >= n; }, timeout_ms);
    std::string r = in_.substr(0, std::min(n, in_.size()));
    in_.erase(0, r.size());
    return r;
}

std::string Peer::read_to_end(int timeout_ms) {
    test::pump_until(
        [&] {
            read_available();
            return ended_;
        },
        timeout_ms);
    std::string r;
    // Leaves the buffer empty. After a time-out the result holds what has come so far, and
    // closed() tells the two cases apart.
    r.swap(in_);
    return r;
}

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    ended_ = false;
}

int Peer::local_port() const { return port_of(fd_); }

// ---- DataListener ----

DataListener::DataListener(const char* address) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address_of(address, 0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // Keeps accept from hanging if a connection vanishes between poll and accept. On Linux the
    // accepted sockets do not inherit the flag, so the worker's transfers still block.
    set_non_blocking(fd_);
    // Port 0 let the kernel choose, so the number can only be asked for after the bind.
    port_ = port_of(fd_);
}

DataListener::~DataListener() { ::close(fd_); }

std::string DataListener::port_command() const {
    std::string a = address_;
    std::replace(a.begin(), a.end(), '.', ',');
    // The port travels as two bytes, the high one first: 50000 becomes 195,80, as 195 * 256 + 80 =
    // 50000.
    return "PORT " + a + "," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
}

int DataListener::accept_blocking() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWorkerWaitMs) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string DataListener::receive_all() {
    const int fd = accept_blocking();
    std::string got;
    char buf[65536];
    // Also stops when nothing arrives in time, so the result may be shorter than what the server
    // meant to send.
    for (pollfd p{fd, POLLIN, 0}; fd >= 0 && ::poll(&p, 1, kWorkerWaitMs) == 1;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    return got;
}

bool DataListener::send_all(const std::string& bytes, bool hold) {
    const int fd = accept_blocking();
    if (fd < 0) return false;
    const std::size_t done = send_blocking(fd, bytes);
    char drop[512];
    // Anything the server sends is thrown away until it closes or stays silent for the full wait.
    for (pollfd p{fd, POLLIN, 0}; hold && ::poll(&p, 1, kWorkerWaitMs) == 1 && ::recv(fd, drop, sizeof drop, 0) > 0;) {
    }
    ::close(fd);
    // True means that the kernel took all bytes, not that the server has read them.
    return done == bytes.size();
}

bool DataListener::send_then_reset(const std::string& bytes) {
    const int fd = accept_blocking();
    if (fd < 0) return false;
    const std::size_t done = send_blocking(fd, bytes);
    // Lingering for zero seconds makes close() send a reset and drop unsent data, so the server
    // may not see every byte sent before it.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd);
    return done == bytes.size();
}

bool DataListener::has_waiting_connection() const {
    pollfd p{fd_, POLLIN, 0};
    // The kernel completes connections before they are accepted, so the listener is readable as
    // soon as one waits.
    return ::poll(&p, 1, 0) == 1;
}

// ---- helpers ----

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address_of("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int port = port_of(fd);
    ::close(fd);
    return port;
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    // The listing itself opens a descriptor and counts it. That does no harm, as the start and end
    // counts are both one too high.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string real_dir(const std::string& path) { return std::filesystem::canonical(path).string(); }

// ---- the fixture ----

void ServerEngineTest::SetUp() {
    reset_message_queue();
    // Counted before the socket layer and the window exist, so that TearDown can demand the same
    // numbers again.
    fds_at_start_ = open_fd_count();
    windows_at_start_ = live_window_count();
    set_console_logging(false);
    log = std::make_unique<LogCapture>();
    // Resolved, so that it compares equal to paths from which a server has removed the links.
    data_dir = real_dir(data.str());
    settings() = Settings{};
    settings().data_dir = data_dir;
    comm_set_async(false);
    ASSERT_EQ(comm_startup(), 1);
    console = create_window("TestConsole", "", 0, 0, [](Hwnd, unsigned m, WParam w, LParam) -> LResult {
        if (m == WM_TIMER && w == kPollTimer) comm_poll();
        return 0;
    });
    set_timer(console, kPollTimer, kPollMs);
    app().console = console;
}

void ServerEngineTest::TearDown() {
    if (HasFailure())
        for (const std::string& line : log->lines) std::fprintf(stderr, "log: %s\n", line.c_str());
    ftp_server_switch(false);
    rcp_server_switch(false);
    smtp_server_switch(false);
    // Time limits outlive a test, so a test that shortens them must not affect the next; the idle
    // limits are set again at the end.
    smtp_server_set_time_limits_for_tests(300000, 180000);
    // The servers' windows are children of the console and go with it.
    destroy_window(console);
    app().console = 0;
    // Messages left by closing the servers are handled first, as the slots are checked right
    // after.
    test::drain_queue();
    for (int slot = 0; slot < NPORTS; ++slot) EXPECT_FALSE(ISSOCKET(slot)) << "slot " << slot << " left open";
    comm_shutdown();
    test::drain_queue();
    EXPECT_EQ(active_timer_count(), 0u);
    EXPECT_EQ(live_window_count(), windows_at_start_);
    // Comes after comm_shutdown, so that descriptors of the socket layer itself are not counted as
    // left open.
    EXPECT_EQ(open_fd_count(), fds_at_start_) << "a file or socket was left open";
    // Kept until now, so that lines logged during the shutdown are still caught.
    log.reset();
    settings() = Settings{};
    servers_set_idle_limits_for_tests(300000, 60000);
}

}  // namespace servers_test
