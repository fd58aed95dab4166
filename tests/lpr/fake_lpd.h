// A scripted line printer daemon on 127.0.0.1 for what a real one cannot be made to do:
// refuse at a chosen step, answer garbage, fall silent, or drop the connection. It runs on
// a thread of its own with plain sockets, records every byte of each job, and takes one
// connection after the other.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lprtest {

// What the daemon does at one acknowledgement.
struct Answer {
    enum Kind { Send, Silence, Drop } kind = Send;
    std::string bytes = std::string(1, '\0');  // for Send: the zero byte of acceptance
};
inline Answer accept() { return {}; }
inline Answer refuse(const std::string& bytes) { return {Answer::Send, bytes}; }
inline Answer silence() { return {Answer::Silence, {}}; }
inline Answer drop() { return {Answer::Drop, {}}; }

// The daemon's part in one job, by acknowledgement.
struct Script {
    Answer job;              // after "\2queue\n"
    Answer data_command;     // after "\3count name\n"
    Answer data;             // after the data and its zero byte
    Answer control_command;  // after "\2count name\n"
    Answer control;          // after the control file and its zero byte
    bool reset_during_data = false;  // accept the data command, then reset the connection
};

// What arrived on one connection.
struct Received {
    int peer_port = 0;
    std::string job_line;          // without its line feed
    std::string data_command;      // without its line feed
    std::string data;              // without the zero byte
    std::string control_command;
    std::string control;
};

class FakeLpd {
public:
    // Connection i follows scripts[i], the last script once they run out.
    explicit FakeLpd(std::vector<Script> scripts, int port = 515);
    ~FakeLpd();
    FakeLpd(const FakeLpd&) = delete;
    FakeLpd& operator=(const FakeLpd&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::vector<Received> jobs() const;
    std::size_t connections() const;

private:
    void run();
    void serve(int fd, const Script& script, Received& got, std::size_t index);
    bool read_line(int fd, std::string& line);
    bool read_bytes(int fd, std::size_t n, std::string& out);
    bool answer(int fd, const Answer& a);
    void record(const Received& got, std::size_t index);

    std::vector<Script> scripts_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Received> jobs_;
    std::thread thread_;
};

// A listener whose queue is full: connections to it stay half open.
class BlackHole {
public:
    explicit BlackHole(int port = 515);
    ~BlackHole();
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool ready_ = false;
};

}  // namespace lprtest
