/*
 * Plays the server's side of an FTP conversation over loopback sockets, one step after another.
 * The test queues steps on its own thread and then calls start(), after which run() accepts a
 * single client and hands the steps to run_step(). Control input passes through pending_ into
 * transcript_, differences go to mismatches_, and data steps find their address in the fixed data
 * port, the last PORT line or the passive listener. The step list and the recorded strings have no
 * lock, so the script must be complete before start() and the results are read after finish() has
 * joined the thread.
 */
#include "tests/ftp/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <cstdio>

namespace ftptest {

namespace {

constexpr int kPeerTimeoutMs = 20000;  // a safety net: a stuck client ends the script

// The port is given in host byte order and swapped here. Port 0 asks the kernel to pick a free one
// at bind().
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A hang-up or socket error also makes poll() return 1, so true means that the next recv() or
// accept4() has something to report, not that bytes are there. A time-out gives false.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kPeerTimeoutMs) > 0;
}

void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; without it SIGPIPE would end the whole test
        // program.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

ScriptedPeer::ScriptedPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Binding to port 0 and reading the number back with getsockname() spares the tests a fixed
    // port. Because the socket listens from here on, a client may connect before start(); the
    // connection waits in the backlog until run() accepts it.
    const sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
}

ScriptedPeer::~ScriptedPeer() {
    // The thread must be joined before the listeners are closed, since it may still be using them,
    // and destroying a joinable std::thread would terminate the program.
    finish();
    if (listener_ >= 0) ::close(listener_);
    if (passive_listener_ >= 0) ::close(passive_listener_);
}

ScriptedPeer& ScriptedPeer::send(const std::string& bytes) {
    steps_.push_back({Step::Send, bytes});
    return *this;
}
ScriptedPeer& ScriptedPeer::expect(const std::string& line) {
    steps_.push_back({Step::Expect, line});
    return *this;
}
ScriptedPeer& ScriptedPeer::send_data(const std::string& bytes) {
    steps_.push_back({Step::SendData, bytes});
    return *this;
}
ScriptedPeer& ScriptedPeer::send_data_held(const std::string& bytes) {
    steps_.push_back({Step::SendDataHeld, bytes});
    return *this;
}
ScriptedPeer& ScriptedPeer::receive_data() {
    steps_.push_back({Step::ReceiveData, {}});
    return *this;
}
ScriptedPeer& ScriptedPeer::expect_any() {
    steps_.push_back({Step::ExpectAny, {}});
    return *this;
}
ScriptedPeer& ScriptedPeer::expect_port() {
    steps_.push_back({Step::ExpectPort, {}});
    return *this;
}
ScriptedPeer& ScriptedPeer::hold() {
    steps_.push_back({Step::Hold, {}});
    return *this;
}
ScriptedPeer& ScriptedPeer::send_passive_reply(const std::string& reply) {
    steps_.push_back({Step::PassiveReply, reply});
    return *this;
}
ScriptedPeer& ScriptedPeer::close() {
    steps_.push_back({Step::Close, {}});
    return *this;
}
ScriptedPeer& ScriptedPeer::wait_for_close() {
    steps_.push_back({Step::WaitClose, {}});
    return *this;
}

long ScriptedPeer::control_output_size() const {
    long n = 0;
    // Counts the Send steps alone. A passive reply has no fixed length until its port is filled
    // in.
    for (const Step& s : steps_)
        if (s.kind == Step::Send) n += static_cast<long>(s.bytes.size());
    return n;
}

void ScriptedPeer::start() {
    thread_ = std::thread([this] { run(); });
}

void ScriptedPeer::finish() {
    // After the join nothing else touches control_, so it can be closed here without a lock. A
    // second call finds no joinable thread and -1, and does nothing.
    if (thread_.joinable()) thread_.join();
    if (control_ >= 0) {
        ::close(control_);
        control_ = -1;
    }
}

std::string ScriptedPeer::transcript() const { return transcript_; }
std::string ScriptedPeer::received() const { return received_; }
std::vector<std::string> ScriptedPeer::mismatches() const { return mismatches_; }

void ScriptedPeer::send_control(const std::string& bytes) {
    if (control_ < 0) return;
    const long start = sent_;
    sent_ += static_cast<long>(bytes.size());
    // The split happens only strictly inside this block. With 10 bytes sent before, 20 bytes now
    // and split_at_ 15, first is 5 and the other 15 bytes follow. A split at 10 or 30 falls
    // between two blocks and needs no cut, and -1 is below any start.
    if (split_at_ > start && split_at_ < sent_) {
        const std::size_t first = static_cast<std::size_t>(split_at_ - start);
        send_all(control_, bytes.data(), first);
        // Lets the first part arrive on its own; the outcome must not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        send_all(control_, bytes.data() + first, bytes.size() - first);
        return;
    }
    send_all(control_, bytes.data(), bytes.size());
}

bool ScriptedPeer::read_line(std::string& line) {
    for (;;) {
        // One recv() can bring several lines, so pending_ is searched before the socket is read
        // again; otherwise a line that is already here would wait for new input.
        const std::size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            line = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return true;
        }
        if (control_ < 0 || !readable(control_)) return false;
        char buf[512];
        const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
        // At the end of the connection an unfinished line is still handed out, without its "\r\n",
        // so that it shows up in the transcript. The next call then finds nothing and returns
        // false.
        if (n <= 0) {
            line = pending_;
            pending_.clear();
            return !line.empty();
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

int ScriptedPeer::connect_data() {
    if (passive_listener_ >= 0) {
        const int listener = passive_listener_;
        // A passive listener serves one data connection. Clearing the member first sends the next
        // data step back to the PORT address, unless another passive reply has opened a new
        // listener.
        passive_listener_ = -1;
        const int fd = readable(listener) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        return fd;
    }
    int h1, h2, h3, h4, p1, p2;
    int port = data_port_;
    if (port == 0) {
        // The port comes as two numbers, high byte first: "PORT 127,0,0,1,200,10" gives 200 * 256
        // + 10 = 51210. The four address numbers are parsed but not used, as the connection goes
        // to loopback. With no PORT line yet, sscanf() fails and the step gets -1.
        if (std::sscanf(last_port_line_.c_str(), "PORT %d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2) != 6) return -1;
        port = p1 * 256 + p2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ScriptedPeer::run() {
    if (!readable(listener_)) return;
    control_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Replies go out at once, as a real server's do, not held back for the client's ACK.
    const int one = 1;
    ::setsockopt(control_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const Step& step : steps_) {
        if (run_step(step)) continue;
        // A client that went quiet or away ends the script; closing the control connection
        // then ends the client's wait, so the test fails by its own deadline.
        if (control_ >= 0) ::close(control_);
        control_ = -1;
        return;
    }
    done_ = true;
}

// False when the script cannot go on.
bool ScriptedPeer::run_step(const Step& step) {
    switch (step.kind) {
    case Step::Send: send_control(step.bytes); return true;
    case Step::Expect: {
        std::string line;
        if (!read_line(line)) {
            mismatches_.push_back("expected " + step.bytes + " got end of connection");
            return false;
        }
        transcript_ += line;
        // The line is remembered before it is compared, so a PORT line other than the expected one
        // is noted as a mismatch and the data steps can still connect.
        if (line.compare(0, 5, "PORT ") == 0) last_port_line_ = line;
        if (line != step.bytes) mismatches_.push_back("expected " + step.bytes + " got " + line);
        return true;
    }
    case Step::ExpectPort: {
        std::string line;
        if (!read_line(line)) {
            mismatches_.push_back("expected PORT, got end of connection");
            return false;
        }
        transcript_ += line;
        last_port_line_ = line;
        if (!std::regex_match(line, std::regex("PORT 127,0,0,1,[0-9]{1,3},[0-9]{1,3}\r\n")))
            mismatches_.push_back("expected PORT 127,0,0,1,h,l got " + line);
        return true;
    }
    case Step::ExpectAny: {
        std::string line;
        if (!read_line(line)) {
            mismatches_.push_back("expected a line, got end of connection");
            return false;
        }
        transcript_ += line;
        if (line.compare(0, 5, "PORT ") == 0) last_port_line_ = line;
        return true;
    }
    case Step::Hold:
        // Sleeps in steps of 1 ms until release() sets the flag. After kPeerTimeoutMs rounds the
        // script goes on as if it had been released.
        for (int waited = 0; !released_ && waited < kPeerTimeoutMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    case Step::SendData:
    case Step::SendDataHeld: {
        const int fd = connect_data();
        if (fd < 0) {
            mismatches_.push_back("no data connection for " + last_port_line_);
            // A missing data connection is noted, but the script goes on, so the client still gets
            // the control replies that follow.
            return true;
        }
        send_all(fd, step.bytes.data(), step.bytes.size());
        if (step.kind == Step::SendDataHeld) {
            char buf[4096];
            // Bytes from the client are dropped here; only the end of its side matters. When the
            // client stays quiet for the whole time-out, the loop ends with the flag still false.
            while (readable(fd)) {
                if (::recv(fd, buf, sizeof buf, 0) <= 0) {
                    data_closed_by_client_ = true;
                    break;
                }
            }
        }
        ::close(fd);
        return true;
    }
    case Step::ReceiveData: {
        const int fd = connect_data();
        if (fd < 0) {
            mismatches_.push_back("no data connection for " + last_port_line_);
            return true;
        }
        char buf[4096];
        while (readable(fd)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return true;
    }
    case Step::PassiveReply: {
        // The listener has to be open before the reply goes out, because the client may connect as
        // soon as it has read the port.
        passive_listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(0);
        ::bind(passive_listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(passive_listener_, 1);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(passive_listener_, reinterpret_cast<sockaddr*>(&bound), &len);
        const int port = ntohs(bound.sin_port);
        std::string reply = std::regex_replace(step.bytes, std::regex("\\{port\\}"), std::to_string(port));
        // The PASV form carries the port as two bytes: 51210 becomes "200,10", from 51210 >> 8 and
        // 51210 & 0xFF.
        reply = std::regex_replace(reply, std::regex("\\{p1\\},\\{p2\\}"),
                                   std::to_string(port >> 8) + "," + std::to_string(port & 0xFF));
        send_control(reply);
        return true;
    }
    case Step::Close:
        ::close(control_);
        // With -1, later sends are skipped, finish() does not close the descriptor twice, and a
        // later expect can only take lines already in pending_.
        control_ = -1;
        return true;
    case Step::WaitClose: {
        std::string rest;
        while (control_ >= 0 && readable(control_)) {
            char buf[512];
            const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
            if (n <= 0) break;
            rest.append(buf, static_cast<std::size_t>(n));
        }
        // What read_line() had read ahead came before the bytes read here, so pending_ goes first
        // to keep the client's order.
        transcript_ += pending_ + rest;
        pending_.clear();
        return true;
    }
    }
    return true;
}

}  // namespace ftptest
