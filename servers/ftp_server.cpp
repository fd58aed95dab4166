// FTP server: switching on and off, the listener, the control connections, greeting and
// login.
//
// The listener stays open while sessions run; up to [servers] ftp_max_clients sessions at
// once, and a caller beyond that is told so and closed. Everything runs on the GUI thread
// in two hidden child windows of the console ("ftpSrvCmdCls" for the listener and the
// control connections, "ftpSrvDataCls" for data); events name their session by slot.
#include "servers/ftp_server_internal.h"
#include "servers/ftp_server_tls.h"

#include "comm/comm.h"
#include "platform/strings.h"
#include "servers/access.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "servers/servers.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ftpd {

unsigned g_idle_limit_ms = 300000;

namespace {

constexpr int kProgramTitle = 100;
constexpr unsigned kListenerTimer = 1;
constexpr unsigned kListenerWatchMs = 1000;
constexpr unsigned kClosingGraceMs = 5000;
constexpr long kControlEvents = FD_READ | FD_WRITE | FD_OOB | FD_CLOSE;
const char* const kTooManyUsers = "421 Too many users, try again later.\r\n";

Session* g_current = nullptr;

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

Hwnd control_window() { return server().control_window; }

void restart_idle_timer() {
    const Session& s = session();
    if (is_window(control_window())) set_timer(control_window(), kIdleTimerBase + s.number, g_idle_limit_ms);
}

void kill_session_timers(const Session& s) {
    kill_timer(control_window(), kIdleTimerBase + s.number);
    kill_timer(control_window(), kClosingTimerBase + s.number);
}

unsigned free_session_number() {
    const auto& sessions = server().sessions;
    for (unsigned n = 0;; ++n) {
        const bool used = std::any_of(sessions.begin(), sessions.end(), [n](const auto& s) { return s->number == n; });
        if (!used) return n;
    }
}

std::size_t running_sessions() {
    const auto& sessions = server().sessions;
    return static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(),
                                                  [](const auto& s) { return session_alive(*s); }));
}

// Ended sessions go once no handler of theirs runs (handlers never wait, so none does when
// a window procedure is entered).
void reap_sessions() {
    auto& sessions = server().sessions;
    std::erase_if(sessions, [](const auto& s) { return !session_alive(*s) && !s->busy; });
}

// ---- listening ----

bool start_listening() {
    Server& srv = server();
    comm_add_server_port(settings().servers.ftp_port);
    srv.listen_slot = comm_listen(settings().servers.ftp_port, srv.control_window);
    if (srv.listen_slot < 0) return false;
    comm_keep_listening(srv.listen_slot);
    set_timer(srv.control_window, kListenerTimer, kListenerWatchMs);
    return true;
}

// A listener that stopped hearing calls (no descriptor was left for one) is armed again.
void watch_listener() {
    const Server& srv = server();
    if (srv.on && srv.listen_slot >= 0) comm_async_select(srv.listen_slot, srv.control_window, FD_ACCEPT);
}

// ---- the client arrives ----

void greet_client() {
    Session& s = session();
    s.binary = false;
    const std::string& host = comm_local_host_name();
    const std::string& title = load_string(kProgramTitle);
    std::string greeting = host.empty() ? format_text("220 FTP server (%s) ready.\r\n", title.c_str())
                                        : format_text("220 %s FTP server (%s) ready.\r\n", host.c_str(), title.c_str());
    const std::string hello = data_file_path("ftpserv.hlo");
    struct stat st {};
    const bool has_file = ::stat(hello.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (has_file) greeting[3] = '-';  // the file's own last line ends the reply
    int ends[8] = {};
    if (comm_get_endpoints(s.control_slot, ends)) {
        for (int i = 0; i < 4; ++i) {
            s.client[i] = static_cast<std::uint8_t>(ends[i]);
            s.data_address[i] = static_cast<unsigned>(ends[i]);
        }
        s.data_port = static_cast<unsigned>(ends[4] * 256 + ends[5]);
        s.has_client = true;
    }
    comm_local_address(s.control_slot, s.local.data());
    s.cwd = real_directory(settings().data_dir.empty() ? "." : settings().data_dir).value_or("/");
    restart_idle_timer();
    if (!reply_text(greeting)) return;
    if (has_file && !send_text_file(hello)) return;
    read_next_line(State::AwaitUser);
}

// A caller beyond the limit hears why and is closed; the sessions that run go on.
void refuse_caller(int slot) {
    comm_write_some(slot, kTooManyUsers, static_cast<int>(std::strlen(kTooManyUsers)));
    int ends[8] = {};
    if (comm_get_endpoints(slot, ends))
        console_logf("FTP: too many users, %d.%d.%d.%d refused", ends[0], ends[1], ends[2], ends[3]);
    comm_close(slot);
}

void accept_client(int slot) {
    Server& srv = server();
    if (running_sessions() >= static_cast<std::size_t>(settings().servers.ftp_max_clients)) {
        refuse_caller(slot);
        return;
    }
    auto created = std::make_unique<Session>();
    Session& s = *created;
    s.number = free_session_number();
    s.control_slot = slot;
    srv.sessions.push_back(std::move(created));
    comm_async_select(slot, srv.control_window, kControlEvents);
    // Replies are small and often two in a row (150, then 226): no Nagle wait for the
    // client's delayed acknowledgement between them.
    comm_set_no_delay(slot);
    CurrentSession current(s);
    BusyGuard guard(s.busy);
    greet_client();
}

// ---- the control connection ----

bool flush_control() {
    Session& s = session();
    while (!s.control_out.empty()) {
        const int sent = comm_write_some(s.control_slot, s.control_out.data(), static_cast<int>(s.control_out.size()));
        if (sent < 0) {
            console_log("FTP: connection lost");
            end_session();
            return false;
        }
        if (sent == 0) return true;  // the rest goes when the socket drains
        s.control_out.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

void post_readable(const Session& s) {
    post_message(control_window(), WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
}

void read_line_event(unsigned message) {
    Session& s = session();
    // Commands wait while a transfer runs (its end asks for the next line, and a closed
    // control connection is seen then) and while the client has not taken the replies so
    // far (a client that sends without reading cannot make the server hold its replies
    // without limit).
    if (s.transfer != Transfer::None || !s.control_out.empty()) return;
    if (message == WM_COMM_CLOSED && !s.reader.has_pending()) {
        console_log("FTP: connection closed");
        end_session();
        return;
    }
    const int got = s.reader.read_string(s.control_slot);
    if (got < 0) {
        console_log("FTP: connection lost");
        end_session();
        return;
    }
    if (got == 0) return;
    s.line = command_line_from(s.reader.text());
    s.state = s.next_state;
    restart_idle_timer();
    post_readable(s);
}

// ---- login ----

void handle_pass(const std::string& arg) {
    Session& s = session();
    const ServerSettings& cfg = settings().servers;
    if (!equals_nocase(s.user, "anonymous")) {
        std::string spelled;
        if (!password_check(s.user, arg, &spelled)) {
            if (reply(624)) read_next_line(State::AwaitUser);
            return;
        }
        // SECURITY: rights are granted to the name as the password file spells it.
        s.user = spelled;
        if (const std::optional<std::string> dir = real_directory(data_file_path(cfg.ftp_logindir))) {
            PermissionSet p = 0;
            // SECURITY: a user the access list keeps out of the login directory is not let in.
            if (!acl_check(*dir, s.user, p)) {
                if (reply(624)) read_next_line(State::AwaitUser);
                return;
            }
            s.cwd = *dir;
        }
        if (!reply_text(format_text("230 %s logged in.\r\n", s.user.c_str()))) return;
        console_logf("FTP: '%s' logged in.", s.user.c_str());
        read_next_line(State::LoggedIn);
        return;
    }
    const std::optional<std::string> root =
        cfg.anonftp_dir.empty() ? std::nullopt : real_directory(data_file_path(cfg.anonftp_dir));
    if (!root) {
        if (reply(624)) read_next_line(State::AwaitUser);
        return;
    }
    // SECURITY: a guest lives below the resolved anonymous root; every later path test
    // compares resolved paths with it.
    s.anonymous = true;
    s.anonymous_root = *root;
    s.cwd = *root;
    if (!reply(610)) return;
    console_logf("FTP: %s (%s) logged in from %s", s.user.c_str(), user_name_from(arg).c_str(), client_text().c_str());
    read_next_line(State::LoggedIn);
}

void handle_login_line() {
    Session& s = session();
    const std::string command = first_word(s.line);
    const std::string arg = argument_of(s.line);
    if (tls_login_command(command, arg)) return;
    if (command == "USER" && !arg.empty()) {
        handle_user(arg);
    } else if (command == "PASS" && !arg.empty() && s.state == State::AwaitPass) {
        handle_pass(arg);
    } else if (command == "QUIT" || command == "BYE" || command == "CLOSE") {
        if (reply(602)) begin_closing();
    } else if (reply(622)) {
        read_next_line(State::AwaitUser);
    }
}

void closing_event(unsigned message) {
    Session& s = session();
    if (message == WM_COMM_CLOSED) {
        end_session();
        return;
    }
    // After the goodbye the client's close is awaited; what it still sends is dropped (a
    // share per event, so a flood cannot hold the program).
    char drop[4096];
    int got = 0;
    for (int share = 0; share < 16 && (got = s.reader.read_raw(s.control_slot, drop, sizeof drop)) > 0; ++share) {
    }
    if (got < 0) end_session();
}

void control_event(Session& s, unsigned message) {
    if (!server().on || s.busy || !session_alive(s)) return;
    CurrentSession current(s);
    BusyGuard guard(s.busy);
    const bool had_output = !s.control_out.empty();
    if (!flush_control()) return;
    // Replies drained: the commands that waited for them may be read now.
    if (had_output && s.control_out.empty() && s.state == State::ReadLine) post_readable(s);
    switch (s.state) {
    case State::ReadLine: read_line_event(message); break;
    case State::AwaitUser:
    case State::AwaitPass: handle_login_line(); break;
    case State::LoggedIn: handle_logged_in_line(); break;
    case State::Closing: closing_event(message); break;
    default: break;
    }
}

void session_timer(Session& s, unsigned base) {
    CurrentSession current(s);
    BusyGuard guard(s.busy);
    if (base == kClosingTimerBase) {
        if (s.state == State::Closing) end_session();
        return;
    }
    // A transfer keeps its own watch on the data connection.
    if (s.transfer != Transfer::None) {
        restart_idle_timer();
        return;
    }
    console_log("FTP: connection timed out");
    reply_text("421 Timeout.\r\n");
    if (session_alive(s)) end_session();
}

void on_timer(unsigned id) {
    if (id == kListenerTimer) {
        watch_listener();
        return;
    }
    kill_timer(control_window(), id);
    const unsigned base = id / kSessionTimerSpan * kSessionTimerSpan;
    const unsigned number = id % kSessionTimerSpan;
    for (const auto& s : server().sessions)
        if (s->number == number && session_alive(*s) && !s->busy) session_timer(*s, base);
}

Session* session_with_control_fd(int fd) {
    for (const auto& s : server().sessions)
        if (session_alive(*s) && s->control_slot >= 0 && SGETSOCKETSD(s->control_slot) == fd) return s.get();
    return nullptr;
}

void socket_notify(int fd, LParam lparam) {
    const Server& srv = server();
    if (srv.listen_slot >= 0 && SGETSOCKETSD(srv.listen_slot) == fd) {
        comm_translate_notify(srv.listen_slot, lparam);
        return;
    }
    Session* s = session_with_control_fd(fd);
    if (!s) return;
    if (comm_notify_event(lparam) == FD_WRITE) {
        control_event(*s, WM_COMM_READABLE);
        return;
    }
    if (const unsigned m = comm_translate_notify(s->control_slot, lparam)) control_event(*s, m);
}

void urgent_event(int slot) {
    // Clients send Telnet "synch" (an out-of-band byte) before ABOR or QUIT; it means
    // nothing here, but unread it would hide every later byte from the poll.
    Session* s = session_with_slot(slot);
    if (!s || s->control_slot != slot) return;
    char mark;
    comm_read_urgent(slot, &mark, 1);
    control_event(*s, WM_COMM_READABLE);
}

LResult control_window_proc(Hwnd, unsigned message, WParam wparam, LParam lparam) {
    reap_sessions();
    const int slot = static_cast<int>(wparam);
    switch (message) {
    case WM_SOCKET_NOTIFY: socket_notify(static_cast<int>(wparam), lparam); return 0;
    case WM_COMM_URGENT: urgent_event(slot); return 0;
    case WM_COMM_CONNECTED:
        if (server().on && slot != server().listen_slot && !session_with_slot(slot) && ISSOCKET(slot))
            accept_client(slot);
        return 0;
    case WM_COMM_READABLE:
    case WM_COMM_FAILED:
    case WM_COMM_CLOSED:
        if (Session* s = session_with_slot(slot); s && s->control_slot == slot) control_event(*s, message);
        return 0;
    case WM_TIMER: on_timer(static_cast<unsigned>(wparam)); return 0;
    case WM_DESTROY:
        ftp_server_switch(false);
        server().control_window = 0;
        return 0;
    default: return 0;
    }
}

bool create_windows() {
    Server& srv = server();
    if (is_window(srv.control_window) && is_window(srv.data_window)) return true;
    const Hwnd parent = app().console;
    if (!is_window(parent)) return false;
    if (!is_window(srv.control_window))
        srv.control_window = create_window("ftpSrvCmdCls", "", parent, 0, control_window_proc);
    if (!is_window(srv.data_window))
        srv.data_window = create_window("ftpSrvDataCls", "", parent, 0, data_window_proc);
    if (is_window(srv.control_window) && is_window(srv.data_window)) return true;
    if (is_window(srv.control_window)) destroy_window(srv.control_window);
    if (is_window(srv.data_window)) destroy_window(srv.data_window);
    srv.control_window = srv.data_window = 0;
    return false;
}

// The session's connections, file and timers go.
void close_session(Session& s) {
    CurrentSession current(s);
    kill_session_timers(s);
    abort_transfer();
    close_passive();
    if (s.control_slot >= 0) comm_close(s.control_slot);
    s.control_slot = -1;
    s.reader.reset();
    s.control_out.clear();
    s.has_client = false;
    s.state = State::Ended;
}

void close_everything() {
    Server& srv = server();
    for (const auto& s : srv.sessions)
        if (session_alive(*s)) close_session(*s);
    srv.sessions.clear();
    kill_timer(srv.control_window, kListenerTimer);
    if (srv.listen_slot >= 0) comm_close(srv.listen_slot);
    srv.listen_slot = -1;
}

const Session* first_session_with_client() {
    for (const auto& s : server().sessions)
        if (session_alive(*s) && s->has_client) return s.get();
    return nullptr;
}

}  // namespace

// A client's name as far as it is printable, at most kUserMax bytes.
std::string user_name_from(const std::string& arg) {
    std::string name;
    for (char c : arg) {
        if (static_cast<unsigned char>(c) < ' ' || name.size() >= kUserMax) break;
        name.push_back(c);
    }
    return name;
}

// Telnet commands on the control connection (IAC IP before ABOR, option negotiation)
// carry nothing for this server; IAC IAC is a data byte 0xFF.
std::string without_telnet_commands(const std::string& text) {
    constexpr unsigned char kIac = 0xFF, kWill = 0xFB, kDont = 0xFE;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) != kIac || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const auto command = static_cast<unsigned char>(text[++i]);
        if (command == kIac)
            out.push_back(text[i]);
        else if (command >= kWill && command <= kDont)
            ++i;  // and its option byte
    }
    return out;
}

// Trailing blanks and control characters go; the command word is upper-cased.
std::string command_line_from(std::string text) {
    text = without_telnet_commands(text);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
    for (char& c : text) {
        if (static_cast<unsigned char>(c) <= ' ') break;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

Server& server() {
    static Server s;
    return s;
}

Session& session() {
    static Session none;  // for calls outside any session's event: nothing to act on
    return g_current ? *g_current : none;
}

CurrentSession::CurrentSession(Session& s) : previous_(g_current) { g_current = &s; }
CurrentSession::~CurrentSession() { g_current = previous_; }

Session* session_with_slot(int slot) {
    if (slot < 0) return nullptr;
    for (const auto& s : server().sessions)
        if (session_alive(*s) && (s->control_slot == slot || s->data_slot == slot || s->passive_slot == slot))
            return s.get();
    return nullptr;
}

bool session_alive(const Session& s) { return s.state != State::Ended; }

bool debug_on() { return settings().console.debug; }

std::string client_text() {
    const Session& s = session();
    return format_text("%u.%u.%u.%u", s.client[0], s.client[1], s.client[2], s.client[3]);
}

std::string argument_of(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

bool reply_text(const std::string& text) {
    Session& s = session();
    if (!session_alive(s) || s.control_slot < 0) return false;
    s.control_out += text;
    return flush_control() && session_alive(s);
}

bool reply(int number) { return reply_text(load_string(number)); }

bool send_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || static_cast<unsigned char>(line[0]) < ' ') continue;
        text += line + "\r\n";
    }
    return text.empty() || reply_text(text);
}

std::string continuation_lines(const char* code, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || static_cast<unsigned char>(line[0]) < ' ') continue;
        std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; });
        if (text.empty())
            text = std::string(code) + "-";
        else if (std::isdigit(static_cast<unsigned char>(line[0])))
            text += ' ';
        text += line + "\r\n";
    }
    return text;
}

void read_next_line(State next) {
    Session& s = session();
    if (!session_alive(s)) return;
    s.state = State::ReadLine;
    s.next_state = next;
    s.reader.start('\n', kLineMax);
    // Lines the client sent ahead may be waiting already.
    post_readable(s);
}

void handle_user(const std::string& arg) {
    Session& s = session();
    const ServerSettings& cfg = settings().servers;
    s.user = user_name_from(arg);
    if (!equals_nocase(s.user, "anonymous")) {
        struct stat st {};
        const bool have_file = !cfg.passfile.empty() && ::stat(data_file_path(cfg.passfile).c_str(), &st) == 0;
        if (!have_file) {
            if (reply(624)) read_next_line(State::AwaitUser);
        } else if (reply_text(format_text("331 Password required for %s.\r\n", s.user.c_str()))) {
            read_next_line(State::AwaitPass);
        }
        return;
    }
    const bool have_root = !cfg.anonftp_dir.empty() && real_directory(data_file_path(cfg.anonftp_dir));
    if (!have_root) {
        if (reply(624)) read_next_line(State::AwaitUser);
    } else if (reply(629)) {
        read_next_line(State::AwaitPass);
    }
}

void begin_closing() {
    Session& s = session();
    s.state = State::Closing;
    kill_timer(control_window(), kIdleTimerBase + s.number);
    set_timer(control_window(), kClosingTimerBase + s.number, kClosingGraceMs);
    post_readable(s);
}

void end_session() {
    Session& s = session();
    if (session_alive(s)) close_session(s);
}

}  // namespace ftpd

using namespace ftpd;

int ftp_server_switch(bool on) {
    Server& srv = server();
    if (on == srv.on) return -1;
    if (!on) {
        close_everything();
        srv.on = false;
        console_log("FTP: stopped");
        return 0;
    }
    if (!create_windows() || !start_listening()) {
        console_log("Unable to start FTP server");
        return 0;
    }
    srv.on = true;
    console_log("FTP: started");
    return 0;
}

bool ftp_server_running() { return server().on; }

bool ftp_server_busy() { return server().on && running_sessions() > 0; }

std::string ftp_server_client() {
    const Session* s = first_session_with_client();
    if (!s) return {};
    CurrentSession current(*const_cast<Session*>(s));
    return client_text();
}

std::string ftp_server_user() {
    for (const auto& s : server().sessions) {
        if (!session_alive(*s) || s->user.empty()) continue;
        const bool logged_in =
            s->state == State::LoggedIn || (s->state == State::ReadLine && s->next_state == State::LoggedIn);
        if (logged_in) return s->user;
    }
    return {};
}

std::size_t ftp_server_sessions() { return server().on ? running_sessions() : 0; }
