// One SMTP client test: a throwaway data directory with its inet.ini naming the server,
// comm started with the poll the console's timer does in the program, and a caller window
// that records WM_SMTP_STATUS texts and WM_SMTP_DONE results.
#pragma once

#include "platform/window.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace mailtest {

struct SmtpEnv {
    // extra_console: more [console] lines ("dispatch=async").
    explicit SmtpEnv(int port, const std::string& extra_console = "");
    ~SmtpEnv();
    SmtpEnv(const SmtpEnv&) = delete;
    SmtpEnv& operator=(const SmtpEnv&) = delete;

    // Waits until the caller got WM_SMTP_DONE number n (1-based); its result, -1 if none came.
    int wait_done(std::size_t n = 1, int timeout_ms = 20000);
    // Whether the caller was sent exactly this status text.
    bool saw_status(const std::string& text) const;
    // Whether a console log line holds this text.
    bool logged(const std::string& text) const;

    test::TempDir dir;
    std::string data_dir;
    Hwnd caller = 0;
    Hwnd poll = 0;
    std::vector<std::string> statuses;
    std::vector<int> results;
    std::vector<std::string> log_lines;
};

}  // namespace mailtest
