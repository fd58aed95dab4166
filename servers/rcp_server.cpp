// RCP/RSH server: switching on and off, the rsh connection set-up and the rcp command.
//
// The set-up is the BSD remote-shell one: the error-channel port, the client-side user,
// the user asked for here and the command, each ended by NUL. The user names are claims:
// the server believes them only from a reserved client port and only as far as the
// trusted-hosts file vouches for them. One client at a time (the listening slot becomes
// the connection); the server listens again as soon as it has gone.
#include "servers/rcp_server_internal.h"

#include "comm/comm.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "servers/servers.h"
#include "servers/trusted_hosts.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace rcpd {

unsigned g_idle_limit_ms = 60000;

namespace {

constexpr unsigned kRetryListenTimer = 1;
constexpr unsigned kRefusedTimer = 2;
constexpr unsigned kIdleTimer = 3;
constexpr unsigned kRetryListenMs = 5000;
constexpr unsigned kRefusedGraceMs = 5000;
constexpr int kLowestReservedPort = 512;
constexpr int kHighestReservedPort = 1023;
constexpr std::size_t kUserMax = 63;
constexpr long kNotifyMask = FD_READ | FD_OOB | FD_CLOSE | FD_WRITE;

std::string client_text() {
    const Session& s = session();
    return format_text("%u.%u.%u.%u", s.client[0], s.client[1], s.client[2], s.client[3]);
}

bool has_wildcard(const std::string& path) { return path.find_first_of("*?") != std::string::npos; }

// ---- listening ----

bool start_listening() {
    Session& s = session();
    comm_add_server_port(settings().servers.rcp_port);
    s.slot = comm_listen(settings().servers.rcp_port, s.window);
    if (s.slot < 0) return false;
    s.state = State::Waiting;
    return true;
}

void listen_again() {
    static bool retrying = false;
    Session& s = session();
    kill_timer(s.window, kRetryListenTimer);
    if (!s.on || s.slot >= 0) return;
    if (start_listening()) {
        retrying = false;
        return;
    }
    // The port may still be held (another program, or TIME_WAIT); try again later.
    if (!retrying) console_log("Unable to start RCP server");
    retrying = true;
    set_timer(s.window, kRetryListenTimer, kRetryListenMs);
}

void close_connection() {
    Session& s = session();
    ++s.connection_id;
    kill_timer(s.window, kRefusedTimer);
    kill_timer(s.window, kIdleTimer);
    kill_timer(s.window, kRetryListenTimer);
    if (s.file >= 0) ::close(s.file);
    s.file = -1;
    if (s.slot >= 0) comm_close(s.slot);
    s.slot = -1;
    s.reader.reset();
    s.out.clear();
    s.held.clear();
    s.hosts_looked_up = false;
    s.hosts_pending = false;
    s.sources.clear();
    s.has_client = false;
}

// ---- the set-up ----

void accept_client() {
    Session& s = session();
    int ends[8] = {};
    if (!comm_get_endpoints(s.slot, ends)) {
        end_connection();
        return;
    }
    for (int i = 0; i < 4; ++i) s.client[i] = static_cast<std::uint8_t>(ends[i]);
    s.has_client = true;
    const int port = ends[4] * 256 + ends[5];
    restart_idle_timer();
    // SECURITY: the remote-shell protocol trusts user names only from a reserved port,
    // which only a privileged program on the client can bind.
    if (port < kLowestReservedPort || port > kHighestReservedPort) {
        fail(kDenied);
        return;
    }
    s.state = State::Start;
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

void read_string_event(unsigned message) {
    Session& s = session();
    if (message == WM_COMM_CLOSED && !s.reader.has_pending()) {
        end_connection();
        return;
    }
    const int got = s.reader.read_string(s.slot);
    if (got < 0) {
        end_connection();
        return;
    }
    if (got == 0) return;
    s.state = s.next_state;
    restart_idle_timer();
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

bool is_zero_port(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

std::string cut_user(const std::string& text) { return text.substr(0, kUserMax); }

// ---- the rcp command ----

// "-d -t dir", or "-t dir" naming a directory: files arrive into the directory.
void receive_into_directory(const std::string& target, const char* write_denied_line) {
    Session& s = session();
    std::string checked = target.empty() || target == "." ? std::string() : path_from(s.cwd, target);
    const std::optional<std::string> dir =
        check_directory_argument(checked) == 0 ? real_directory(checked.empty() ? s.cwd : checked) : std::nullopt;
    if (!dir) {
        fail(kNoDir);
        return;
    }
    PermissionSet p = 0;
    // SECURITY: the access list decides, for the trusted client-side user, on the
    // resolved directory.
    if (!acl_check(*dir, s.first_user, p)) {
        console_logf("RCP: access to '%s' denied", target.c_str());
        fail(kDenied);
        return;
    }
    if (!(p & PERM_WRITE)) {
        console_logf(write_denied_line, s.first_user.c_str());
        fail(kDenied);
        return;
    }
    s.permissions = p;
    s.target = join_path(*dir, "");
    s.target_is_directory = true;
    if (send_ack()) read_string_then('\n', State::SinkHeader);
}

void receive_to(const std::string& target) {
    Session& s = session();
    if (debug_on()) console_log(target);
    std::string as_directory = target.empty() || target == "." ? std::string() : path_from(s.cwd, target);
    if (!has_wildcard(target) && check_directory_argument(as_directory) == 0) {
        if (debug_on()) console_log("Target is a directory");
        receive_into_directory(target, "RCP: user '%s' does not have write permission");
        return;
    }
    if (debug_on()) console_log("Target is a filespec");
    const std::string absolute = path_from(s.cwd, target);
    const std::string dir_part = directory_part(absolute);
    const std::string dir = real_directory(dir_part).value_or(dir_part);
    PermissionSet p = 0;
    if (!acl_check(dir, s.first_user, p)) {
        console_logf("RCP: access to '%s' denied", dir_part.c_str());
        fail(kDenied);
        return;
    }
    if (!(p & PERM_WRITE)) {
        console_logf("RCP: user '%s' does not have write permission", s.first_user.c_str());
        fail(kDenied);
        return;
    }
    s.permissions = p;
    s.target = join_path(dir, name_part(absolute));
    s.target_is_directory = false;
    if (send_ack()) read_string_then('\n', State::SinkHeader);
}

std::vector<std::string> matching_names(const std::string& pattern) {
    std::vector<std::string> names;
    for (std::optional<std::string> n = find_first_name(pattern); n; n = find_next_name()) names.push_back(*n);
    return names;
}

void send_from(const std::string& source) {
    Session& s = session();
    const std::string absolute = path_from(s.cwd, source);
    const std::optional<std::string> as_directory = has_wildcard(source) ? std::nullopt : real_directory(absolute);
    const std::string dir_part = as_directory ? *as_directory : directory_part(absolute);
    const std::string dir = real_directory(dir_part).value_or(dir_part);
    PermissionSet p = 0;
    if (!acl_check(dir, s.first_user, p)) {
        console_logf("RCP Access Control: request for '%s' refused", source.c_str());
        fail(kDenied);
        return;
    }
    if (!(p & PERM_READ)) {
        console_logf("RCP: user '%s' does not have read permission on '%s'", s.first_user.c_str(), source.c_str());
        fail(kDenied);
        return;
    }
    s.source_dir = dir;
    s.sources = matching_names(as_directory ? join_path(dir, "*") : join_path(dir, name_part(absolute)));
    s.source_next = 0;
    if (s.sources.empty()) {
        console_logf("RCP: unable to resolve filespec '%s'", source.c_str());
        fail(kNotFound);
        return;
    }
    read_string_then('\0', State::SourceFile);
}

void run_command(const std::string& command) {
    Session& s = session();
    if (!s.hosts_pending && !s.hosts_looked_up)
        console_logf("RCP: request from %s, user '%s' as '%s'", client_text().c_str(), s.first_user.c_str(),
                     s.second_user.c_str());
    // The names of the hosts file are looked up off the GUI thread, once per connection at
    // most (answers are kept a minute); the command runs again when they are in.
    if (s.hosts_pending) return;
    if (!s.hosts_looked_up) {
        const std::vector<std::string> names = trusted_names_to_look_up(s.first_user);
        s.hosts_looked_up = true;
        if (!names.empty()) {
            s.hosts_pending = true;
            const unsigned id = s.connection_id;
            look_up_trusted_names(names, [id] {
                Session& now = session();
                if (now.connection_id != id || now.slot < 0) return;
                now.hosts_pending = false;
                post_message(now.window, WM_COMM_READABLE, static_cast<WParam>(now.slot), 0);
            });
            return;
        }
    }
    // SECURITY: the claimed client-side user counts only when the trusted-hosts file lists
    // this host for that user (or for all its users).
    if (!host_trusted(s.client, s.first_user)) {
        console_logf("RCP: host %s is not trusted for user '%s'", client_text().c_str(), s.first_user.c_str());
        fail(kDenied);
        return;
    }
    // Only the copy commands run here; a remote shell command is refused outright.
    if (command.rfind("rcp ", 0) != 0) {
        fail(kDenied);
        return;
    }
    if (!send_ack()) return;
    const ServerSettings& cfg = settings().servers;
    s.cwd = real_directory(data_file_path(cfg.rcp_logindir))
                .value_or(real_directory(settings().data_dir.empty() ? "." : settings().data_dir).value_or("/"));
    const std::string options = command.substr(4);
    if (options.rfind("-d -t ", 0) == 0)
        receive_into_directory(options.substr(6), "RCP: user '%s' does not have 'write' permission");
    else if (options.rfind("-t ", 0) == 0)
        receive_to(options.substr(3));
    else if (options.rfind("-f ", 0) == 0)
        send_from(options.substr(3));
    else
        fail(kDenied);
}

// After an error reply the client's close is awaited; what it still sends is dropped (a
// share per event, so a flood cannot hold the program).
void refused_event() {
    Session& s = session();
    char drop[4096];
    int got = 0;
    for (int share = 0; share < 16 && (got = s.reader.read_raw(s.slot, drop, sizeof drop)) > 0; ++share) {
    }
    if (got < 0) end_connection();
}

void handle(unsigned message, int slot) {
    Session& s = session();
    if (!s.on || s.busy || slot != s.slot) return;
    BusyGuard guard(s.busy);
    if (!flush_output()) return;
    // A file being sent goes on only once what waits for the client has gone out.
    if (s.state == State::SourceData && !s.out.empty()) return;
    if (message == WM_COMM_URGENT) {
        // An out-of-band byte carries nothing for a copy; unread it would stall the poll.
        char drop;
        if (comm_read_urgent(s.slot, &drop, 1) < 0) {
            end_connection();
            return;
        }
        message = WM_COMM_READABLE;
    }
    switch (s.state) {
    case State::Waiting:
        if (message == WM_COMM_CONNECTED) accept_client();
        break;
    case State::Start:
        s.first_user.clear();
        s.second_user.clear();
        read_string_then('\0', State::GotPort);
        break;
    case State::ReadString: read_string_event(message); break;
    case State::GotPort:
        if (is_zero_port(s.reader.text()))
            read_string_then('\0', State::GotUser1);
        else
            end_connection();  // no secondary error channel is ever opened
        break;
    case State::GotUser1:
        s.first_user = cut_user(s.reader.text());
        read_string_then('\0', State::GotUser2);
        break;
    case State::GotUser2:
        s.second_user = cut_user(s.reader.text());
        read_string_then('\0', State::GotCommand);
        break;
    case State::GotCommand: run_command(s.reader.text()); break;
    case State::SinkHeader: sink_header(); break;
    case State::SinkData: sink_data(); break;
    case State::SinkDone: sink_done(); break;
    case State::SourceFile: source_file(); break;
    case State::SourceData: source_data(); break;
    case State::SourceEnd: end_connection(); break;
    case State::Refused: refused_event(); break;
    default: break;
    }
}

void on_timer(unsigned id) {
    Session& s = session();
    kill_timer(s.window, id);
    if (id == kRetryListenTimer) {
        listen_again();
        return;
    }
    if (s.slot < 0 || s.state == State::Waiting) return;
    // A copy in progress keeps its own watch; look again later.
    if (s.busy) {
        set_timer(s.window, id, id == kIdleTimer ? g_idle_limit_ms : kRefusedGraceMs);
        return;
    }
    if (id == kIdleTimer) {
        // SECURITY: one client at a time, so a client that stops talking must not hold
        // the server.
        console_log("RCP: connection timed out");
        if (s.state == State::SinkData) abandon_received_file();
        end_connection();
    } else if (id == kRefusedTimer && s.state == State::Refused) {
        end_connection();
    }
}

LResult window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    Session& s = session();
    switch (message) {
    case WM_SOCKET_NOTIFY:
        if (s.slot >= 0 && SGETSOCKETSD(s.slot) == static_cast<int>(wparam)) {
            const int slot = s.slot;
            if (comm_notify_event(lparam) == FD_WRITE)
                handle(WM_COMM_READABLE, slot);
            else if (const unsigned m = comm_translate_notify(slot, lparam))
                handle(m, slot);
        }
        return 0;
    case WM_COMM_CONNECTED:
        if (static_cast<int>(wparam) == s.slot) {
            comm_async_select(s.slot, hwnd, kNotifyMask);
            comm_widen_buffers(s.slot);
        }
        handle(message, static_cast<int>(wparam));
        return 0;
    case WM_COMM_READABLE:
    case WM_COMM_URGENT:
    case WM_COMM_FAILED:
    case WM_COMM_CLOSED: handle(message, static_cast<int>(wparam)); return 0;
    case WM_TIMER: on_timer(static_cast<unsigned>(wparam)); return 0;
    case WM_DESTROY:
        close_connection();
        s.on = false;
        s.state = State::Waiting;
        s.window = 0;
        return 0;
    default: return 0;
    }
}

bool create_window_once() {
    Session& s = session();
    if (is_window(s.window)) return true;
    if (!is_window(app().console)) return false;
    s.window = create_window("rshSrvCmdCls", "", app().console, 0, window_proc);
    return is_window(s.window);
}

}  // namespace

Session& session() {
    static Session s;
    return s;
}

bool debug_on() { return settings().console.debug; }

void restart_idle_timer() {
    const Session& s = session();
    if (is_window(s.window)) set_timer(s.window, kIdleTimer, g_idle_limit_ms);
}

void read_string_then(char terminator, State next) {
    Session& s = session();
    s.reader.start(terminator, kStringMax);
    s.state = State::ReadString;
    s.next_state = next;
    restart_idle_timer();
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

bool flush_output() {
    Session& s = session();
    while (!s.out.empty()) {
        const int sent = comm_write_some(s.slot, s.out.data(), static_cast<int>(s.out.size()));
        if (sent < 0) {
            end_connection();
            return false;
        }
        if (sent == 0) return true;  // the rest goes when the socket drains
        s.out.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

bool send_bytes(const std::string& bytes) {
    Session& s = session();
    if (s.slot < 0) return false;
    s.out += bytes;
    return flush_output();
}

void post_step() {
    const Session& s = session();
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

bool send_ack() { return send_bytes(std::string(1, '\0')); }

void fail(const char* text) {
    Session& s = session();
    // rcp reads an error message up to a line feed and then shows it.
    if (!send_bytes(std::string("\x01") + text + "\n")) return;
    s.state = State::Refused;
    kill_timer(s.window, kIdleTimer);
    set_timer(s.window, kRefusedTimer, kRefusedGraceMs);
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

void end_connection() {
    Session& s = session();
    close_connection();
    s.state = State::Ended;
    listen_again();
}

}  // namespace rcpd

using namespace rcpd;

int rcp_server_switch(bool on) {
    Session& s = session();
    if (on == s.on) return -1;
    if (!on) {
        close_connection();
        s.on = false;
        s.state = State::Waiting;
        console_log("RCP: stopped");
        return 0;
    }
    if (!create_window_once()) {
        console_log("Unable to start RCP server");
        return 0;
    }
    ++s.connection_id;
    if (s.slot < 0 && !start_listening()) {
        console_log("Unable to start RCP server");
        return 0;
    }
    s.on = true;
    console_log("RCP: started");
    return 0;
}

bool rcp_server_running() { return session().on; }

bool rcp_server_busy() {
    const Session& s = session();
    return s.on && s.slot >= 0 && s.state != State::Waiting;
}

std::string rcp_server_client() { return rcp_server_busy() && session().has_client ? client_text() : std::string(); }
