// SMTP server: the listener, the client connections and their sessions, on the GUI thread in
// one hidden child window of the console ("smtpSrvCmdCls").
//
// The listener stays open while clients are served, up to [servers] smtp_max_clients at
// once; each connection has its own session (servers/smtp_session.h), its own slot and its
// own idle timer. Reads take what the socket has in large blocks.
#include "servers/smtp_server_internal.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "platform/event_watch.h"
#include "log/console_log.h"
#include "mail/data_lock.h"
#include "servers/access.h"
#include "servers/servers.h"
#include "servers/smtp_vacation.h"
#include "shell/app.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"

#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <memory>

namespace smtpd {

unsigned g_command_limit_ms = 5 * 60 * 1000;  // RFC 5321 4.5.3.2.7
unsigned g_data_limit_ms = 3 * 60 * 1000;     // RFC 5321 4.5.3.2.5
VacationSender g_vacation_sender;

namespace {

constexpr unsigned kIdleTimerBase = 100;  // timer id = base + slot
constexpr int kReadBlock = 64 * 1024;
constexpr unsigned kSmtpDone = 1545;  // the SMTP client's report to its caller

struct Connection {
    std::unique_ptr<Session> session;
    unsigned id = 0;    // tells a reused slot from the connection a late answer is for
    bool busy = false;  // its handler runs (a write may pump messages)
};

struct Server {
    bool on = false;
    bool tls = false;  // a certificate is ready: STARTTLS is offered
    int listener = -1;
    Hwnd window = 0;
    std::map<int, Connection> connections;
    unsigned next_id = 1;
};

Server& server() {
    static Server s;
    return s;
}

bool debug_on() { return settings().console.debug; }

std::string peer_address_of(int slot) {
    int e[8] = {};
    if (!comm_get_endpoints(slot, e)) return "0.0.0.0";
    return std::to_string(e[0]) + "." + std::to_string(e[1]) + "." + std::to_string(e[2]) + "." + std::to_string(e[3]);
}

void close_connection(int slot) {
    Server& s = server();
    kill_timer(s.window, kIdleTimerBase + static_cast<unsigned>(slot));
    comm_close(slot);
    s.connections.erase(slot);
}

void restart_idle_timer(int slot, const Session& session) {
    set_timer(server().window, kIdleTimerBase + static_cast<unsigned>(slot),
              session.in_data() ? g_data_limit_ms : g_command_limit_ms);
}

bool send_text(int slot, const std::string& text) {
    return text.empty() || comm_write_blk(slot, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

void send_vacation_replies(const Delivered& d) {
    for (const Recipient& r : d.recipients) {
        const std::string text = vacation_message_of(r.folder);
        if (text.empty() || !wants_automatic_reply(d.sender, d.headers)) continue;
        if (!note_reply_to(r.folder, d.sender, static_cast<long>(std::time(nullptr)))) continue;
        // Never a message box for what a remote peer did: the console tells.
        if (!g_vacation_sender || !g_vacation_sender({d.sender, "Re: Your Mail Message", text}))
            console_log("SMTP: vacation reply to '" + d.sender + "' not sent");
        else
            console_log("SMTP: sending a vacation reply to '" + d.sender + "'");
    }
}

void on_delivered(const Delivered& d) {
    post_message(app().console, WM_CONSOLE_NEW_MAIL, 1, 0);
    send_vacation_replies(d);
}

void committed(int slot, unsigned id, bool ok);

// fsync on a worker thread, on copies of the descriptors: a slow disk holds that one
// session, not the window and the other clients; concurrent syncs share the journal's
// commits.
void start_commit(int slot, unsigned id, const std::vector<int>& descriptors) {
    std::vector<int> copies;
    for (int fd : descriptors) copies.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    run_in_background([copies, slot, id]() -> std::function<void()> {
        bool ok = true;
        for (int fd : copies) {
            ok = fd >= 0 && fsync(fd) == 0 && ok;
            if (fd >= 0) close(fd);
        }
        return [slot, id, ok] { committed(slot, id, ok); };
    });
}

SessionConfig config_for(int slot, unsigned id) {
    SessionConfig c;
    c.host_name = comm_local_host_name();
    c.save_dir = settings().mail.savedir;
    c.data_dir = settings().data_dir;
    c.peer_address = peer_address_of(slot);
    c.max_size = settings().servers.smtp_max_size;
    c.debug = debug_on();
    c.starttls = server().tls;
    c.start_commit = [slot, id](std::vector<int> descriptors) { start_commit(slot, id, descriptors); };
    return c;
}

void on_connected(int slot) {
    Server& s = server();
    if (slot == s.listener) return;
    const auto max = static_cast<std::size_t>(settings().servers.smtp_max_clients);
    if (s.connections.size() >= max) {
        // SECURITY: a bounded number of sessions, so a flood of connections cannot take every
        // descriptor of the program.
        send_text(slot, "421 4.3.2 Too many connections, try again later\r\n");
        comm_close(slot);
        return;
    }
    // Notified as bytes arrive, in either dispatch mode: a client waits for each reply, so a
    // poll every 60 ms would cost it that much per command.
    comm_async_select(slot, s.window, FD_READ | FD_CLOSE);
    Connection& c = s.connections[slot];
    c.id = s.next_id++;
    c.session = std::make_unique<Session>(config_for(slot, c.id), [](const std::string& line) { console_log(line); },
                                          on_delivered);
    if (debug_on()) console_log("SMTP: client connection opened");
    if (!send_text(slot, c.session->greeting())) {
        console_log("SMTP: aborting, communications error");
        close_connection(slot);
        return;
    }
    restart_idle_timer(slot, *c.session);
}

// Sends what the session answered and sees where it stands now.
void after_feed(int slot, const std::string& replies, bool more_waits) {
    Server& s = server();
    const auto before = s.connections.find(slot);
    const bool upgrade = before != s.connections.end() && before->second.session->tls_requested();
    // SECURITY: what the client sent behind STARTTLS did not come through TLS; it goes before
    // the go-ahead, so a command a man in the middle put there is never read as encrypted.
    if (upgrade) comm_discard_unread(slot);
    const bool sent = send_text(slot, replies);
    // The connection may have been closed while the write waited.
    const auto it = s.connections.find(slot);
    if (it == s.connections.end()) return;
    Connection& c = it->second;
    c.busy = false;
    if (!sent) {
        console_log("SMTP: aborting, communications error");
        c.session->connection_lost();
        close_connection(slot);
        return;
    }
    if (c.session->closing()) {
        if (debug_on()) console_log("SMTP: connection closed (state=60)");
        close_connection(slot);
        return;
    }
    if (upgrade) {
        if (comm_tls_accept(slot) != 0) {
            console_log("SMTP: TLS could not start");
            c.session->connection_lost();
            close_connection(slot);
            return;
        }
        c.session->tls_started();
    }
    restart_idle_timer(slot, *c.session);
    if (more_waits) post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(slot), 0);
}

void on_readable(int slot) {
    Server& s = server();
    const auto it = s.connections.find(slot);
    if (it == s.connections.end() || it->second.busy) return;
    Connection& c = it->second;
    c.busy = true;
    static char buffer[kReadBlock];
    std::string replies;
    const int n = comm_read(slot, buffer, sizeof buffer);
    if (n < 0) {
        if (debug_on()) console_log("SMTP: connection closed (state=" + std::to_string(int(c.session->state())) + ")");
        c.session->connection_lost();
        close_connection(slot);
        return;
    }
    if (n > 0) c.session->feed(buffer, static_cast<std::size_t>(n), replies);
    // More may wait than one block held.
    after_feed(slot, replies, n == kReadBlock);
}

void committed(int slot, unsigned id, bool ok) {
    Server& s = server();
    const auto it = s.connections.find(slot);
    if (it == s.connections.end() || it->second.id != id) return;  // the client has gone
    if (it->second.busy) {
        // Its handler is waiting on a write; answer once it is done.
        call_later(1, [slot, id, ok] { committed(slot, id, ok); });
        return;
    }
    it->second.busy = true;
    std::string replies;
    it->second.session->commit_done(ok, replies);
    after_feed(slot, replies, false);
}

void on_idle_timer(int slot) {
    Server& s = server();
    const auto it = s.connections.find(slot);
    kill_timer(s.window, kIdleTimerBase + static_cast<unsigned>(slot));
    if (it == s.connections.end()) return;
    if (it->second.busy) {
        restart_idle_timer(slot, *it->second.session);
        return;
    }
    // SECURITY: a silent client must not hold a session for ever.
    console_log("SMTP: connection timed out");
    send_text(slot, "421 4.4.2 " + comm_local_host_name() + " Error: timeout exceeded\r\n");
    it->second.session->connection_lost();
    close_connection(slot);
}

int slot_of_descriptor(int fd) {
    for (int slot = 0; slot < NPORTS; ++slot)
        if (ISSOCKET(slot) && SGETSOCKETSD(slot) == fd && SGETSOCKETWINDOW(slot) == server().window) return slot;
    return -1;
}

void handle_event(unsigned message, int slot) {
    switch (message) {
    case WM_COMM_CONNECTED: on_connected(slot); break;
    case WM_COMM_READABLE: on_readable(slot); break;
    case WM_COMM_CLOSED:
    case WM_COMM_FAILED:
        if (server().connections.count(slot)) {
            server().connections[slot].session->connection_lost();
            close_connection(slot);
        }
        break;
    default: break;
    }
}

LResult window_proc(Hwnd, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_SOCKET_NOTIFY: {
        const int slot = slot_of_descriptor(static_cast<int>(wparam));
        if (slot < 0) return 0;
        if (slot == server().listener) {
            comm_translate_notify(slot, lparam);  // accepts; the new slot is announced
            return 0;
        }
        if (const unsigned m = comm_translate_notify(slot, lparam)) handle_event(m, slot);
        return 0;
    }
    case WM_COMM_URGENT: {
        char mark;
        comm_read_urgent(static_cast<int>(wparam), &mark, 1);
        return 0;
    }
    case WM_COMM_CONNECTED:
    case WM_COMM_READABLE:
    case WM_COMM_FAILED:
    case WM_COMM_CLOSED: handle_event(message, static_cast<int>(wparam)); return 0;
    case WM_TIMER:
        if (wparam >= kIdleTimerBase) on_idle_timer(static_cast<int>(wparam - kIdleTimerBase));
        return 0;
    case kSmtpDone: return 0;  // the vacation reply's report
    case WM_DESTROY:
        smtp_server_switch(false);
        server().window = 0;
        return 0;
    default: return 0;
    }
}

bool start() {
    Server& s = server();
    // One copy of the program per data directory may write into the mail store.
    std::string error;
    if (!hold_data_directory(settings().data_dir, error)) {
        console_log("SMTP: " + error);
        return false;
    }
    if (!is_window(s.window)) {
        if (!is_window(app().console)) return false;
        s.window = create_window("smtpSrvCmdCls", "", app().console, 0, window_proc);
        if (!is_window(s.window)) return false;
    }
    // STARTTLS with [servers] tls_cert and tls_key, or with a certificate made for this host.
    s.tls = comm_tls_server_prepare(read_setting("servers", "tls_cert", ""), read_setting("servers", "tls_key", ""));
    comm_add_server_port(settings().servers.smtp_port);
    s.listener = comm_listen(settings().servers.smtp_port, s.window);
    if (s.listener >= 0) comm_keep_listening(s.listener);
    return s.listener >= 0;
}

}  // namespace

}  // namespace smtpd

using smtpd::server;

int smtp_server_switch(bool on) {
    smtpd::Server& s = server();
    if (on == s.on) return -1;
    if (on) {
        if (!smtpd::start()) {
            console_log("Unable to start SMTP daemon");
            return 0;
        }
        s.on = true;
        console_log("SMTP: started");
        return 0;
    }
    while (!s.connections.empty()) {
        const int slot = s.connections.begin()->first;
        s.connections.begin()->second.session->connection_lost();
        smtpd::close_connection(slot);
    }
    if (s.listener >= 0) comm_close(s.listener);
    s.listener = -1;
    s.on = false;
    console_log("SMTP: stopped");
    return 0;
}

bool smtp_server_running() { return server().on; }
bool smtp_server_busy() { return server().on && !server().connections.empty(); }
int smtp_server_clients() { return static_cast<int>(server().connections.size()); }

void smtp_server_set_vacation_sender(VacationSender sender) { smtpd::g_vacation_sender = std::move(sender); }

void smtp_server_set_time_limits_for_tests(unsigned command_ms, unsigned data_ms) {
    smtpd::g_command_limit_ms = command_ms;
    smtpd::g_data_limit_ms = data_ms;
}
