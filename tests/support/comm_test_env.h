// The socket layer for one test, as the inet.ini just loaded asks: console lines caught
// instead of shown, and in sync dispatch the poll the console's timer does in the program.
#pragma once

#include "comm/comm.h"
#include "log/console_log.h"
#include "platform/window.h"
#include "shell/config.h"

#include <functional>
#include <string>
#include <vector>

namespace test {

// Starts comm, with every console line appended to log_lines; on_tick, when given, runs on
// each tick of the poll (every 5 ms). Returns the poll window for stop_test_comm.
inline Hwnd start_test_comm(std::vector<std::string>& log_lines, const std::string& poll_class,
                            std::function<void(Hwnd)> on_tick = nullptr) {
    constexpr unsigned kPollTimer = 1;
    set_console_logging(false);
    set_console_line_sink([&log_lines](const std::string& line) {
        log_lines.push_back(line);
        return true;
    });
    // In async dispatch the sockets notify by themselves; the poll is the sync mode's.
    comm_set_async(settings().console.dispatch_async);
    comm_startup();
    auto poll_proc = [on_tick = std::move(on_tick)](Hwnd hwnd, unsigned message, WParam wparam, LParam) -> LResult {
        if (message != WM_TIMER || wparam != kPollTimer) return 0;
        if (!comm_async_mode()) comm_poll();
        if (on_tick) on_tick(hwnd);
        return 0;
    };
    const Hwnd poll = create_window(poll_class, "", 0, 0, poll_proc);
    set_timer(poll, kPollTimer, 5);
    return poll;
}

inline void stop_test_comm(Hwnd poll) {
    destroy_window(poll);
    comm_shutdown();
    comm_set_async(false);
    set_console_line_sink(nullptr);
}

}  // namespace test
