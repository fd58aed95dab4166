/*
 * Brings the program up in a fixed order, pumps messages until the loop ends, then takes
 * everything down again. File paths are formed first, because the configuration, the console log
 * and the TLS data directory are built on them. The console window follows, since later steps post
 * to it or use it as the owner of their questions. Program probing, the news check and the server
 * start are posted to the console instead of being run in line. The list of services to open comes
 * from the configuration, or from the command line when the configuration names none.
 */
#include "shell/startup.h"
#include "platform/ascii.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "platform/dialog.h"
#include "platform/event_watch.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "shell/console_window.h"
#include "shell/dialog_helpers.h"
#include "shell/file_helpers.h"
#include "shell/local_channel.h"
#include "shell/message_loop.h"
#include "shell/printing.h"
#include "shell/sound_server.h"
#include "shell/toolbar.h"
#include "shell/ui_helpers.h"
#include "socktbl/socktbl.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kPollTimer = 1;
constexpr long kLargeLogBytes = 99999;

// ---- SIGTERM and SIGINT: the end of the windowing session ----

int g_signal_pipe[2] = {-1, -1};

// Only write is called here, because it is async-signal-safe and posting a message is not; the
// FdWatch at the other end does the real work in normal context. If the pipe is full the byte is
// dropped, and those already queued still wake the reader.
void on_signal(int) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
}

void install_session_end_signals() {
    // Without the pipe no handler is installed, so both signals keep their previous disposition.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Lives as long as the program.
    new FdWatch(g_signal_pipe[0], FdReady::readable, [] {
        char buf[16];
        // Drains the pipe, so signals arriving close together become one posted message. The pipe
        // is non-blocking: the read that finds it empty returns -1 and ends the loop.
        while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
        }
        if (is_window(app().console)) post_message(app().console, WM_ENDSESSION, 1, 0);
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// ---- steps ----

void form_file_names() {
    std::error_code ec;
    AppState& a = app();
    a.data_dir = std::filesystem::current_path(ec).string();
    a.config_file = a.data_dir + "/inet.ini";
    a.help_file = a.data_dir + "/tvsuite.hlp";
    a.startlog_file = a.data_dir + "/inetstrt.log";
}

}  // namespace

void check_console_log_size() {
    const std::string log = app().data_dir + "/console.log";
    struct stat st {};
    // A log of exactly 99999 bytes passes without a question; 100000 is the first size that asks.
    // A missing log is passed over silently.
    if (::stat(log.c_str(), &st) != 0 || st.st_size <= kLargeLogBytes) return;
    if (::access(log.c_str(), R_OK) != 0) return;
    if (!show_message(app().console, 2, 200)) return;
    // The log is deleted only after the copy reported success, so a failed copy leaves it in
    // place.
    if (copy_file(log, app().data_dir + "/conslog.old")) delete_file(log);
}

namespace {

void ask_for_default_printer() {
    if (read_setting("localio", "printer-warning", "1").starts_with('0')) return;
    const std::string printer = read_setting("localio", "printer", "", 132);
    // An entry without a comma counts as no printer at all, just like an empty one.
    if (printer.empty() || printer.find(',') == std::string::npos) {
        if (show_message(app().console, 2, 201)) select_printer(app().console);
    }
    // Written whatever the answer was, and also when a printer was already set, so later starts
    // return at the first line.
    write_setting("localio", "printer-warning", "0");
}

void fill_auto_start_from_configuration() {
    AppState& a = app();
    a.auto_start.fill("");
    for (std::size_t i = 0; i < kAutoStartEntries; ++i) a.auto_start[i] = settings().console.auto_start[i];
}

void run_auto_start_list() {
    for (const std::string& entry : app().auto_start) {
        // The first empty entry ends the list: "ftp", "", "mail" opens ftp only.
        if (entry.empty()) break;
        const std::string name = ascii_lower(entry);
        if (name == "ftp") {
            if (const auto& open = service_hooks(ServiceKind::Ftp).open) open(true);
        } else if (name == "mail") {
            if (const auto& open = service_hooks(ServiceKind::Mail).open) open(true);
        } else if (name == "news") {
            if (const auto& open = service_hooks(ServiceKind::News).open) open(true);
        } else if (name == "lpr") {
            post_message(app().console, WM_COMMAND, 1016, 0);
        } else {
            // An unrecognised name is no error; it merely delays the entries after it.
            wait_quarter_seconds(4);
        }
    }
}

void log_start_up_lines() {
    std::error_code ec;
    // run_program removes this file before it loads the configuration, so finding it here means it
    // was written during this start.
    if (std::filesystem::exists(app().startlog_file, ec))
        console_log("INETSTRT.LOG: Non-fatal error(s) occurred while processing configuration files");
    if (!comm_local_host_name().empty()) console_logf("Local host '%s' started", comm_local_host_name().c_str());
    console_logf("INI file is '%s'", app().config_file.c_str());
    console_logf("Using data files from '%s'", app().data_dir.c_str());
}

void show_socktbl_warning(const char* text, const char* caption) {
    message_box(0, text, caption, MB_OK | MB_ICONEXCLAMATION);
}

int message_loop() {
    Msg m;
    while (get_message(m)) {
        bool taken = false;
        // The list holds functions, not handles, so each message sees the dialogs open at that
        // moment. The first dialog to take a message ends the search, and route_message gets only
        // what none of them took.
        for (const auto& dialog : modeless_dialogs()) {
            const Hwnd d = dialog();
            if (is_window(d) && is_dialog_message(d, m)) {
                taken = true;
                break;
            }
        }
        if (!taken) route_message(m);
    }
    return static_cast<int>(m.wparam);
}

}  // namespace

void fill_auto_start_from_command_line(const std::string& command_line) {
    AppState& a = app();
    // A configured list wins over the command line, so the configuration must be copied in first.
    // Example: "ftp, mail" is 9 characters long; the first comma at 3 gives "ftp", the next search
    // runs to 9 and gives "mail", and start becomes 10, which ends the loop.
    if (!a.auto_start[0].empty() || command_line.empty()) return;
    std::size_t slot = 0, start = 0;
    while (slot < kAutoStartSlots && start <= command_line.size()) {
        std::size_t comma = command_line.find(',', start);
        if (comma == std::string::npos) comma = command_line.size();
        std::string name(trim_blanks(std::string_view(command_line).substr(start, comma - start)));
        if (name.size() > kAutoStartNameChars) name.resize(kAutoStartNameChars);
        // The text after the last comma counts only when it is not empty.
        if (comma == command_line.size() && name.empty()) break;
        a.auto_start[slot++] = name;
        start = comma + 1;
    }
}

void run_exit_sequence() {
    AppState& a = app();
    if (a.exit_sequence_done) return;
    // Set before the work starts, so a call arriving during the teardown returns at once.
    a.exit_sequence_done = true;
    switch_servers(false, false, false);
    comm_shutdown();
    end_printing();
    stop_local_channel();
    destroy_toolbar_classes();
}

int run_program(const std::string& command_line) {
    install_widget_platform();
    // Checked before the start-up log is removed and the configuration read, so a second copy
    // leaves without touching either.
    if (another_instance_running()) {
        show_message(0, 0, 0, "Only One Instance Allowed!");
        return 0;
    }
    AppState& a = app();
    a.caption = load_string(100);
    a.auto_start.fill("");
    a.new_mail = false;
    SSETWARNINGPROC(show_socktbl_warning);

    form_file_names();
    std::error_code ec;
    std::filesystem::remove(a.startlog_file, ec);
    load_configuration(a.config_file, a.data_dir);
    set_console_log_file(a.data_dir + "/console.log");
    set_console_logging(settings().console.logging);

    if (!create_console_window()) {
        show_error(0, false, 300);
        return 0;
    }
    start_local_channel(a.console);  // without it the program still runs, and has said so
    install_session_end_signals();
    show_window(a.console, SW_SHOWNORMAL);
    check_console_log_size();
    post_message(a.console, WM_CONSOLE_CHECK_NEWS, 0, 0);
    post_message(a.console, WM_CONSOLE_PROBE_PROGRAMS, 0, 0);

    start_sound_server();
    comm_set_async(settings().console.dispatch_async);
    comm_tls_set_data_dir(a.data_dir);
    if (!comm_startup()) {
        stop_local_channel();
        // Marks the exit sequence as done, because communications never came up and must not be
        // shut down. Any later call, for instance while the window is being destroyed, then does
        // nothing, which is why the local channel is stopped by hand above.
        a.exit_sequence_done = true;
        destroy_window(a.console);
        return 0;
    }
    log_start_up_lines();
    ask_for_default_printer();
    if (!settings().console.dispatch_async) set_timer(a.console, kPollTimer, 60);

    fill_auto_start_from_configuration();
    fill_auto_start_from_command_line(command_line);
    run_auto_start_list();

    post_message(a.console, WM_CONSOLE_START_SERVERS, 0, 0);
    if (!is_minimized(a.console)) post_message(a.console, WM_SYSCOMMAND, SC_RESTORE, 0);

    const int code = message_loop();
    run_exit_sequence();
    return code;
}
