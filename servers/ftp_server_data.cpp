// FTP server: data connections (active, and passive on a port of this end of the control
// connection), listings and file transfers.
//
// A transfer never loops inside a handler: every socket event of the data connection
// takes one bounded step (until the socket would block, or a share of bytes is moved), and
// a step that stopped at its share posts the next one behind whatever else waits in the
// queue. So sessions, the program's own clients and its windows all go on side by side.
// Binary files go out with sendfile; received data is read in large blocks and written to
// the file in large blocks. The bytes of a session's data connection pass only through
// send_data / send_file_data / receive_data.
#include "servers/ftp_server_internal.h"
#include "servers/ftp_server_tls.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "servers/server_support.h"
#include "shell/config.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ftpd {

namespace {

constexpr int kDataPortOfServer = 20;
constexpr unsigned kConnectTimeoutMs = 60000;
constexpr unsigned kStallTimeoutMs = 300000;
constexpr std::size_t kStepShare = 8u << 20;    // bytes one step moves at most
constexpr std::size_t kReadBlock = 1u << 20;    // one receive
constexpr std::size_t kFileBlock = 1u << 20;    // received bytes written to the file at once
constexpr std::size_t kTextBlock = 256u << 10;  // file bytes converted at once (ASCII)
constexpr long kDataEvents = FD_READ | FD_WRITE | FD_CLOSE;
constexpr int kBroken = -2;

Hwnd data_window() { return server().data_window; }

std::vector<char>& read_buffer() {
    static std::vector<char> buffer(kReadBlock);
    return buffer;
}

// ---- the one place where a session's data bytes move ----

int send_data(Session& s, const char* data, std::size_t count) {
    return comm_write_some(s.data_slot, data, static_cast<int>(std::min<std::size_t>(count, 1u << 30)));
}

int send_file_data(Session& s, std::size_t count) { return comm_send_file(s.data_slot, s.file, s.offset, count); }

int receive_data(Session& s, char* buffer, std::size_t length) {
    return comm_read_some(s.data_slot, buffer, static_cast<int>(length));
}

// Binary data goes from the socket into the file as it is.
int receive_data_to_file(Session& s, std::size_t length) {
    return comm_receive_to_file(s.data_slot, s.file, length, s.splice_pipe);
}

// ---- timers ----

void watch_data(const Session& s, unsigned ms) { set_timer(data_window(), kDataTimerBase + s.number, ms); }

void close_data_slot() {
    Session& s = session();
    if (s.data_slot < 0) return;
    // What the client still sent is read first, so the close is not a reset.
    char drop[512];
    for (int i = 0; i < 64 && comm_read(s.data_slot, drop, sizeof drop) > 0; ++i) {
    }
    comm_close(s.data_slot);
    s.data_slot = -1;
    s.data_connected = false;
}

// The transfer is over; the next command line may be read.
void end_transfer() {
    Session& s = session();
    abort_transfer();
    if (s.control_slot >= 0)
        post_message(server().control_window, WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
}

void data_connection_failed() {
    Session& s = session();
    console_log("FTP: unable to open data connection");
    if (s.transfer == Transfer::Receiving && s.file_created) ::unlink(s.file_path.c_str());
    end_transfer();
    reply_text("425 Can't open data connection.\r\n");
}

// A file that did not arrive whole does not stay under its name (a guest could not
// replace it).
void transfer_aborted() {
    Session& s = session();
    if (s.transfer == Transfer::Receiving && !s.file_path.empty()) ::unlink(s.file_path.c_str());
    end_transfer();
    reply_text("426 Connection closed; transfer aborted.\r\n");
}

void transfer_complete() {
    end_transfer();
    if (reply(605)) console_log("FTP: done.");
}

// The step stopped at its share: the next one waits its turn in the queue.
void post_step(Session& s) {
    if (s.step_posted) return;
    s.step_posted = true;
    post_message(data_window(), WM_COMM_READABLE, static_cast<WParam>(s.data_slot), 0);
}

// ---- sending: listings, RETR ----

// ASCII type: the local LF line ends go out as the network's CR LF (a CR LF already in
// the file stays as it is).
void append_network_lines(std::string& out, const char* data, std::size_t count, bool& after_cr) {
    out.reserve(out.size() + count + count / 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] == '\n' && !after_cr) out.push_back('\r');
        out.push_back(data[i]);
        after_cr = data[i] == '\r';
    }
}

// Sends what data_out holds. 1: all sent; 0: the socket is full; -1: the connection is gone.
// What went out is counted, not erased: a large listing is not moved up after every write.
int send_pending(Session& s, std::size_t& moved) {
    while (s.data_out_sent < s.data_out.size()) {
        const int sent = send_data(s, s.data_out.data() + s.data_out_sent, s.data_out.size() - s.data_out_sent);
        if (sent < 0) return -1;
        if (sent == 0) return 0;
        s.data_out_sent += static_cast<std::size_t>(sent);
        moved += static_cast<std::size_t>(sent);
    }
    s.data_out.clear();
    s.data_out_sent = 0;
    return 1;
}

// The listing's 150 reply goes out once the data connection is there (the client may wait
// for it before its part of the data handshake). False when the session ended.
bool announce_listing() {
    Session& s = session();
    if (s.listing_announced) return true;
    s.listing_announced = true;
    const auto& a = s.data_address;
    const unsigned port = s.data_port;
    return reply_text(format_text("150 Opened data connection for 'ls' (%u.%u.%u.%u,%u) (0 bytes).\r\n", a[0], a[1],
                                  a[2], a[3], port));
}

void listing_step() {
    Session& s = session();
    std::size_t moved = 0;
    const int result = send_pending(s, moved);
    if (result < 0)
        transfer_aborted();
    else if (result > 0)
        transfer_complete();
}

// 1: the share is used up (more to do), 0: the socket is full, -1: broken.
int binary_file_step(Session& s, std::size_t& moved) {
    while (s.remaining > 0 && moved < kStepShare) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, kStepShare - moved));
        const int sent = send_file_data(s, want);
        if (sent <= 0) return sent;
        s.remaining -= static_cast<std::uint64_t>(sent);
        moved += static_cast<std::size_t>(sent);
    }
    return 1;
}

int text_file_step(Session& s, std::size_t& moved) {
    while ((s.remaining > 0 || !s.data_out.empty()) && moved < kStepShare) {
        if (s.data_out.empty()) {
            std::vector<char>& buffer = read_buffer();
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, kTextBlock));
            const ssize_t n = ::pread(s.file, buffer.data(), want, static_cast<off_t>(s.offset));
            if (n <= 0) return -1;  // the file shrank or cannot be read
            s.offset += static_cast<std::uint64_t>(n);
            s.remaining -= static_cast<std::uint64_t>(n);
            append_network_lines(s.data_out, buffer.data(), static_cast<std::size_t>(n), s.after_cr);
        }
        const int result = send_pending(s, moved);
        if (result <= 0) return result;
    }
    return 1;
}

void file_step() {
    Session& s = session();
    std::size_t moved = 0;
    const int result = s.binary ? binary_file_step(s, moved) : text_file_step(s, moved);
    if (moved > 0) watch_data(s, kStallTimeoutMs);
    if (result < 0) {
        console_log("FTP: data connection lost!");
        transfer_aborted();
    } else if (s.remaining == 0 && s.data_out.empty()) {
        transfer_complete();
    } else if (result > 0) {
        post_step(s);
    }
}

// ---- receiving: STOR ----

// ASCII type: the network's CR LF line ends become the local LF.
void append_received(std::string& out, const char* data, std::size_t count, bool binary) {
    if (binary) {
        out.append(data, count);
        return;
    }
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i)
        if (data[i] != '\r') out.push_back(data[i]);
}

void disk_full() {
    Session& s = session();
    ::close(s.file);
    s.file = -1;
    reply(627);
    end_transfer();
    console_log("FTP: disk full on file receive.");
}

bool write_held(Session& s) {
    const bool ok = s.data_out.empty() || write_all(s.file, s.data_out.data(), s.data_out.size());
    s.data_out.clear();
    return ok;
}

void receive_complete() {
    Session& s = session();
    if (!write_held(s)) {
        disk_full();
        return;
    }
    const int fd = s.file;
    s.file = -1;
    if (::close(fd) != 0) {
        disk_full();
        return;
    }
    transfer_complete();
}

void receive_step() {
    Session& s = session();
    std::vector<char>& buffer = read_buffer();
    std::size_t moved = 0;
    while (moved < kStepShare) {
        const bool direct = s.binary && s.data_out.empty() && comm_open_splice_pipe(s.splice_pipe);
        const int n = direct ? receive_data_to_file(s, kReadBlock) : receive_data(s, buffer.data(), buffer.size());
        if (n == kReceiveFailedWrite) {
            disk_full();
            return;
        }
        if (n == kBroken) {
            transfer_aborted();
            return;
        }
        if (n < 0) {
            receive_complete();
            return;
        }
        if (n == 0) break;
        moved += static_cast<std::size_t>(n);
        if (direct) continue;
        append_received(s.data_out, buffer.data(), static_cast<std::size_t>(n), s.binary);
        if (s.data_out.size() >= kFileBlock && !write_held(s)) {
            disk_full();
            return;
        }
    }
    if (moved > 0) watch_data(s, kStallTimeoutMs);
    if (moved >= kStepShare) post_step(s);
}

// ---- events ----

void session_reuse_refused() {
    Session& s = session();
    if (s.transfer == Transfer::Receiving && s.file_created) ::unlink(s.file_path.c_str());
    end_transfer();
    reply_text("522 SSL connection failed: session reuse required\r\n");
}

// Data moves only once the data connection's TLS, if any, is complete and sound.
bool data_may_move() {
    switch (data_tls_state()) {
    case DataTls::ready: return true;
    case DataTls::waiting: return false;
    case DataTls::failed: data_connection_failed(); return false;
    case DataTls::not_resumed: session_reuse_refused(); return false;
    }
    return false;
}

void transfer_step() {
    if (session().transfer == Transfer::Listing && !announce_listing()) return;
    if (!data_may_move()) return;
    switch (session().transfer) {
    case Transfer::Listing: listing_step(); break;
    case Transfer::Sending: file_step(); break;
    case Transfer::Receiving: receive_step(); break;
    default: break;
    }
}

// The data connection is there: listings announce themselves now, then the first step.
void data_connected() {
    Session& s = session();
    s.data_connected = true;
    comm_async_select(s.data_slot, data_window(), kDataEvents);
    if (!start_data_tls()) {
        data_connection_failed();
        return;
    }
    if (s.transfer == Transfer::None) {  // a passive call ahead of its command
        advance_data_tls();
        return;
    }
    watch_data(s, kStallTimeoutMs);
    transfer_step();
}

void data_event(Session& s, unsigned message, int slot) {
    if (s.busy || !session_alive(s)) return;
    CurrentSession current(s);
    BusyGuard guard(s.busy);
    if (message == WM_COMM_CONNECTED) {
        if (slot == s.passive_slot) {
            s.passive_slot = -1;
            s.data_slot = slot;
        }
        if (slot == s.data_slot && !s.data_connected) data_connected();
        return;
    }
    if (slot != s.data_slot) return;
    if (message == WM_COMM_FAILED) {
        if (s.transfer != Transfer::None) data_connection_failed();
        return;
    }
    if (!s.data_connected) return;
    if (s.transfer != Transfer::None) transfer_step();
    else advance_data_tls();
}

void data_timer(Session& s) {
    CurrentSession current(s);
    BusyGuard guard(s.busy);
    if (s.transfer == Transfer::None) return;
    if (!s.data_connected) {
        data_connection_failed();
        return;
    }
    console_log("FTP: data connection timed out");
    transfer_aborted();
}

Session* session_with_data_fd(int fd) {
    for (const auto& s : server().sessions) {
        if (!session_alive(*s)) continue;
        for (int slot : {s->data_slot, s->passive_slot})
            if (slot >= 0 && SGETSOCKETSD(slot) == fd) return s.get();
    }
    return nullptr;
}

void socket_notify(int fd, LParam lparam) {
    Session* s = session_with_data_fd(fd);
    if (!s) return;
    const int slot = s->data_slot >= 0 && SGETSOCKETSD(s->data_slot) == fd ? s->data_slot : s->passive_slot;
    if (comm_notify_event(lparam) == FD_WRITE) {
        data_event(*s, WM_COMM_READABLE, slot);
        return;
    }
    if (const unsigned m = comm_translate_notify(slot, lparam)) data_event(*s, m, slot);
}

// A port of [servers] pasv_min_port..pasv_max_port (any port when the range is not set),
// tried from a rotating start so that sessions spread over the range.
int listen_in_range(const std::array<std::uint8_t, 4>& address) {
    const ServerSettings& cfg = settings().servers;
    if (cfg.pasv_min_port <= 0) return comm_listen_on(address, 0, data_window());
    static unsigned rotate = 0;
    const unsigned span = static_cast<unsigned>(cfg.pasv_max_port - cfg.pasv_min_port + 1);
    for (unsigned i = 0; i < span; ++i) {
        const int port = cfg.pasv_min_port + static_cast<int>((rotate + i) % span);
        const int slot = comm_listen_on(address, port, data_window());
        if (slot >= 0) {
            rotate = (rotate + i + 1) % span;
            return slot;
        }
    }
    console_log("FTP: no passive port free");
    return -1;
}

}  // namespace

bool open_data_connection() {
    Session& s = session();
    if (s.data_slot >= 0 && s.data_connected) {
        // The client called the passive port before the command.
        post_step(s);
        watch_data(s, kStallTimeoutMs);
        return true;
    }
    if (s.passive_slot >= 0) {
        watch_data(s, kConnectTimeoutMs);
        return true;
    }
    // The client's own address: no name lookup (nothing but a log line could use it).
    std::array<std::uint8_t, 4> to{};
    for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(s.data_address[i]);
    s.data_slot = comm_open_address(data_window(), to, static_cast<int>(s.data_port), kDataPortOfServer);
    if (s.data_slot < 0) return false;
    s.data_connected = false;
    watch_data(s, kConnectTimeoutMs);
    return true;
}

int open_passive_listener() {
    Session& s = session();
    close_passive();
    s.passive_slot = listen_in_range(s.local);
    if (s.passive_slot < 0) return 0;
    // SECURITY: only the client itself may call its data port (a third host cannot take
    // or plant the data, vsftpd's rule too); other callers are refused and logged.
    comm_accept_only_from(s.passive_slot, s.client);
    // The data address of the replies names the client's end of the connection.
    for (int i = 0; i < 4; ++i) s.data_address[i] = s.client[i];
    const int port = comm_local_port(s.passive_slot);
    s.data_port = static_cast<unsigned>(port);
    return port;
}

void close_passive() {
    Session& s = session();
    if (s.passive_slot >= 0) comm_close(s.passive_slot);
    s.passive_slot = -1;
    if (s.transfer == Transfer::None) close_data_slot();
}

void abort_transfer() {
    Session& s = session();
    if (s.file >= 0) ::close(s.file);
    s.file = -1;
    s.file_created = false;
    close_data_slot();
    kill_timer(data_window(), kDataTimerBase + s.number);
    s.data_out.clear();
    s.data_out.shrink_to_fit();
    s.data_out_sent = 0;
    comm_close_splice_pipe(s.splice_pipe);
    s.remaining = 0;
    s.offset = 0;
    s.after_cr = false;
    s.listing_announced = false;
    s.transfer = Transfer::None;
    ++s.transfer_id;
}

LResult data_window_proc(Hwnd, unsigned message, WParam wparam, LParam lparam) {
    const int slot = static_cast<int>(wparam);
    switch (message) {
    case WM_SOCKET_NOTIFY: socket_notify(static_cast<int>(wparam), lparam); return 0;
    case WM_TIMER: {
        kill_timer(data_window(), static_cast<unsigned>(wparam));
        const unsigned number = static_cast<unsigned>(wparam) - kDataTimerBase;
        for (const auto& s : server().sessions)
            if (s->number == number && session_alive(*s) && !s->busy) data_timer(*s);
        return 0;
    }
    case WM_COMM_URGENT:
        if (session_with_slot(slot)) {
            char mark;
            comm_read_urgent(slot, &mark, 1);
        }
        return 0;
    case WM_COMM_READABLE:
        if (Session* s = session_with_slot(slot)) {
            s->step_posted = false;
            data_event(*s, message, slot);
        }
        return 0;
    case WM_COMM_CONNECTED:
    case WM_COMM_FAILED:
    case WM_COMM_CLOSED:
        if (Session* s = session_with_slot(slot)) data_event(*s, message, slot);
        return 0;
    case WM_DESTROY: server().data_window = 0; return 0;
    default: return 0;
    }
}

}  // namespace ftpd
