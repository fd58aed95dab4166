// FTP server: switching on and off, the control connection, greeting and login.
//
// One client at a time: the listening slot becomes the client's connection when it is
// accepted, so nobody else can connect until the session ends; 1000 ms later the server
// listens again. Everything runs on the GUI thread in two hidden child windows of the
// console ("ftpSrvCmdCls" for the control connection, "ftpSrvDataCls" for data).
#include "servers/ftp_server_internal.h"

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
#include <fstream>

namespace ftpd {

unsigned g_idle_limit_ms = 300000;

namespace {

constexpr int kProgramTitle = 100;
constexpr unsigned kRelistenTimer = 1;
constexpr unsigned kClosingTimer = 2;
constexpr unsigned kIdleTimer = 3;
constexpr unsigned kRelistenMs = 1000;
constexpr unsigned kRetryListenMs = 5000;
constexpr unsigned kClosingGraceMs = 5000;

std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

std::string argument_of(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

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

std::string client_text() {
    const Session& s = session();
    return format_text("%u.%u.%u.%u", s.client[0], s.client[1], s.client[2], s.client[3]);
}

void restart_idle_timer() {
    const Session& s = session();
    if (is_window(s.control_window)) set_timer(s.control_window, kIdleTimer, g_idle_limit_ms);
}

void kill_session_timers() {
    const Session& s = session();
    kill_timer(s.control_window, kIdleTimer);
    kill_timer(s.control_window, kClosingTimer);
}

// ---- listening ----

bool start_listening() {
    Session& s = session();
    comm_add_server_port(settings().servers.ftp_port);
    s.control_slot = comm_listen(settings().servers.ftp_port, s.control_window);
    if (s.control_slot < 0) return false;
    s.state = State::Listening;
    s.transfer = Transfer::None;
    s.has_client = false;
    return true;
}

void listen_again() {
    static bool retrying = false;
    Session& s = session();
    kill_timer(s.control_window, kRelistenTimer);
    if (!s.on || s.control_slot >= 0) return;
    if (start_listening()) {
        retrying = false;
        return;
    }
    // The port may still be held (another program, or TIME_WAIT); try again later.
    if (!retrying) console_log("Unable to start FTP server");
    retrying = true;
    set_timer(s.control_window, kRelistenTimer, kRetryListenMs);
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
    s.reader.reset();
    s.anonymous = false;
    s.user.clear();
    s.anonymous_root.clear();
    s.cwd = real_directory(settings().data_dir.empty() ? "." : settings().data_dir).value_or("/");
    restart_idle_timer();
    if (!reply_text(greeting)) return;
    if (has_file && !send_text_file(hello)) return;
    read_next_line(State::AwaitUser);
}

// ---- reading a line ----

void read_line_event(unsigned message) {
    Session& s = session();
    if (message == WM_COMM_CLOSED) {
        console_log("FTP: connection closed");
        end_session();
        return;
    }
    // Commands wait while a transfer runs; its end asks for the next line.
    if (s.transfer != Transfer::None) return;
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
    post_message(s.control_window, WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
}

// ---- login ----

void handle_pass(const std::string& arg) {
    Session& s = session();
    const ServerSettings& cfg = settings().servers;
    if (!equal_nocase(s.user, "anonymous")) {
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

void control_event(unsigned message, int slot) {
    Session& s = session();
    if (!s.on || s.busy || slot != s.control_slot) return;
    BusyGuard guard(s.busy);
    switch (s.state) {
    case State::Listening:
        if (message == WM_COMM_CONNECTED) greet_client();
        break;
    case State::ReadLine: read_line_event(message); break;
    case State::AwaitUser:
    case State::AwaitPass: handle_login_line(); break;
    case State::LoggedIn: handle_logged_in_line(); break;
    case State::Closing: closing_event(message); break;
    default: break;
    }
}

void on_timer(unsigned id) {
    Session& s = session();
    kill_timer(s.control_window, id);
    if (id == kRelistenTimer) {
        listen_again();
        return;
    }
    if (s.control_slot < 0 || s.state == State::Listening || s.state == State::Ended) return;
    // A handler that waits on a write holds the session; look again later.
    if (s.busy || (id == kIdleTimer && s.transfer != Transfer::None)) {
        set_timer(s.control_window, id, id == kIdleTimer ? g_idle_limit_ms : kClosingGraceMs);
        return;
    }
    if (id == kClosingTimer && s.state == State::Closing) {
        end_session();
    } else if (id == kIdleTimer) {
        // SECURITY: one client at a time, so a silent client must not hold the server.
        console_log("FTP: connection timed out");
        if (reply_text("421 Timeout.\r\n")) end_session();
    }
}

LResult control_window_proc(Hwnd, unsigned message, WParam wparam, LParam lparam) {
    Session& s = session();
    switch (message) {
    case WM_SOCKET_NOTIFY:
        if (s.control_slot >= 0 && SGETSOCKETSD(s.control_slot) == static_cast<int>(wparam)) {
            const int slot = s.control_slot;
            if (const unsigned m = comm_translate_notify(slot, lparam)) control_event(m, slot);
        }
        return 0;
    case WM_COMM_URGENT:
        // Clients send Telnet "synch" (an out-of-band byte) before ABOR or QUIT; it means
        // nothing here, but unread it would hide every later byte from the poll.
        if (static_cast<int>(wparam) == s.control_slot) {
            char mark;
            comm_read_urgent(s.control_slot, &mark, 1);
            control_event(WM_COMM_READABLE, s.control_slot);
        }
        return 0;
    case WM_COMM_CONNECTED:
    case WM_COMM_READABLE:
    case WM_COMM_FAILED:
    case WM_COMM_CLOSED: control_event(message, static_cast<int>(wparam)); return 0;
    case WM_TIMER: on_timer(static_cast<unsigned>(wparam)); return 0;
    case WM_DESTROY:
        ftp_server_switch(false);
        s.control_window = 0;
        return 0;
    default: return 0;
    }
}

bool create_windows() {
    Session& s = session();
    if (is_window(s.control_window) && is_window(s.data_window)) return true;
    const Hwnd parent = app().console;
    if (!is_window(parent)) return false;
    if (!is_window(s.control_window))
        s.control_window = create_window("ftpSrvCmdCls", "", parent, 0, control_window_proc);
    if (!is_window(s.data_window)) s.data_window = create_window("ftpSrvDataCls", "", parent, 0, data_window_proc);
    if (is_window(s.control_window) && is_window(s.data_window)) return true;
    if (is_window(s.control_window)) destroy_window(s.control_window);
    if (is_window(s.data_window)) destroy_window(s.data_window);
    s.control_window = s.data_window = 0;
    return false;
}

// The session's connections and files go; the server stays switched on or off as it is.
void close_everything() {
    Session& s = session();
    ++s.session_id;
    kill_session_timers();
    kill_timer(s.control_window, kRelistenTimer);
    abort_transfer();
    if (s.control_slot >= 0) comm_close(s.control_slot);
    s.control_slot = -1;
    s.reader.reset();
    s.has_client = false;
    s.user.clear();
    s.anonymous = false;
}

}  // namespace

Session& session() {
    static Session s;
    return s;
}

bool debug_on() { return settings().console.debug; }

bool reply_text(const std::string& text) {
    Session& s = session();
    const unsigned id = s.session_id;
    const int slot = s.control_slot;
    if (slot < 0) return false;
    const int sent = comm_write_blk(slot, text.data(), static_cast<int>(text.size()));
    if (s.session_id != id) return false;
    if (sent == static_cast<int>(text.size())) return true;
    console_log("FTP: connection lost");
    end_session();
    return false;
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
    s.state = State::ReadLine;
    s.next_state = next;
    s.reader.start('\n', kLineMax);
    // Lines the client sent ahead may be waiting already.
    post_message(s.control_window, WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
}

void handle_user(const std::string& arg) {
    Session& s = session();
    const ServerSettings& cfg = settings().servers;
    s.user = user_name_from(arg);
    if (!equal_nocase(s.user, "anonymous")) {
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
    kill_timer(s.control_window, kIdleTimer);
    set_timer(s.control_window, kClosingTimer, kClosingGraceMs);
    post_message(s.control_window, WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
}

void end_session() {
    Session& s = session();
    close_everything();
    s.state = State::Ended;
    if (s.on && is_window(s.control_window)) set_timer(s.control_window, kRelistenTimer, kRelistenMs);
}

}  // namespace ftpd

using namespace ftpd;

int ftp_server_switch(bool on) {
    Session& s = session();
    if (on == s.on) return -1;
    if (!on) {
        close_everything();
        s.on = false;
        s.state = State::Listening;
        console_log("FTP: stopped");
        return 0;
    }
    if (!create_windows()) {
        console_log("Unable to start FTP server");
        return 0;
    }
    ++s.session_id;
    if (!start_listening()) {
        console_log("Unable to start FTP server");
        return 0;
    }
    s.on = true;
    console_log("FTP: started");
    return 0;
}

bool ftp_server_running() { return session().on; }

bool ftp_server_busy() { return session().on && session().state != State::Listening; }

std::string ftp_server_client() { return session().has_client ? client_text() : std::string(); }

std::string ftp_server_user() {
    const Session& s = session();
    if (!s.has_client || s.user.empty()) return {};
    const bool logged_in =
        s.state == State::LoggedIn || (s.state == State::ReadLine && s.next_state == State::LoggedIn);
    return logged_in ? s.user : std::string();
}
