// The control connection: sending commands, reading and classifying replies, the PORT
// command and the preparation of the transfer a command implies.
#include "ftp/ftp_session.h"

#include "comm/comm.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_view_hooks.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "platform/file_io.h"
#include "platform/msgbox.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

FtpSession g_session;

bool is_upper_verb(const std::string& line, const char* verb) { return line.compare(0, 4, verb) == 0; }

void upper_case_verb(std::string& line) {
    for (std::size_t i = 0; i < line.size() && i < 4; ++i)
        line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
}

// The arguments after the verb and its blank.
std::string arguments_of(const std::string& line) {
    std::string rest = line.size() > 4 ? line.substr(4) : std::string();
    ftp_trim(rest);
    return rest;
}

void flip_backslashes(std::string& name) {
    for (char& c : name)
        if (c == '\\') c = '/';
}

std::string after_last_of(const std::string& name, const char* separators) {
    const std::size_t at = name.find_last_of(separators);
    return at == std::string::npos ? name : name.substr(at + 1);
}

// ---- replies ----

bool debug_logging() { return settings().console.debug; }

std::string without_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

constexpr int kControlReadBytes = 4096;

// Refills the control input: bytes read, 0 for nothing now, -1 when the connection ended.
int read_control_input() {
    FtpSession& s = g_session;
    s.control_in.resize(kControlReadBytes);
    s.control_in_pos = 0;
    const int n = comm_read(s.control, s.control_in.data(), kControlReadBytes);
    s.control_in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

void error_reply(int code) {
    FtpSession& s = g_session;
    ftp_new_line_if_needed();
    ftp_print(s.reply.line);
    s.final_deferred = false;
    s.work_note.clear();
    if (ftp_transfer_prepared()) {
        if (s.data_flowing) s.abort = 1;
        else s.transfer_state = FTP_XFER_NONE;
    }
    s.reply_code = code < 100 ? -1 : code;
    s.reply_wait = FTP_WAIT_NONE;
}

// ---- waiting ----

bool active_state(int state) {
    return state == FTP_XFER_SENDING || state == FTP_XFER_RECEIVING || state == FTP_XFER_LISTING ||
           state == FTP_XFER_CLIPPING;
}

constexpr int kSleepSliceMs = 20;  // the longest the window's other events wait
constexpr std::uint32_t kPumpIntervalMs = 1;

int descriptor_of(int slot) { return slot >= 0 && ISSOCKET(slot) ? SGETSOCKETSD(slot) : -1; }

// Sleeps until the control connection or the data connection (or its listener) has
// something, or a slice has passed. A data connection that arrives is accepted at once
// rather than at the next poll of the console's timer.
void sleep_until_ready() {
    const FtpSession& s = g_session;
    if (queued_message_count() != 0) return;
    pollfd fds[2];
    nfds_t count = 0;
    if (const int fd = descriptor_of(s.control); fd >= 0) fds[count++] = {fd, POLLIN, 0};
    const bool listening = ftp_transfer_prepared() && !active_state(s.transfer_state);
    const bool receiving = s.data_flowing && active_state(s.transfer_state);
    // A passive data connection being made is ready when it can be written.
    const bool connecting = listening && s.data >= 0 && SGETSOCKETORIGIN(s.data) == SLOT_OUTGOING;
    if (const int fd = descriptor_of(s.data); fd >= 0 && (listening || receiving))
        fds[count++] = {fd, static_cast<short>(connecting ? POLLOUT : POLLIN), 0};
    if (count == 0) {
        wait_for_activity(kSleepSliceMs);
        return;
    }
    if (::poll(fds, count, kSleepSliceMs) <= 0) return;
    if (!listening || count != 2 || !(fds[1].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) return;
    if (!comm_async_mode()) comm_poll();
    // A call that cannot be accepted (no descriptors left) must not keep the loop awake.
    if (SGETSOCKETSTATUS(s.data) != SLOT_CONNECTED) wait_for_activity(kSleepSliceMs);
}

void show_on_own_line(const std::string& text) {
    ftp_new_line_if_needed();
    ftp_print(text);
    ftp_new_line_if_needed();
}

// The statistics and the bell tell of a transfer the server confirmed and the local side
// finished: after a 426, an abort or a failed write they would claim a complete file.
bool transfer_succeeded() {
    const FtpSession& s = g_session;
    return s.transfer_completed && !s.transfer_failed && s.reply_code >= 200 && s.reply_code < 300;
}

void show_transfer_report() {
    FtpSession& s = g_session;
    const bool succeeded = transfer_succeeded();
    if (succeeded && s.bell && s.abort == 0) message_beep();
    if (!succeeded) {
        s.status_line.clear();
        s.work_note.clear();
    }
    if (!s.verbose) {
        s.work_note.clear();
        return;
    }
    if (s.final_deferred) show_on_own_line(s.reply.line);
    if (s.work_note.compare(0, 6, "remote") == 0) {
        ftp_new_line_if_needed();
        ftp_println(s.work_note);
    }
    s.work_note.clear();
    if (!s.status_line.empty()) {
        ftp_new_line_if_needed();
        ftp_println(s.status_line);
    }
}

// A final reply with the transfer prepared but no data flowing: a data connection already
// made still delivers its data; otherwise there is nothing to wait for.
void settle_transfer_without_preliminary() {
    FtpSession& s = g_session;
    if (s.reply_wait != FTP_WAIT_NONE || !ftp_transfer_prepared() || s.data_flowing) return;
    if (active_state(s.transfer_state)) s.data_flowing = true;
    else s.transfer_state = FTP_XFER_NONE;
}

// A receive refused before any data came leaves no empty file behind.
void remove_unused_local_file() {
    FtpSession& s = g_session;
    if (s.unused_local_file.empty()) return;
    ::unlink(s.unused_local_file.c_str());
    s.unused_local_file.clear();
}

constexpr int kPortTries = 1024;  // a busy stretch of the range is stepped over

bool port_can_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

bool open_listener_on(int port) {
    FtpSession& s = g_session;
    if (!s.local_ip_known && comm_local_address(s.control, s.local_ip)) s.local_ip_known = true;
    s.data = comm_listen(port, s.data_window);
    s.data_connected_early = false;
    if (s.data < 0) return false;
    // SECURITY: the data port is announced in the clear; only the server may call it.
    int ends[8];
    if (comm_get_endpoints(s.control, ends))
        comm_accept_only_from(s.data, {static_cast<std::uint8_t>(ends[0]), static_cast<std::uint8_t>(ends[1]),
                                       static_cast<std::uint8_t>(ends[2]), static_cast<std::uint8_t>(ends[3])});
    return true;
}

constexpr unsigned kAborReplyWaitMs = 5000;

// ABOR was sent: after the transfer's own reply (426, or 226 when it had just ended) comes
// the reply to ABOR itself (226, or 225 when there was nothing left to abort).
bool abor_reply_follows() {
    const FtpSession& s = g_session;
    return s.abort == 2 && s.reply_code >= 200 && s.control >= 0;
}

// Reads the reply to ABOR, so that it is not taken for the reply to the next command. The
// command's result stays the aborted transfer's.
void read_abor_reply() {
    FtpSession& s = g_session;
    const int code = s.reply_code;
    const std::uint32_t deadline = get_tick_count() + kAborReplyWaitMs;
    s.abort = 0;
    s.reply_wait = FTP_WAIT_REPLY;
    while (s.reply_wait != FTP_WAIT_NONE && !tick_reached(deadline)) {
        pump_messages();
        const std::size_t held = s.reply.line.size();
        if (ftp_read_reply() < 0) break;
        if (s.reply_wait != FTP_WAIT_NONE && s.reply.line.size() == held && queued_message_count() == 0)
            sleep_until_ready();
    }
    s.reply_wait = FTP_WAIT_NONE;
    s.reply_code = code;
}

int result_of_code(int code) {
    if (code < 0) return -1;
    if (code >= 200 && code < 300) return 1;
    if (code >= 300 && code < 400) return -4;
    if (code >= 400 && code < 500) return 0;
    return -1;
}

}  // namespace

FtpSession& ftp_session() { return g_session; }

Hwnd ftp_window() { return is_window(g_session.window) ? g_session.window : 0; }
bool ftp_is_open() { return ftp_window() != 0; }
bool ftp_is_connected() { return ftp_is_open() && g_session.connected; }
bool ftp_is_waiting() { return g_session.reply_wait != FTP_WAIT_NONE || g_session.transfer_state != FTP_XFER_NONE; }
bool ftp_transfer_prepared() { return g_session.transfer_state != FTP_XFER_NONE; }

void ftp_send(const std::string& line) {
    FtpSession& s = g_session;
    ftp_drain();
    // One write: a line end sent on its own would wait for the peer's delayed ACK.
    const std::string wire = line + "\r\n";
    comm_write_blk(s.control, wire.data(), static_cast<int>(wire.size()));
    if (debug_logging()) {
        if (line.compare(0, 5, "PASS ") == 0) console_log("PASS " + std::string(line.size() - 5, '*'));
        else console_log(line);
    }
    s.status_line.clear();
    s.reply_wait = FTP_WAIT_REPLY;
    ftp_reply_reset(s.reply);
    s.final_deferred = false;
    s.data_flowing = false;
    s.abort = 0;
    s.transfer_failed = false;
    s.transfer_completed = false;
    if (comm_async_mode() && s.control >= 0) comm_async_select(s.control, s.window, FD_CLOSE);
}

namespace {
std::vector<std::string>* g_reply_capture = nullptr;
}  // namespace

void ftp_capture_reply_lines(std::vector<std::string>* lines) { g_reply_capture = lines; }

// Bytes of the control connection read but not yet taken as reply lines are dropped: after
// AUTH TLS they did not come through TLS.
std::size_t ftp_drop_control_input() {
    FtpSession& s = g_session;
    const std::size_t dropped = s.control_in.size() - std::min(s.control_in_pos, s.control_in.size());
    s.control_in.clear();
    s.control_in_pos = 0;
    return dropped;
}

int ftp_read_reply() {
    FtpSession& s = g_session;
    FtpReplyReader& r = s.reply;
    if (r.line_complete) {
        r.line.clear();
        r.line_complete = false;
    }
    while (!r.line_complete) {
        if (s.control_in_pos >= s.control_in.size()) {
            const int n = read_control_input();
            if (n < 0) {
                send_message(s.window, WM_COMM_CLOSED, static_cast<WParam>(s.control), 0);
                s.reply_code = -1;
                s.final_deferred = false;
                s.work_note.clear();
                return -1;
            }
            if (n == 0) return 0;
        }
        s.control_in_pos += ftp_reply_feed(r, s.control_in.data() + s.control_in_pos, s.control_in.size() - s.control_in_pos);
    }
    const std::string& line = r.line;
    if (g_reply_capture) g_reply_capture->push_back(line);
    int code = 0;
    const FtpReplyLine kind = ftp_reply_classify(r, code);
    if (kind == FtpReplyLine::Text) {
        if (s.verbose) ftp_print(line);
        return 0;
    }
    if (kind == FtpReplyLine::Unreadable) {
        s.transfer_state = FTP_XFER_NONE;
        s.reply_wait = FTP_WAIT_NONE;
        s.reply_code = -1;
        return -1;
    }
    if (debug_logging()) console_log(without_line_end(line));
    if (code >= 100 && code < 400) {
        s.reply_code = code;
        if (s.verbose && !s.final_deferred) ftp_print(line);
        if (code < 200) {
            if (ftp_transfer_prepared()) {
                s.final_deferred = true;
                s.data_flowing = true;
            }
        } else {
            s.reply_wait = FTP_WAIT_NONE;
        }
        return 0;
    }
    error_reply(code);
    return -1;
}

int ftp_wait_reply() { return ftp_wait_reply_until(0); }

int ftp_wait_reply_until(std::uint32_t deadline) {
    FtpSession& s = g_session;
    const bool timed = deadline != 0;
    std::uint32_t last_pump = get_tick_count() - kPumpIntervalMs;
    while (s.reply_wait != FTP_WAIT_NONE || s.transfer_state != FTP_XFER_NONE) {
        // Queued messages are handled between every two steps; the desktop's own events are
        // collected at least every millisecond, not after each 512 bytes.
        const std::size_t queued = queued_message_count();
        if (queued != 0 || get_tick_count() - last_pump >= kPumpIntervalMs) {
            pump_messages();
            last_pump = get_tick_count();
        }
        bool busy = queued != 0;
        if (s.reply_wait != FTP_WAIT_NONE) {
            const std::size_t held = s.reply.line.size();
            const bool was_complete = s.reply.line_complete;
            if (ftp_read_reply() < 0) break;
            busy = busy || s.reply.line.size() != held || s.reply.line_complete != was_complete;
            settle_transfer_without_preliminary();
        }
        if (active_state(s.transfer_state) && s.data_flowing) {
            ftp_transfer_step();
            busy = busy || s.step_result != 0;
        }
        if (timed && tick_reached(deadline)) {
            s.reply_code = -1;
            break;
        }
        const bool more = s.reply_wait != FTP_WAIT_NONE || s.transfer_state != FTP_XFER_NONE;
        if (more && !busy) sleep_until_ready();
    }
    show_transfer_report();
    if (abor_reply_follows()) read_abor_reply();
    ftp_close_local_file();
    remove_unused_local_file();
    // A listener that PORT opened stays for the transfer command once PORT is accepted.
    const bool accepted = s.reply_code >= 200 && s.reply_code < 300;
    if (!(s.listener_awaits_command && accepted)) ftp_close_data();
    s.transfer_state = FTP_XFER_NONE;
    s.data_flowing = false;
    s.reply_wait = FTP_WAIT_NONE;
    if (comm_async_mode() && s.control >= 0) comm_async_select(s.control, s.window, FD_READ | FD_CLOSE);
    // What came after the reply is shown as text the server sent unasked.
    if (s.control_in_pos < s.control_in.size() && s.control >= 0)
        post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.control), 0);
    const int result = result_of_code(s.reply_code);
    return s.transfer_failed && result == 1 ? -1 : result;
}

bool ftp_drain() {
    FtpSession& s = g_session;
    if (s.control_in_pos < s.control_in.size()) ftp_print(s.control_in.substr(s.control_in_pos));
    s.control_in.clear();
    s.control_in_pos = 0;
    char buf[64];
    while (s.control >= 0) {
        const int n = comm_read(s.control, buf, 63);
        if (n < 0) return false;
        if (n == 0) break;
        ftp_print(std::string(buf, static_cast<std::size_t>(n)));
    }
    return true;
}

int ftp_port() {
    FtpSession& s = g_session;
    if (!s.sendport) {
        s.data_port = 20;
        s.passive_connection = false;
        return 20;
    }
    // Ports the system has handed out for other connections (the range overlaps its own
    // ephemeral ports) are passed over: the listener could not take them.
    std::uint16_t port = 0;
    for (int tries = 0; tries < kPortTries; ++tries) {
        if (s.port_counter < 40000) s.port_counter = static_cast<std::uint16_t>((get_tick_count() & 0x3FFF) + 40000);
        port = s.port_counter--;
        if (port_can_listen(port)) break;
    }
    s.data_port = port;
    ftp_close_data();
    s.passive_connection = false;
    if (open_listener_on(port)) s.listener_awaits_command = true;
    unsigned char a[4] = {0, 0, 0, 0};
    comm_local_address(s.control, a);
    char line[64];
    std::snprintf(line, sizeof line, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], port >> 8, port & 0xFF);
    ftp_send(line);
    return port;
}

namespace {

// 5xx: the server does not offer the command (not being logged in is another matter).
bool refuses_for_good(int code) { return code >= 500 && code != 530; }

// The data connection to `port` of the server at the other end of the control connection.
bool connect_passive(int port) {
    FtpSession& s = g_session;
    int ends[8];
    if (!comm_get_endpoints(s.control, ends)) return false;
    char host[24];
    std::snprintf(host, sizeof host, "%d.%d.%d.%d", ends[0], ends[1], ends[2], ends[3]);
    s.data = comm_open(s.data_window, host, port, 0);
    s.data_connected_early = false;
    s.passive_connection = true;
    if (s.data < 0) return false;
    s.listener_awaits_command = true;
    return true;
}

// One passive command and its reply: 1 connection started, 0 failed, -1 refused for good
// (or answered with no port in it).
int try_passive(const char* verb) {
    FtpSession& s = g_session;
    ftp_close_data();
    ftp_send(verb);
    if (ftp_wait_reply() != 1) return refuses_for_good(s.reply_code) ? -1 : 0;
    int port = 0;
    unsigned char named[4];
    const bool epsv = verb[0] == 'E';
    if (!(epsv ? ftp_parse_epsv(s.reply.line, port) : ftp_parse_pasv(s.reply.line, named, port))) return -1;
    // SECURITY: the address in a PASV reply is not used. A hostile or confused server could
    // name another host and have the client connect there (and send it a file); the data
    // connection goes to the server the control connection talks to.
    return connect_passive(port) ? 1 : 0;
}

// "STOR local [remote]": the local file (or the clipboard) and the line to send.
int prepare_send(std::string& line) {
    FtpSession& s = g_session;
    std::string rest = arguments_of(line);
    std::string local, remote;
    ftp_next_word(rest, local);
    ftp_next_word(rest, remote);
    const bool clipboard = strcasecmp(local.c_str(), "clipboard") == 0;
    if (remote.empty()) {
        if (clipboard) {
            ftp_println("Must specify remote filename when transferring Clipboard!");
            s.local_open_failed = true;
            return -1;
        }
        remote = after_last_of(local, ":/\\");
    }
    flip_backslashes(remote);
    line = "STOR " + remote;
    s.remote_name = remote;
    s.local_name = local;
    if (clipboard) {
        const auto& read_clipboard = ftp_view_hooks().clipboard_text;
        if (!read_clipboard) {
            ftp_println("Unable to open clipboard!");
            s.local_open_failed = true;
            return -1;
        }
        const std::optional<std::string> text = read_clipboard();
        if (!text) {
            ftp_println("No text data available in clipboard!");
            s.local_open_failed = true;
            return -1;
        }
        s.clipboard_text = *text;
        s.clipboard_pos = 0;
        s.clipboard_open = true;
        s.transfer_state = FTP_XFER_CLIP;
        return 1;
    }
    s.local_file = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (s.local_file >= 0 && (::fstat(s.local_file, &st) != 0 || S_ISDIR(st.st_mode))) ftp_close_local_file();
    if (s.local_file < 0) {
        ftp_println(local + ": Cannot open file to transfer.");
        s.local_open_failed = true;
        return -1;
    }
    s.transfer_state = FTP_XFER_SEND;
    return 1;
}

// The local name of a received file: its last part shortened where the directory keeps
// short names, placed in the save directory when no directory is named, made unique.
std::string receive_path(const std::string& local) {
    const std::size_t cut = [&] {
        for (std::size_t i = local.size(); i > 0; --i) {
            const unsigned char c = static_cast<unsigned char>(local[i - 1]);
            if (c == '/' || c == '\\' || c == ':' || c == ']' || c <= ' ') return i;
        }
        return std::size_t{0};
    }();
    std::string head = local.substr(0, cut);
    std::string tail = local.substr(cut);
    const bool in_save_dir = local.find_first_of("/\\") == std::string::npos;
    const std::string dir = in_save_dir ? settings().ftp.savedir : (head.empty() ? std::string(".") : head);
    if (directory_keeps_short_names(dir)) to_short_name(tail);
    std::string path = in_save_dir ? settings().ftp.savedir + "/" + head + tail : head + tail;
    ftp_unique_name(path);
    return path;
}

// "RETR remote [local]".
int prepare_receive(std::string& line) {
    FtpSession& s = g_session;
    std::string rest = arguments_of(line);
    std::string remote, local;
    ftp_next_word(rest, remote);
    ftp_next_word(rest, local);
    if (local.empty()) local = remote;
    const std::string path = receive_path(local);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) s.local_file = -1;
    else if (exists) s.local_file = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    else s.local_file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (s.local_file >= 0 && !exists) s.unused_local_file = path;
    s.local_file_receives = s.local_file >= 0;
    s.file_buffer.clear();
    if (s.local_file < 0) {
        ftp_println("Cannot open file to receive: " + path);
        s.local_open_failed = true;
        return -1;
    }
    flip_backslashes(remote);
    line = "RETR " + remote;
    s.remote_name = remote;
    s.local_name = path;
    s.transfer_state = FTP_XFER_RECEIVE;
    return 1;
}

// The listener of the prepared transfer: the one PORT opened, or a new one (sendport off).
bool open_data_listener() {
    FtpSession& s = g_session;
    if (s.listener_awaits_command && s.data >= 0) {
        s.listener_awaits_command = false;
    } else if (s.passive_connection || !open_listener_on(s.data_port)) {
        // A passive data connection that failed cannot be listened for instead.
        return false;
    }
    if (!s.data_connected_early) set_timer(s.data_window, FTP_DATA_TIMER, kFtpDataTimeoutMs);
    return true;
}

// A command that is not sent leaves no listener behind for it.
int abandon_listener() {
    if (g_session.listener_awaits_command) ftp_close_data();
    return -1;
}

}  // namespace

int ftp_passive() {
    FtpSession& s = g_session;
    if (!s.epsv_refused) {
        if (const int r = try_passive("EPSV"); r >= 0) return r;
        s.epsv_refused = true;
    }
    if (!s.pasv_refused) {
        if (const int r = try_passive("PASV"); r >= 0) return r;
        s.pasv_refused = true;
    }
    if (!s.passive_refusal_said) {
        ftp_new_line_if_needed();
        ftp_println("Passive mode refused; using PORT.");
        s.passive_refusal_said = true;
    }
    return -1;
}

int ftp_command(std::string line) {
    FtpSession& s = g_session;
    s.transfer_state = FTP_XFER_NONE;
    upper_case_verb(line);
    if (is_upper_verb(line, "STOR")) {
        if (prepare_send(line) < 0) return abandon_listener();
    } else if (is_upper_verb(line, "RETR")) {
        if (prepare_receive(line) < 0) return abandon_listener();
    } else if (is_upper_verb(line, "LIST") || is_upper_verb(line, "NLST")) {
        if (s.capture_mode) s.capture.clear();
        s.transfer_state = FTP_XFER_LIST;
    } else if (is_upper_verb(line, "TYPE") && line.size() > 5) {
        const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(line[5])));
        if (t == 'I') s.binary = true;
        if (t == 'A') s.binary = false;
    }
    if (!ftp_transfer_prepared() && s.listener_awaits_command) ftp_close_data();
    if (ftp_transfer_prepared() && !open_data_listener()) {
        ftp_close_local_file();
        remove_unused_local_file();
        s.clipboard_open = false;
        s.transfer_state = FTP_XFER_NONE;
        return -1;
    }
    ftp_send(line);
    if (ftp_transfer_prepared() && s.data_connected_early) {
        s.data_connected_early = false;
        ftp_transfer_step();
    }
    return 1;
}

void ftp_close_data() {
    FtpSession& s = g_session;
    s.listener_awaits_command = false;
    s.data_connected_early = false;
    if (s.data >= 0) {
        comm_close(s.data);
        s.data = -1;
    }
    if (is_window(s.data_window)) kill_timer(s.data_window, FTP_DATA_TIMER);
}

bool ftp_flush_local_file() {
    FtpSession& s = g_session;
    const bool written = !s.local_file_receives || s.file_buffer.empty() ||
                         (s.local_file >= 0 && write_all(s.local_file, s.file_buffer.data(), s.file_buffer.size()));
    s.file_buffer.clear();
    s.file_buffer_pos = 0;
    return written;
}

void ftp_close_local_file() {
    FtpSession& s = g_session;
    ftp_flush_local_file();
    s.local_file_receives = false;
    if (s.local_file >= 0) {
        ::close(s.local_file);
        s.local_file = -1;
    }
}
