// The FTP console window as the session sees it: opening it, the events that drive the
// session (connection, replies, time-outs, take files, the automatic login, dropped files,
// keys during a wait) and the close protocol.
#include "comm/comm.h"
#include "platform/ascii.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_tls.h"
#include "ftp/ftp_view_hooks.h"
#include "platform/profile.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "shell/file_helpers.h"
#include "shell/message_loop.h"
#include "socktbl/socktbl.h"

#include <algorithm>
#include <cctype>

LResult ftp_data_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);

namespace {

// Used twice in on_close: as the time a running wait gets to wind down, and as the limit for the
// reply to QUIT.
constexpr unsigned kCloseGraceMs = 10000;
constexpr char kCtrlC = 3;
constexpr unsigned kVkCancel = 3;  // Ctrl-Break
constexpr int kMenuOpen = 3011;
constexpr int kMenuClose = 3012;
constexpr int kMenuStatus = 3032;
constexpr int kRemoteItems[] = {3041, 3042, 3043, 3044, 3045, 3046, 3061, 3062};

FtpViewHooks g_hooks;
// These options outlive a window: they are loaded from the settings on first use or replaced by
// ftp_set_options, and reset_session copies the flags into each new session.
FtpOptions g_options;
bool g_options_known = false;

FtpSession& session() { return ftp_session(); }

void check(int item, bool on) {
    if (g_hooks.check_item) g_hooks.check_item(item, on);
}

void enable(int item, bool on) {
    if (g_hooks.enable_item) g_hooks.enable_item(item, on);
}

FtpOptions options_from_settings() {
    const FtpSettings& f = settings().ftp;
    FtpOptions o;
    // A negative coordinate becomes 0, each one on its own: -1,40 gives 0,40.
    o.x = f.winpos.first < 0 ? 0 : f.winpos.first;
    o.y = f.winpos.second < 0 ? 0 : f.winpos.second;
    o.binary = f.binary;
    o.hash = f.hash;
    o.verbose = f.verbose;
    o.prompting = f.prompt;
    o.bell = f.bell;
    return o;
}

const FtpOptions& options() {
    if (!g_options_known) {
        g_options = options_from_settings();
        g_options_known = true;
    }
    return g_options;
}

// Assigning a fresh FtpSession wipes everything the previous window left, so the handles and
// options have to be stored after it. The host and passive mode come straight from the settings,
// not from the remembered options.
void reset_session(Hwnd window, Hwnd data_window) {
    FtpSession& s = session();
    s = FtpSession{};
    s.window = window;
    s.data_window = data_window;
    const FtpOptions& o = options();
    s.binary = o.binary;
    s.hash = o.hash;
    s.verbose = o.verbose;
    s.prompting = o.prompting;
    s.bell = o.bell;
    s.host = settings().ftp.host;
    s.passive = settings().ftp.passive;
}

// A name as one word of a command line.
std::string quoted_if_needed(const std::string& name) {
    return name.find_first_of(" \t") == std::string::npos ? name : "\"" + name + "\"";
}

// ---- closing the take and log files, the slots ----

void close_take_file() {
    // May be called with the file already closed: on_take_step closes it before it runs the last
    // line, and a failing line closes it again through run_take_line.
    FtpSession& s = session();
    if (s.take_file) std::fclose(s.take_file);
    s.take_file = nullptr;
    s.take_active = false;
    s.take_line.clear();
}

void close_log_file() {
    FtpSession& s = session();
    if (s.log_file) std::fclose(s.log_file);
    s.log_file = nullptr;
    s.logging = false;
}

void close_control() {
    FtpSession& s = session();
    if (s.control >= 0) {
        // Set before the close, so that on_closed does not report this disconnect as a lost
        // connection.
        s.close_expected = true;
        comm_close(s.control);
        s.control = -1;
    }
}

void release_everything() {
    FtpSession& s = session();
    ftp_close_data();
    ftp_close_local_file();
    close_control();
    close_take_file();
    close_log_file();
    s.capture.clear();
    s.capture.shrink_to_fit();
    s.connected = false;
}

// ---- session events ----

void show_disconnected() {
    set_window_text(session().window, "FTP");
    ftp_set_connected_items(false);
}

// The control connection is given up before the login; a take file that was waiting for
// it cannot go on.
void give_up_connection() {
    FtpSession& s = session();
    close_control();
    s.reply_wait = FTP_WAIT_NONE;
    close_take_file();
    ftp_show_command_prompt();
    s.no_prompt = false;
}

// A session that TLS could not protect as [ftp] tls asks ends before the login.
void drop_unprotected_session() {
    session().connected = false;
    show_disconnected();
    give_up_connection();
}

// Takes a new connection through the implicit handshake, the greeting and the explicit TLS
// exchange, and then posts the next step instead of running it here. Each failure on the way ends
// in a disconnect.
void on_connected(Hwnd hwnd, int slot) {
    FtpSession& s = session();
    // A message for a slot that is no longer the control connection is stale and is ignored.
    if (slot != s.control) return;
    kill_timer(hwnd, FTP_CONNECT_TIMER);
    s.connected = true;
    s.close_expected = false;
    // A close was asked for while the connection was being made. No session is started; WM_CLOSE
    // is posted again, now with no wait or transfer in its way.
    if (s.close_pending) {
        s.transfer_state = FTP_XFER_NONE;
        s.reply_wait = FTP_WAIT_NONE;
        post_message(hwnd, WM_CLOSE, 0, 0);
        return;
    }
    // Set before anything is read, so that on_readable leaves the incoming bytes to
    // ftp_wait_reply.
    s.reply_wait = FTP_WAIT_GREETING;
    // Half a reply or unread input from the previous connection would otherwise be taken for the
    // start of this greeting.
    ftp_reply_reset(s.reply);
    s.control_in.clear();
    s.control_in_pos = 0;
    // A new server: it is asked for passive mode afresh.
    s.epsv_refused = false;
    s.pasv_refused = false;
    s.passive_refusal_said = false;
    s.final_deferred = false;
    s.type_pending = true;
    change_directory(settings().ftp.logindir);
    set_window_text(hwnd, "FTP - " + s.host);
    ftp_set_connected_items(true);
    if (!ftp_tls_after_connect()) {
        drop_unprotected_session();
        return;
    }
    const int greeting = ftp_wait_reply();
    if (s.close_pending) {
        // The window was closed while the greeting was awaited.
        post_message(hwnd, WM_CLOSE, 0, 0);
    } else if (greeting == 1) {
        if (!ftp_tls_after_greeting()) {
            drop_unprotected_session();
            return;
        }
        set_window_text(hwnd, "FTP - " + s.host + ftp_tls_title_mark());
        // The slot is checked again because the TLS exchange may have ended with the connection
        // closed.
        if (comm_async_mode() && s.control >= 0) comm_async_select(s.control, hwnd, FD_READ | FD_CLOSE);
        // When a take file is running, its next line follows the greeting, and the automatic login
        // is left out.
        post_message(hwnd, s.take_active ? WM_FTP_TAKE_STEP : WM_FTP_LOGIN, 0, 0);
    } else if (s.control >= 0) {
        // No usable greeting came. The posted message lets on_closed do the cleanup and report the
        // loss.
        post_message(hwnd, WM_COMM_CLOSED, static_cast<WParam>(s.control), 0);
    }
}

void on_connect_failed(Hwnd hwnd) {
    FtpSession& s = session();
    kill_timer(hwnd, FTP_CONNECT_TIMER);
    // The timer, a failure message and a socket event all lead here; whichever comes after the
    // slot was given up says nothing.
    if (s.control < 0) return;
    ftp_new_line_if_needed();
    ftp_println("Unable to connect to " + s.host);
    give_up_connection();
}

void on_readable(Hwnd hwnd, int slot) {
    FtpSession& s = session();
    // While a reply is awaited, the waiting code reads the connection itself; draining here would
    // take the reply away from it.
    if (slot != s.control || s.control < 0 || s.reply_wait != FTP_WAIT_NONE) return;
    if (!ftp_drain()) post_message(hwnd, WM_COMM_CLOSED, static_cast<WParam>(s.control), 0);
}

void on_closed(int slot) {
    FtpSession& s = session();
    if (s.control < 0 || slot != s.control) return;
    // Input that arrived ahead of the close has to be read while the slot still exists.
    ftp_drain();
    comm_close(s.control);
    s.control = -1;
    // The old value of connected is needed here, so it is cleared only below. A close that this
    // side started is not reported.
    if (s.connected && !s.close_expected) {
        ftp_new_line_if_needed();
        ftp_println("Connection lost.");
        ftp_show_command_prompt();
        show_disconnected();
    }
    s.connected = false;
    s.reply_wait = FTP_WAIT_NONE;
    s.transfer_state = FTP_XFER_NONE;
}

void on_socket_notify(Hwnd hwnd, WParam descriptor, LParam lparam) {
    FtpSession& s = session();
    // This message carries a socket descriptor, whereas the WM_COMM messages carry a slot number,
    // so the slot's descriptor is looked up for the comparison.
    if (s.control < 0 || static_cast<int>(descriptor) != SGETSOCKETSD(s.control)) return;
    switch (comm_translate_notify(s.control, lparam)) {
    case WM_COMM_CLOSED: on_closed(s.control); break;
    case WM_COMM_READABLE: on_readable(hwnd, s.control); break;
    case WM_COMM_FAILED: on_connect_failed(hwnd); break;
    default: break;
    }
}

// ---- take files and the automatic login ----

bool printable(int c) { return c >= ' ' && c < 0x7F; }

// Compares the name in the command table, not the typed word, so any spelling that the lookup
// accepts for open or ftp is recognized.
bool is_open_command(const std::string& line) {
    std::string rest = line, word;
    if (!ftp_next_word(rest, word)) return false;
    const int number = ftp_lookup_command(ascii_lower(word));
    return number > 0 && (std::string(ftp_command_entry(number).name) == "open" ||
                          std::string(ftp_command_entry(number).name) == "ftp");
}

void run_take_line(Hwnd hwnd, const std::string& line, bool at_end) {
    FtpSession& s = session();
    const int result = ftp_execute(line);
    // The command may have closed the window or ended the take file, in which case nothing more
    // may be posted.
    if (!is_window(hwnd) || !s.take_active) return;
    // A command that returns 0 ends the whole take file; the lines after it are not run.
    if (result == 0) {
        close_take_file();
        return;
    }
    // After an open, the greeting posts the next step.
    if (!at_end && !is_open_command(line)) post_message(hwnd, WM_FTP_TAKE_STEP, 0, 0);
}

// Runs one line for each WM_FTP_TAKE_STEP, so other messages are handled between the lines. The
// position in the file and the partly read line are kept in the session.
void on_take_step(Hwnd hwnd) {
    FtpSession& s = session();
    if (!s.take_active || !s.take_file) return;
    int c;
    while ((c = std::fgetc(s.take_file)) != EOF) {
        if (c == '\n') {
            // Empty lines are skipped within the same step.
            if (s.take_line.empty()) continue;
            const std::string line = std::move(s.take_line);
            // A moved-from string has unspecified contents, so it is cleared before the next line
            // is collected.
            s.take_line.clear();
            run_take_line(hwnd, line, false);
            return;
        }
        // Control characters and bytes from 0x7F up are dropped, so "get a" followed by CR LF runs
        // as "get a". Characters beyond the length limit are dropped too, up to the next line
        // feed.
        if (printable(c) && s.take_line.size() < static_cast<std::size_t>(kFtpCommandLineMax)) s.take_line.push_back(static_cast<char>(c));
    }
    // A last line without its line feed still counts.
    const std::string line = std::move(s.take_line);
    close_take_file();
    if (!line.empty()) {
        s.take_active = true;  // the line runs as part of the file
        // The true argument keeps run_take_line from posting another step for a file that is
        // already closed.
        run_take_line(hwnd, line, true);
        s.take_active = false;
    }
}

void on_login(Hwnd) {
    FtpSession& s = session();
    std::string line = "user";
    if (!s.login_user.empty()) {
        line += " " + s.login_user;
        // The password is added only behind a user name; alone it would be read as the name.
        if (!s.login_password.empty()) line += " " + s.login_password;
    }
    s.no_prompt = true;
    if (ftp_execute(line) == 1 && !s.quit_requested) ftp_show_command_prompt();
    s.no_prompt = false;
}

// The paths come as one string separated by line feeds, and each becomes a send command of its
// own. "/a/x", a line feed and "/b/y z" run send /a/x and then send "/b/y z". A drop is ignored
// while a command, a wait or a prompt is active.
void on_drop(const char* paths) {
    FtpSession& s = session();
    if (!paths || !s.connected || ftp_is_waiting() || ftp_executing() || s.prompt_active) return;
    std::string all = paths;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string path = all.substr(start, end - start);
        if (!path.empty()) ftp_execute("send " + quoted_if_needed(path));
        start = end + 1;
    }
    ftp_show_command_prompt();
}

// ---- keys ----

void interrupt_wait() {
    FtpSession& s = session();
    // A second interrupt while the data connection is drained after ABOR closes it.
    if (s.draining) {
        s.stop_draining = true;
        return;
    }
    // Three cases remain. With data flowing, abort is raised to 1 and the next transfer step
    // carries it out; max leaves an abort already at 2 alone. A transfer that is prepared but has
    // no data yet is simply dropped. Otherwise only a reply is awaited, and that wait ends with
    // code -1.
    if (ftp_transfer_prepared()) {
        if (s.data_flowing) s.abort = std::max(s.abort, 1);
        else s.transfer_state = FTP_XFER_NONE;
    } else {
        s.reply_wait = FTP_WAIT_NONE;
        s.reply_code = -1;
    }
}

void on_char(unsigned char ch) {
    if (ch == static_cast<unsigned char>(kCtrlC) && ftp_is_waiting()) {
        interrupt_wait();
        return;
    }
    ftp_console_char(ch);
}

// The window takes raw key-downs: their characters come with them.
void on_key_down(Hwnd hwnd, WParam vk) {
    FtpSession& s = session();
    // Any key gives up a connection that is still being made. It goes through the same
    // WM_COMM_FAILED path as a real failure, with the slot in wparam.
    if (s.control >= 0 && !s.connected) {
        kill_timer(hwnd, FTP_CONNECT_TIMER);
        post_message(hwnd, WM_COMM_FAILED, static_cast<WParam>(s.control), 0);
        return;
    }
    if (vk == kVkCancel && ftp_is_waiting()) {
        interrupt_wait();
        return;
    }
    const std::string keys = current_key_text();
    for (char c : keys) {
        // A character may run a command that closes the window; the remaining ones are then
        // dropped.
        if (!is_window(hwnd)) return;
        on_char(static_cast<unsigned char>(c));
    }
}

void post_ctrl_c(Hwnd hwnd) { post_key_message(hwnd, WM_KEYDOWN, 'C', 1, std::string(1, kCtrlC)); }

// ---- closing ----

void remember_position() {
    int x = 0, y = 0;
    if (!g_hooks.window_position || !g_hooks.window_position(x, y)) return;
    char text[32];
    std::snprintf(text, sizeof text, "%d,%d", x, y);
    write_setting("ftp", "winpos", text);
    settings().ftp.winpos = WindowPair{x, y};
    // Called for its effect: the options are loaded before x and y are set, since a later first
    // load would overwrite both.
    options();
    g_options.x = x;
    g_options.y = y;
}

// One close can take several WM_CLOSE messages. An open prompt is first ended with Ctrl-C, and a
// running wait gets a grace period; only when neither stands in the way is the connection closed
// and the window destroyed.
void on_close(Hwnd hwnd) {
    FtpSession& s = session();
    if (s.prompt_active) {
        s.close_pending = true;
        post_ctrl_c(hwnd);
        return;
    }
    if (ftp_is_waiting()) {
        if (!s.close_deadline_set) {
            s.close_pending = true;
            if (ftp_transfer_prepared() && s.abort == 0) s.abort = 1;
            s.close_deadline = get_tick_count() + kCloseGraceMs;
            s.close_deadline_set = true;
            return;
        }
        // Later requests are ignored until the deadline and then go through even if the wait is
        // still on. A first request at tick 5000 sets 15000: one at 9000 does nothing, one at
        // 16000 closes.
        if (!tick_reached(s.close_deadline)) return;
    }
    if (s.control >= 0) {
        ftp_close_data();
        ftp_close_local_file();
        // Set ahead of QUIT, because the server hangs up after it and that must not show as a lost
        // connection.
        s.close_expected = true;
        if (s.connected) {
            s.reply_wait = FTP_WAIT_NONE;
            s.transfer_state = FTP_XFER_NONE;
            if (ftp_command("QUIT") == 1) ftp_wait_reply_until(get_tick_count() + kCloseGraceMs);
        }
        wait_quarter_seconds(1);
        close_control();
    }
    s.connected = false;
    // Messages may be handled during the waits above, so the window can already be gone.
    if (!is_window(hwnd)) return;
    // The position of a minimized window is not worth keeping, so the last one stays in the
    // settings.
    if (!is_minimized(hwnd)) remember_position();
    destroy_window(hwnd);
}

// The quick way out when the desktop session ends: a running transfer is asked to abort, but no
// QUIT is sent.
void on_end_session(Hwnd hwnd) {
    FtpSession& s = session();
    if (s.prompt_active) post_ctrl_c(hwnd);
    if (s.reply_wait != FTP_WAIT_NONE) {
        if (s.abort == 0) s.abort = 1;
        // Up to ten rounds of four quarter-seconds, about 10 seconds in all, and fewer once the
        // transfer has ended.
        for (int i = 0; i < 10 && ftp_transfer_prepared(); ++i) wait_quarter_seconds(4);
    }
    s.reply_wait = FTP_WAIT_NONE;
    s.transfer_state = FTP_XFER_NONE;
    if (is_window(hwnd)) destroy_window(hwnd);
}

void on_destroy(Hwnd hwnd) {
    FtpSession& s = session();
    // When the data window cannot be created, ftp_open_window destroys a window that was never
    // stored in the session; there is nothing to release for it.
    if (hwnd != s.window) return;
    release_everything();
    s.reply_wait = FTP_WAIT_NONE;
    s.transfer_state = FTP_XFER_NONE;
    s.window = 0;
    s.data_window = 0;
}

LResult ftp_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_CREATE: ftp_console_reset(); return 0;
    case WM_COMM_CONNECTED: on_connected(hwnd, static_cast<int>(wparam)); return 0;
    case WM_COMM_READABLE: on_readable(hwnd, static_cast<int>(wparam)); return 0;
    case WM_COMM_FAILED:
        // on_connect_failed takes no slot, so a late failure of an earlier connection has to be
        // sorted out here.
        if (static_cast<int>(wparam) == session().control) on_connect_failed(hwnd);
        return 0;
    case WM_COMM_CLOSED: on_closed(static_cast<int>(wparam)); return 0;
    case WM_SOCKET_NOTIFY: on_socket_notify(hwnd, wparam, lparam); return 0;
    case WM_TIMER:
        if (wparam == FTP_CONNECT_TIMER) on_connect_failed(hwnd);
        return 0;
    case WM_FTP_TAKE_STEP: on_take_step(hwnd); return 0;
    case WM_FTP_LOGIN: on_login(hwnd); return 0;
    case WM_KEYDOWN: on_key_down(hwnd, wparam); return 0;
    case WM_CHAR: return 0;  // see on_key_down
    case WM_DROPFILES: on_drop(reinterpret_cast<const char*>(lparam)); return 0;
    case WM_VSCROLL:
        // The two 16-bit halves of wparam are passed apart: 0x00050004 gives 4 and 5.
        ftp_console_scroll(static_cast<int>(wparam & 0xFFFF), static_cast<int>((wparam >> 16) & 0xFFFF));
        return 0;
    case WM_COMMAND:
        if (g_hooks.menu_command) g_hooks.menu_command(hwnd, static_cast<int>(wparam & 0xFFFF));
        return 0;
    case WM_SYSCOMMAND:
        if (wparam == SC_MINIMIZE) show_window(hwnd, SW_MINIMIZE);
        else if (wparam == SC_RESTORE) show_window(hwnd, SW_RESTORE);
        else if (wparam == SC_CLOSE) post_message(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_CLOSE: on_close(hwnd); return 0;
    // Agrees to the end of the session; the work is done when WM_ENDSESSION follows.
    case WM_QUERYENDSESSION: return 1;
    case WM_ENDSESSION: on_end_session(hwnd); return 0;
    case WM_DESTROY: on_destroy(hwnd); return 0;
    default: return 0;
    }
}

}  // namespace

FtpViewHooks& ftp_view_hooks() { return g_hooks; }

// Stores the options for later windows and applies the flags to an open session at once. The
// position is only remembered; an open window does not move.
void ftp_set_options(const FtpOptions& o) {
    g_options = o;
    g_options_known = true;
    if (!ftp_is_open()) return;
    FtpSession& s = session();
    s.binary = o.binary;
    s.hash = o.hash;
    s.verbose = o.verbose;
    s.prompting = o.prompting;
    s.bell = o.bell;
    ftp_update_option_marks();
}

// The flags of an open session win over the stored ones, while the position comes from the stored
// options. The result is a copy, so g_options keeps its values.
FtpOptions ftp_get_options() {
    FtpOptions o = options();
    if (ftp_is_open()) {
        const FtpSession& s = session();
        o.binary = s.binary;
        o.hash = s.hash;
        o.verbose = s.verbose;
        o.prompting = s.prompting;
        o.bell = s.bell;
    }
    return o;
}

void ftp_update_option_marks() {
    const FtpSession& s = session();
    // ASCII and binary are a pair, of which exactly one is marked.
    check(3021, !s.binary);
    check(3022, s.binary);
    check(3023, s.bell);
    check(3024, s.glob);
    check(3025, s.hash);
    check(3026, s.prompting);
    check(3027, s.verbose);
}

void ftp_set_connected_items(bool connected) {
    enable(kMenuOpen, !connected);
    enable(kMenuClose, connected);
    // This item is only ever switched on here, so it stays usable after a disconnect.
    if (connected) enable(kMenuStatus, true);
    for (int item : kRemoteItems) enable(item, connected);
}

void ftp_show_command_prompt() { ftp_prompt("ftp> "); }

// Opens the window or reuses the open one, then starts the take file or, without one, the
// automatic login. Returns 0 when either window cannot be created.
Hwnd ftp_open_window(bool minimized, const std::string& take_file) {
    if (!ftp_is_open()) {
        const Hwnd window = create_window("inet_ftp", "FTP", 0, 0, ftp_window_proc);
        if (!window) return 0;
        const Hwnd data_window = create_window("ftpdatawnd", "", window, 0, ftp_data_window_proc);
        if (!data_window) {
            destroy_window(window);
            return 0;
        }
        // The session is filled in before the view is made, so create_view finds the handles and
        // options in place.
        reset_session(window, data_window);
        if (g_hooks.create_view) g_hooks.create_view(window, minimized);
        else show_window(window, minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
        ftp_update_option_marks();
        ftp_set_connected_items(false);
        ftp_show_command_prompt();
    }
    FtpSession& s = session();
    change_directory(settings().ftp.logindir);
    // Cleared for a reused window too, so that on_login does not send an earlier user name and
    // password.
    s.login_user.clear();
    s.login_password.clear();
    if (!take_file.empty()) {
        if (settings().console.debug) console_log(take_file);
        ftp_execute("take " + quoted_if_needed(take_file));
    } else if (settings().ftp.autologin) {
        // Posted, not run directly, so the open command starts only after this function has
        // returned.
        post_message(s.window, WM_COMMAND, static_cast<WParam>(kMenuOpen), 0);
    }
    return s.window;
}
