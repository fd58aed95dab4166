/*
 * Plays the server's side of a print job from scripts, and can also hold a port where connects get
 * no answer. On the daemon's thread, run accepts a connection and serve reads its command lines
 * and counted bodies, records them and sends the scripted answers. Tests read copies from their
 * own thread, so jobs_ is touched only under the mutex. Every wait of the daemon's thread for a
 * client also watches the wake pipe, which lets the destructor end it before closing the
 * descriptors.
 */
#include "tests/lpr/fake_lpd.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lprtest {
namespace {

constexpr int kSafetyNetMs = 20000;  // no peer step waits longer, whatever the client does

using test::loopback;
using test::peer_port_of;

int listen_on(int port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With SO_REUSEADDR the next test can bind the same port while connections of the last one are
    // still in TIME_WAIT.
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FakeLpd::FakeLpd(std::vector<Script> scripts, int port) : scripts_(std::move(scripts)) {
    // run takes the last script when the others are used up, so there has to be at least one.
    if (scripts_.empty()) scripts_.push_back({});
    listener_ = listen_on(port, 8);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
}

FakeLpd::~FakeLpd() {
    stop_ = true;
    // The byte is never read, so the pipe stays readable and each later wait sees the stop as
    // well.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<Received> FakeLpd::jobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

std::size_t FakeLpd::connections() const { return jobs().size(); }

void FakeLpd::record(const Received& got, std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One connection is recorded several times under its index, each time replacing the earlier
    // state.
    if (jobs_.size() <= index) jobs_.resize(index + 1);
    jobs_[index] = got;
}

void FakeLpd::run() {
    for (std::size_t index = 0; !stop_; ++index) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        Received got;
        got.peer_port = peer_port_of(fd);
        // Recorded before anything is read, so a connection that sends nothing still counts.
        record(got, index);
        // With two scripts, connections 0, 1, 2 and 3 follow scripts 0, 1, 1 and 1.
        serve(fd, scripts_[std::min(index, scripts_.size() - 1)], got, index);
        record(got, index);
        ::close(fd);
    }
}

// Waits for the socket or the stop request; false when stopping or after the safety net.
static bool wait_readable(int fd, int wake) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // A hang-up or error counts as readable, so that recv reports it at once.
    return ::poll(p, 2, kSafetyNetMs) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

bool FakeLpd::read_bytes(int fd, std::size_t n, std::string& out) {
    char buf[512];
    while (n > 0) {
        // The safety net starts anew for each piece received, not once for all n bytes.
        if (!wait_readable(fd, wake_[0])) return false;
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n), 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool FakeLpd::read_line(int fd, std::string& line) {
    line.clear();
    std::string c;
    // Reading byte by byte takes nothing beyond the line feed; the body that follows is left for
    // read_bytes.
    for (;;) {
        c.clear();
        if (!read_bytes(fd, 1, c)) return false;
        if (c[0] == '\n') return true;
        line += c[0];
    }
}

// Sends the answer; true when it was the zero byte of acceptance. After anything else the
// daemon holds the line until the client gives up.
bool FakeLpd::answer(int fd, const Answer& a) {
    const bool accepting = a.kind == Answer::Send && a.bytes == std::string(1, '\0');
    if (a.kind == Answer::Drop) return false;
    if (a.kind == Answer::Send &&
        ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(a.bytes.size()))
        return false;
    if (accepting) return true;
    std::string rest;
    // What still arrives is thrown away until the client closes, the stop request comes or the
    // safety net ends the wait.
    while (read_bytes(fd, 1, rest)) {
    }
    return false;
}

void FakeLpd::serve(int fd, const Script& script, Received& got, std::size_t index) {
    if (!read_line(fd, got.job_line) || !answer(fd, script.job)) return;
    std::string command;
    // Data and control file may come in either order; the loop ends when the client closes.
    while (read_line(fd, command)) {
        const bool data = !command.empty() && command[0] == '\3';
        (data ? got.data_command : got.control_command) = command;
        // Recorded before the answer, so a refused command can be read too, and a client that sees
        // acceptance finds its job already stored.
        record(got, index);
        if (!answer(fd, data ? script.data_command : script.control_command)) return;
        if (data && script.reset_during_data) {
            // Lingering for zero seconds makes the close in run send a reset.
            const linger now{1, 0};  // close with a reset, not an orderly end
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            return;
        }
        // For "\3" "8 dfA001..." the number after the first byte is 8, and parsing stops at the
        // blank. Nine bytes are then read: the data and its zero byte.
        const std::size_t count = std::strtoul(command.c_str() + 1, nullptr, 10);
        std::string body;
        if (!read_bytes(fd, count + 1, body)) return;
        body.pop_back();  // the zero byte
        (data ? got.data : got.control) = body;
        record(got, index);
        if (!answer(fd, data ? script.data : script.control)) return;
    }
}

BlackHole::BlackHole(int port) {
    listener_ = listen_on(port, 0);
    if (listener_ < 0) return;
    // Connections the listener never accepts fill its queue; later ones get no answer.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a connect to the full queue would otherwise hold up the
        // constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in a = loopback(port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers_.push_back(fd);
    }
    ready_ = true;
}

BlackHole::~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace lprtest
