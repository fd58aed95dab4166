// Runs a server engine in the test's own process: a stand-in console window whose timer
// polls the sockets, settings in a throwaway data directory, captured log lines, and
// non-blocking peer sockets that the test drives while the message queue flows.
#pragma once

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace servers_test {

// Log lines without their time stamps.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture();
    ~LogCapture();
    bool has(const std::string& text) const;
    bool mentions(const std::string& text) const;
};

// A TCP peer on 127.0.0.1, never blocking the test's thread: every wait pumps messages so
// the server in this process keeps running.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Connects from local_port (0: any) of from_address; false when refused.
    bool connect_to(int port, int local_port = 0, const char* address = "127.0.0.1",
                    const char* from_address = "0.0.0.0");
    // Takes a socket accepted elsewhere.
    void adopt(int fd);
    void send(const std::string& bytes);
    // Waits until what has arrived satisfies done(received); false on time-out.
    bool wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms = 10000);
    // The next FTP reply: every line up to one that begins with three digits and a blank.
    std::string reply(int timeout_ms = 10000);
    // Exactly n bytes (fewer on time-out or end of stream).
    std::string take(std::size_t n, int timeout_ms = 10000);
    // Everything until the peer closes; closed() tells whether it did.
    std::string read_to_end(int timeout_ms = 10000);
    bool closed() const { return ended_; }
    void close();
    int local_port() const;
    int fd() const { return fd_; }

private:
    void read_available();
    int fd_ = -1;
    std::string in_;
    bool ended_ = false;
};

// A listening socket for active-mode data connections (the server connects to it). The
// data side of a transfer blocks as a separate client program would, so it runs in a
// worker thread (std::async) while the test's thread keeps the server's queue flowing.
class DataListener {
public:
    explicit DataListener(const char* address = "127.0.0.1");
    ~DataListener();
    int port() const { return port_; }
    // "PORT a,b,c,d,p1,p2" for this listener (no line end).
    std::string port_command() const;
    // Blocking, for a worker thread: accepts the server's connection and reads it to the
    // end / sends bytes and closes (with hold: first waits until the server closes).
    std::string receive_all();
    bool send_all(const std::string& bytes, bool hold = false);
    // Sends bytes and then resets the connection (RST) instead of closing it.
    bool send_then_reset(const std::string& bytes);
    // Whether a connection is waiting right now.
    bool has_waiting_connection() const;

private:
    int accept_blocking();
    int fd_ = -1;
    int port_ = 0;
    std::string address_;
};

// A port on which nothing listens now.
int free_port();
std::size_t open_fd_count();
std::string real_dir(const std::string& path);

class ServerEngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<LogCapture> log;
    test::TempDir data;
    std::string data_dir;  // resolved
    Hwnd console = 0;

private:
    std::size_t fds_at_start_ = 0;
    std::size_t windows_at_start_ = 0;
};

}  // namespace servers_test
