// Driving the FTP window in tests: a throwaway data directory with its inet.ini, the socket
// poll that the console's timer does in the program, typing through key messages, and a
// script that types at the prompts the window shows (also inside nested input loops).
#pragma once

#include "platform/window.h"
#include "tests/support/test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace ftptest {

// Settings, comm and a poll timer for one test; the FTP window is closed at the end.
struct FtpEnv {
    explicit FtpEnv(const std::string& extra_ini = "");
    ~FtpEnv();
    FtpEnv(const FtpEnv&) = delete;
    FtpEnv& operator=(const FtpEnv&) = delete;

    Hwnd open_window();  // the FTP window, not minimized, no take file
    void close_window();  // WM_CLOSE, waits until it is gone

    test::TempDir dir;
    std::string data_dir;  // dir/data: inet.ini, logs
    std::string save_dir;  // dir/data/ftp
    std::string work_dir;  // dir/work: the local directory the client starts in
    std::vector<std::string> log_lines;  // console_log lines
    Hwnd poll = 0;
};

// Posts key-downs for every character of text (Enter for '\r' or '\n').
void type_text(Hwnd window, const std::string& text);
void type_line(Hwnd window, const std::string& line);
void type_ctrl_c(Hwnd window);

// The window waits at its "ftp> " prompt with nothing running.
bool at_command_prompt();
// Pumps until the window is idle at its prompt (true) or the time runs out.
bool wait_idle(int timeout_ms = 20000);
// Types a command line at the idle prompt and waits until it has run.
bool run(Hwnd window, const std::string& line, int timeout_ms = 20000);

// Steps carried out in order from the poll timer: each waits for its condition, then acts.
// Typing steps wait until their line has been entered before the next step starts.
struct Script {
    void at_prompt(const std::string& prompt, const std::string& line);
    void when(std::function<bool()> condition, std::function<void()> action);
    bool done() const { return next >= steps.size(); }
    void tick(Hwnd window);

    struct Step {
        std::function<bool()> condition;
        std::function<void()> action;
        bool types = false;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    int entered_before = -1;
};
// The script the poll timer runs (one at a time); nullptr for none.
void set_script(Script* script);

// The output rows of the console, joined by '\n'.
std::string screen();
// The whole back-scroll.
std::string screen_all();
bool screen_has(const std::string& text);

std::string checksum(const std::string& bytes);

}  // namespace ftptest
