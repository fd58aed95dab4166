/*
 * Runs one client test's surroundings: it writes and loads a configuration, starts comm and
 * creates two windows, one polling comm from a timer and one collecting what the client reports.
 * wait_done() pumps messages so that both get their turn. The caller window reaches the
 * environment through the single g_env pointer, so only one SmtpEnv may exist at a time.
 */
#include "tests/mail_send/smtp_test_env.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "mail/send/smtp_client.h"
#include "shell/config.h"

#include <algorithm>
#include <filesystem>

namespace mailtest {

namespace {
constexpr unsigned kPollTimer = 1;
SmtpEnv* g_env = nullptr;
}  // namespace

SmtpEnv::SmtpEnv(int port, const std::string& extra_console) {
    g_env = this;
    data_dir = (dir.path / "data").string();
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir + "/inet.ini", "[pop]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(port) +
                                                 "\nsmtp_return=Tester <tester@example.org>\nsavedir=" + data_dir +
                                                 "/mail\n[console]\ndebug=on\n" + extra_console + "\n");
    load_configuration(data_dir + "/inet.ini", data_dir);
    set_console_logging(false);
    set_console_line_sink([this](const std::string& line) {
        log_lines.push_back(line);
        return true;
    });
    comm_set_async(settings().console.dispatch_async);
    comm_startup();
    poll = create_window("SmtpTestPoll", "", 0, 0, [](Hwnd, unsigned m, WParam w, LParam) -> LResult {
        if (m == WM_TIMER && w == kPollTimer && !comm_async_mode()) comm_poll();
        return 0;
    });
    set_timer(poll, kPollTimer, 5);
    caller = create_window("SmtpTestCaller", "", 0, 0, [](Hwnd, unsigned m, WParam w, LParam l) -> LResult {
        // The text is copied into a std::string here, so the pointer in l need only be valid
        // during this call.
        if (m == WM_SMTP_STATUS) g_env->statuses.emplace_back(reinterpret_cast<const char*>(l));
        if (m == WM_SMTP_DONE) g_env->results.push_back(static_cast<int>(w));
        return 0;
    });
}

SmtpEnv::~SmtpEnv() {
    // The kept connection is closed and the queue drained while the windows and comm still exist,
    // because late messages are recorded through g_env. The settings reset further down are not
    // part of this object and would otherwise carry over into the next test.
    smtp_close_kept();
    test::drain_queue();
    destroy_window(caller);
    destroy_window(poll);
    if (smtp_window()) destroy_window(smtp_window());
    smtp_set_timeouts_for_tests(0, 0, 0);
    smtp_set_return_address("");
    comm_shutdown();
    comm_set_async(false);
    set_console_line_sink(nullptr);
    g_env = nullptr;
}

int SmtpEnv::wait_done(std::size_t n, int timeout_ms) {
    test::pump_until([&] { return results.size() >= n; }, timeout_ms);
    test::drain_queue();  // the status texts posted before the result was sent
    return results.size() >= n ? results[n - 1] : -1;
}

bool SmtpEnv::saw_status(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

bool SmtpEnv::logged(const std::string& text) const {
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace mailtest
