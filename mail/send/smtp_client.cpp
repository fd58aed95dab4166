// The SMTP client window and its dialogue (RFC 5321): greeting, EHLO (HELO when refused),
// MAIL, RCPT per address, DATA, the message, the final reply; the connection may be kept
// for the next message.
#include "mail/send/smtp_client.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "mail/mime/decoders.h"
#include "log/console_log.h"
#include "mail/send/header_encoding.h"
#include "mail/send/smtp_reply.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/text_helpers.h"
#include "socktbl/socktbl.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kConnectMs = 60000, kReplyMs = 300000, kLineMs = 60000;
constexpr std::size_t kReplyLineMax = 512;

struct SmtpClient {
    Hwnd window = 0;
    Hwnd caller = 0;
    OutgoingMessage message;
    bool show_status = false;
    bool keep_open = false;
    int slot = -1;
    bool busy = false;
    bool connected = false;
    bool in_dialogue = false;
    bool quitting = false;
    bool peer_closed = false;
    int eight_bit = -1;  // -1 unknown, 0 the server takes 8BITMIME, 1 not
    std::uint32_t start_time = 0;
    std::string reply_line;
    std::vector<std::string> reply_lines;  // every line of the last reply
    std::string input;                     // bytes read past the last reply line
    int local_port = 699;
    std::string return_override;
    std::uint32_t connect_ms = kConnectMs, reply_ms = kReplyMs, line_ms = kLineMs;
    // [pop] smtp_security and smtp_user of the send in progress.
    enum class Security { None, StartTls, Tls } security = Security::None;
    std::string user;
    std::string host;
    int port = 25;
    SmtpPasswordSource password_source;
};
SmtpClient g;

bool reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }
bool still_holds(int slot, int fd) { return slot >= 0 && ISSOCKET(slot) && SGETSOCKETSD(slot) == fd; }
bool debug() { return settings().console.debug; }

std::string return_address() { return g.return_override.empty() ? settings().mail.smtp_return : g.return_override; }

void status(const std::string& text) {
    if (g.caller && g.show_status) post_message_text(g.caller, WM_SMTP_STATUS, 0, text);
}

// One reply: its code, or -1 (connection gone, time-out). A line is a continuation only
// when its fourth character is '-' ("250" alone is a complete reply).
int read_reply() {
    g.reply_line.clear();
    g.reply_lines.clear();
    const int fd = g.slot < 0 ? -1 : SGETSOCKETSD(g.slot);
    if (fd < 0) return -1;
    const int slot = g.slot;
    std::uint32_t deadline = get_tick_count() + g.reply_ms;
    for (;;) {
        std::size_t lf;
        while ((lf = g.input.find('\n')) != std::string::npos) {
            std::string line = g.input.substr(0, lf + 1);
            g.input.erase(0, lf + 1);
            if (line.size() > kReplyLineMax) line = line.substr(0, kReplyLineMax - 2) + "\r\n";
            g.reply_line = line;
            std::string bare = line;
            while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
            g.reply_lines.push_back(bare);
            if (debug()) console_log(bare);
            const SmtpReplyLine parsed = smtp_parse_reply_line(bare);
            if (parsed.continues) {
                deadline = get_tick_count() + g.line_ms;
                continue;
            }
            g.in_dialogue = false;
            return parsed.code;
        }
        pump_messages();
        if (!still_holds(slot, fd)) return -1;
        char buffer[4096];
        const int n = comm_read(slot, buffer, sizeof buffer);
        if (n > 0) {
            g.input.append(buffer, static_cast<std::size_t>(n));
            if (g.input.size() > 64 * 1024) return -1;  // no line end in sight: not an SMTP server
            deadline = get_tick_count() + g.reply_ms;
            continue;
        }
        if (n < 0) return -1;
        if (reached(deadline)) {
            console_log("SMTP: no reply from server");
            return -1;
        }
        if (queued_message_count() == 0 && !reached(deadline))
            wait_for_fd(fd, POLLIN, static_cast<int>(deadline - get_tick_count()));
    }
}

// Writes a command line; false after a write error. Whatever the server sent unasked is dropped.
bool send_command(const std::string& text) {
    g.in_dialogue = false;
    char drop[512];
    while (comm_read(g.slot, drop, sizeof drop) > 0) {
    }
    g.input.clear();
    const std::string line = text + "\r\n";
    if (comm_write_blk(g.slot, line.data(), static_cast<int>(line.size())) < 0) return false;
    g.in_dialogue = true;
    return true;
}

// The command and its reply code (-1 when it could not be sent or no reply came).
// shown: what the debug log says instead of text (a line carrying a password).
int command(const std::string& text, const char* shown = nullptr) {
    if (debug()) console_log(shown ? std::string(shown) : text);
    if (!send_command(text)) return -1;
    return read_reply();
}

bool positive(int code) { return code >= 200 && code <= 299; }

void close_connection() {
    if (g.slot >= 0) comm_close(g.slot);
    g.slot = -1;
    g.connected = false;
    g.input.clear();
}

void done(int result) {
    const Hwnd caller = g.caller;
    g.caller = 0;
    if (caller) send_message(caller, WM_SMTP_DONE, static_cast<WParam>(result), 0);
}

void fail_dialogue() {
    status("SMTP Error!");
    g.in_dialogue = false;
    g.peer_closed = false;
    send_message(g.window, WM_SMTP_FINISH, 1, 0);
}

// The name EHLO and HELO give: the host's fully qualified name, else its address literal.
std::string greeting_name() {
    const std::string fqdn = local_fqdn();
    if (!fqdn.empty()) return fqdn;
    unsigned char a[4] = {};
    if (comm_local_address(g.slot, a)) {
        char text[32];
        std::snprintf(text, sizeof text, "[%u.%u.%u.%u]", a[0], a[1], a[2], a[3]);
        return text;
    }
    return "[127.0.0.1]";
}

bool hello() {
    const std::string name = greeting_name();
    if (positive(command("EHLO " + name))) {
        g.eight_bit = 1;
        for (const std::string& line : g.reply_lines)
            if (find_text_nocase(line, "8BITMIME")) g.eight_bit = 0;
        return true;
    }
    if (g.slot < 0) return false;
    if (!positive(command("HELO " + name))) return false;
    g.eight_bit = 1;
    return true;
}

bool recipients() {
    std::vector<std::string> all = split_addresses(g.message.to);
    for (const std::string& a : split_addresses(g.message.cc)) all.push_back(a);
    for (const std::string& a : all) {
        const std::string address = extract_address(a);
        if (address.empty()) continue;
        const int code = command("RCPT To:<" + address + ">");
        if (code < 250 || code > 259) return false;
    }
    return true;
}

// The transaction on a connection that has greeted us: MAIL to the final reply.
void transaction() {
    g.start_time = get_tick_count();
    status("Sending...");
    // An automatic reply goes out from the null path, so that it is never answered in turn.
    std::string mail = "MAIL From:<" + (g.message.auto_reply ? std::string() : extract_address(return_address())) + ">";
    if (g.eight_bit == 0) mail += " BODY=8BITMIME";
    if (!positive(command(mail)) || !recipients()) return fail_dialogue();
    const int data = command("DATA");
    if (data < 350 || data > 359) return fail_dialogue();
    OutgoingMessage m = g.message;
    m.from = return_address();
    m.seven_bit = g.eight_bit != 0;
    g.in_dialogue = true;
    if (!mail_write_message(g.show_status ? g.caller : 0, g.slot, m) || comm_write_blk(g.slot, ".\r\n", 3) < 0)
        return fail_dialogue();
    status("Message Sent...");
    if (debug()) console_logf("smtp: message sent, waiting for reply. time: %lu", static_cast<unsigned long>(get_tick_count() - g.start_time));
    const int code = read_reply();
    int result;
    if (positive(code)) {
        status("Done");
        console_log("SMTP: message sent to " + header_safe(g.message.to));
        result = 0;
    } else {
        status("SMTP error '" + std::to_string(code) + "'");
        if (debug()) console_log("SMTP error string: " + g.reply_line);
        result = 1;
    }
    done(result);
    if (!g.keep_open || g.slot < 0) {
        g.quitting = true;
        if (g.slot >= 0 && send_command("QUIT")) read_reply();
        close_connection();
    } else if (comm_async_mode()) {
        comm_async_select(g.slot, g.window, FD_READ | FD_CLOSE);
    }
    g.busy = false;
}

bool offered(const std::string& keyword) {
    for (const std::string& line : g.reply_lines)
        if (line.size() > 4 && find_text_nocase(line.substr(4), keyword) == std::size_t{0}) return true;
    return false;
}

bool start_tls() {
    TlsClientOptions options;
    options.host = g.host;
    options.port = g.port;
    options.timeout_ms = g.connect_ms;
    g.input.clear();  // nothing read before the handshake counts
    if (comm_tls_connect(g.slot, options) != 0) return false;
    if (debug()) console_log("SMTP: " + comm_tls_description(g.slot));
    return true;
}

std::string base64_of(const std::string& text) {
    std::string out;
    base64_encode_append(text, out);
    return out;
}

// SMTP AUTH (RFC 4954) with PLAIN, else LOGIN, over TLS only.
bool authenticate() {
    // SECURITY: a password goes only through an encrypted connection.
    if (!comm_tls_active(g.slot)) {
        console_log("SMTP: not logging in as " + g.user + " on a connection without TLS");
        return false;
    }
    const bool plain = offered("AUTH") && std::any_of(g.reply_lines.begin(), g.reply_lines.end(), [](const std::string& l) {
                           return find_text_nocase(l, "AUTH") && find_text_nocase(l, "PLAIN");
                       });
    const bool login = std::any_of(g.reply_lines.begin(), g.reply_lines.end(), [](const std::string& l) {
        return find_text_nocase(l, "AUTH") && find_text_nocase(l, "LOGIN");
    });
    if (!plain && !login) {
        console_log("SMTP: the server offers no PLAIN or LOGIN authentication");
        return false;
    }
    std::optional<std::string> password = g.password_source ? g.password_source(g.host, g.user) : std::nullopt;
    if (!password) {
        console_log("SMTP: no saved password for " + g.user + " at " + g.host);
        return false;
    }
    int code;
    if (plain) {
        code = command("AUTH PLAIN " + base64_of(std::string(1, '\0') + g.user + '\0' + *password), "AUTH PLAIN ****");
    } else {
        code = command("AUTH LOGIN");
        if (code == 334) code = command(base64_of(g.user));
        if (code == 334) code = command(base64_of(*password), "****");
    }
    std::fill(password->begin(), password->end(), '\0');
    if (code != 235) console_log("SMTP: login as " + g.user + " refused (" + std::to_string(code) + ")");
    return code == 235;
}

void connected() {
    kill_timer(g.window, kSmtpConnectTimer);
    g.in_dialogue = true;
    // Commands and the final "." are small writes that wait for a reply: no Nagle delay.
    comm_set_no_delay(g.slot);
    const bool tls_ok = g.security != SmtpClient::Security::Tls || start_tls();
    if (!tls_ok || !positive(read_reply())) {
        g.quitting = true;
        close_connection();
        post_message(g.window, WM_COMM_FAILED, 0, 0);
        return;
    }
    g.connected = true;
    g.quitting = false;
    g.eight_bit = -1;
    status("Connected...");
    if (comm_async_mode()) comm_async_select(g.slot, g.window, FD_CLOSE);
    if (!hello()) return fail_dialogue();
    if (g.security == SmtpClient::Security::StartTls) {
        // SECURITY: no STARTTLS offered means no message: never a quiet fall back to plain text.
        if (!offered("STARTTLS")) {
            console_log("SMTP: " + g.host + " offers no STARTTLS; message not sent");
            return fail_dialogue();
        }
        if (command("STARTTLS") != 220 || !start_tls() || !hello()) return fail_dialogue();
    }
    if (!g.user.empty() && !authenticate()) return fail_dialogue();
    transaction();
}

void connect_failed() {
    kill_timer(g.window, kSmtpConnectTimer);
    if (g.show_status) status("SMTP Connect Failure");
    else console_log("SMTP: unable to connect to SMTP server");
    g.quitting = true;
    close_connection();
    g.busy = false;
    g.in_dialogue = false;
    const Hwnd caller = g.caller;
    g.caller = 0;
    if (caller) post_message(caller, WM_SMTP_DONE, 1, 0);
}

LResult smtp_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_SOCKET_NOTIFY:
        if (g.slot >= 0 && SGETSOCKETSD(g.slot) == static_cast<int>(wparam)) {
            const unsigned m = comm_translate_notify(g.slot, lparam);
            if (m) smtp_proc(hwnd, m, static_cast<WParam>(g.slot), 0);
        }
        return 0;
    case WM_COMM_CONNECTED:
        if (static_cast<int>(wparam) == g.slot) connected();
        return 0;
    case WM_SMTP_SEND:
        if (g.slot >= 0 && g.connected) transaction();
        return 0;
    case WM_TIMER:
        if (wparam == kSmtpConnectTimer) connect_failed();
        return 0;
    case WM_COMM_FAILED:
        if (g.busy && !g.connected) connect_failed();
        return 0;
    case WM_COMM_READABLE:
        if (g.connected && !g.in_dialogue && static_cast<int>(wparam) == g.slot) {
            char buffer[512];
            int n;
            while ((n = comm_read(g.slot, buffer, sizeof buffer)) > 0) {
            }
            if (n < 0) post_message(hwnd, WM_COMM_CLOSED, wparam, 0);
        }
        return 0;
    case WM_COMM_CLOSED:
        if (static_cast<int>(wparam) != g.slot) return 0;
        if (g.in_dialogue && g.connected) return 0;
        if (g.connected) {
            close_connection();
            if (debug()) console_log("SMTP: connection closed");
            // Only a send in progress has anything to finish: an idle kept connection just ends.
            if (!g.quitting && g.busy) {
                g.peer_closed = true;
                post_message(hwnd, WM_SMTP_FINISH, 1, 0);
            }
        } else if (!g.quitting) {
            post_message(hwnd, WM_COMM_FAILED, wparam, 0);
        }
        return 0;
    case WM_SMTP_FINISH:
        if (!g.peer_closed && g.slot >= 0) {
            g.quitting = true;
            close_connection();
        }
        g.peer_closed = false;
        if (g.caller) done(static_cast<int>(wparam));
        g.busy = false;
        return 0;
    case WM_DESTROY:
        if (g.slot >= 0) {
            g.quitting = true;
            close_connection();
        }
        if (g.window == hwnd) g.window = 0;
        return 0;
    default:
        return 0;
    }
}

// A kept connection still serves when the server has not closed it: lines it sent unasked
// meanwhile are dropped, the end of the stream means a new connection is needed.
bool kept_connection_alive() {
    char buffer[512];
    int n;
    while ((n = comm_read(g.slot, buffer, sizeof buffer)) > 0) {
    }
    return n == 0 && g.connected && comm_writable(g.slot);
}

}  // namespace

bool smtp_connected() { return g.slot >= 0 && g.connected; }

Hwnd smtp_create_window(Hwnd parent) {
    if (!is_window(g.window)) g.window = create_window("InetSmtpWndClass", "", parent, 0, smtp_proc);
    return g.window;
}

Hwnd smtp_window() { return is_window(g.window) ? g.window : 0; }
bool smtp_busy() { return g.busy; }
void smtp_set_return_address(const std::string& address) { g.return_override = address; }
void smtp_set_password_source(SmtpPasswordSource source) { g.password_source = std::move(source); }
int smtp_last_local_port() { return g.local_port; }

void smtp_set_timeouts_for_tests(std::uint32_t connect_ms, std::uint32_t reply_ms, std::uint32_t line_ms) {
    g.connect_ms = connect_ms ? connect_ms : kConnectMs;
    g.reply_ms = reply_ms ? reply_ms : kReplyMs;
    g.line_ms = line_ms ? line_ms : kLineMs;
}

namespace {

int start_send(Hwnd caller, OutgoingMessage message, bool show_status, bool keep_open) {
    const MailSettings& mail = settings().mail;
    if (mail.smtp_host.empty() && return_address().empty()) return 0;
    // SECURITY: an unknown smtp_security is not taken for "none": no guess sends in the clear.
    const std::string security = read_setting("pop", "smtp_security", "none");
    const auto is = [&](const char* word) { return security.size() == std::strlen(word) && find_text_nocase(security, word); };
    SmtpClient::Security mode;
    if (is("none")) mode = SmtpClient::Security::None;
    else if (is("starttls")) mode = SmtpClient::Security::StartTls;
    else if (is("tls")) mode = SmtpClient::Security::Tls;
    else {
        console_log("SMTP: unknown smtp_security '" + header_safe(security) + "'; message not sent");
        if (show_status) show_error(caller, false, 307, mail.smtp_host);
        return 0;
    }
    if (g.busy) {
        if (show_status) show_message(caller, MESSAGE_INFORMATION, 278);
        else console_log("SMTP: busy sending another message; message to " + header_safe(message.to) + " dropped");
        return 0;
    }
    if (split_addresses(message.to).empty()) {
        if (show_status) show_error(caller, false, 371);
        else console_log("SMTP: no recipient specified for mail message");
        return 0;
    }
    g.caller = caller;
    g.message = std::move(message);
    g.show_status = show_status;
    g.keep_open = keep_open;
    if (g.slot < 0) {
        // A kept connection keeps the security it was opened with.
        g.security = mode;
        g.user = read_setting("pop", "smtp_user", "");
        g.host = mail.smtp_host;
        // Without smtp_port the port follows the security: 465 (TLS), 587 (submission), 25.
        const bool port_set = !read_setting("pop", "smtp_port", "").empty();
        g.port = port_set ? mail.smtp_port
                          : mode == SmtpClient::Security::Tls ? 465 : mode == SmtpClient::Security::StartTls ? 587 : 25;
    }
    g.peer_closed = false;
    smtp_create_window(0);
    if (g.slot >= 0 && !kept_connection_alive()) {
        g.quitting = true;
        close_connection();
    }
    if (g.slot < 0) {
        // Local ports 700-720 in turn, as classic clients did; comm falls back to any port
        // when one cannot be bound for want of the privilege.
        g.local_port = g.local_port + 1 > 720 ? 700 : g.local_port + 1;
        g.connected = false;
        g.slot = comm_open(g.window, g.host, g.port, g.local_port);
        if (g.slot < 0) {
            // The classic port is still held by an earlier connection to this server (its
            // TIME_WAIT) or by another program: any local port serves as well.
            console_logf("SMTP: local port %d unavailable; using any port", g.local_port);
            g.slot = comm_open(g.window, g.host, g.port, 0);
        }
        if (g.slot < 0) {
            if (show_status) show_error(caller, false, 307, mail.smtp_host);
            else console_log("SMTP: unable to connect to " + mail.smtp_host);
            g.caller = 0;
            return 0;
        }
        if (debug()) console_log("SMTP: connecting to SMTP server");
        status("Connecting...");
        set_timer(g.window, kSmtpConnectTimer, g.connect_ms);
        g.in_dialogue = true;
    } else {
        if (comm_async_mode()) comm_async_select(g.slot, g.window, FD_CLOSE);
        post_message(g.window, WM_SMTP_SEND, 0, 0);
    }
    g.busy = true;
    return 1;
}

}  // namespace

int smtp_send(Hwnd caller, const std::string& to, const std::string& cc, const std::string& subject,
              std::optional<std::string> body, const std::string& attachment, AttachMethod method, bool show_status,
              bool keep_open) {
    OutgoingMessage m;
    m.to = to;
    m.cc = cc;
    m.subject = subject;
    m.body = std::move(body);
    m.attachment = attachment;
    m.method = method;
    return start_send(caller, std::move(m), show_status, keep_open);
}

int smtp_send_auto_reply(const std::string& to, const std::string& subject, const std::string& text_file) {
    OutgoingMessage m;
    m.to = to;
    m.subject = subject;
    m.attachment = text_file;
    m.method = AttachMethod::Text;
    m.auto_reply = true;
    return start_send(0, std::move(m), false, false);
}

void smtp_close_kept() {
    if (g.slot < 0 || g.busy) return;
    g.quitting = true;
    close_connection();
}

XmitResult xtnd_xmit_send(Hwnd status_window, const Pop3Channel& pop, const OutgoingMessage& message) {
    if (status_window) post_message_text(status_window, WM_SMTP_STATUS, 0, "Sending...");
    if (!pop.send("XTND XMIT") || pop.reply() != 0) return XmitResult::Refused;
    OutgoingMessage m = message;
    m.seven_bit = true;  // POP3 is a 7-bit path
    if (!mail_write_message(status_window, pop.slot, m)) return XmitResult::Failed;
    if (!pop.send(".") || pop.reply() != 0) return XmitResult::Failed;
    if (status_window) post_message_text(status_window, WM_SMTP_STATUS, 0, "Sent OK");
    return XmitResult::Sent;
}
