// Helpers shared by the tests: drain the program's queue, wait for a condition while
// messages flow, throwaway directories, scripted answers to message boxes.
#pragma once

#include "platform/msgbox.h"
#include "platform/window.h"

#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test {

// Dispatches queued messages and pending Qt events until both are empty and work started
// beside the loop has handed over its result.
void drain_queue();

// Runs the message loop (blocking waits, no spinning) until cond() is true or timeout_ms
// passes; returns cond().
bool pump_until(const std::function<bool()>& cond, int timeout_ms = 10000);

// A fresh directory below the system's temporary directory, removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
    std::string str() const { return path.string(); }
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Answers every box with answer(box) while alive; restores the default afterwards.
struct BoxScript {
    explicit BoxScript(std::function<int(const BoxRecord&)> answer);
    // The same, keeping the text of every box in texts, in order (by default answered OK).
    explicit BoxScript(std::vector<std::string>& texts, std::function<int(const BoxRecord&)> answer = nullptr);
    ~BoxScript();
    BoxScript(const BoxScript&) = delete;
    BoxScript& operator=(const BoxScript&) = delete;
};

// A window whose procedure records every message it gets.
struct RecordingWindow {
    RecordingWindow();
    ~RecordingWindow();
    Hwnd hwnd = 0;
    std::vector<Msg> got;
    std::size_t count(unsigned message) const;
};

// 127.0.0.1:port, and the local and the peer's port of a socket.
sockaddr_in loopback(int port);
int local_port_of(int fd);
int peer_port_of(int fd);
// True when something listens on 127.0.0.1:port.
bool accepts_connections(int port);
// User and system CPU seconds this process has used so far.
double cpu_seconds();

// Console log lines without their time stamps ("Www Mmm dd hh:mm:ss yyyy : text"), while alive.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines;
    bool has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    bool mentions(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

}  // namespace test
