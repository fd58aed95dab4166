// FTP server: active-mode data connections, listings and file transfers.
//
// Data moves in large blocks: a transfer loops inside the data window's handler, pumping
// messages between blocks and sleeping on the socket when it has to wait, so the program
// stays responsive and no time is lost between poll ticks. After every pump the transfer
// checks that it is still the current one, because the client may have gone or the server
// may have been switched off meanwhile (which closes the file and the connection).
#include "servers/ftp_server_internal.h"

#include "comm/comm.h"
#include "servers/server_support.h"
#include "log/console_log.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ftpd {

namespace {

constexpr unsigned kConnectTimer = 8;
constexpr unsigned kConnectTimeoutMs = 60000;
constexpr int kDataPortOfServer = 20;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kListingBlock = 16 * 1024;
constexpr std::uint32_t kReceiveIdleMs = 300000;
constexpr int kWaitSliceMs = 20;

bool still_current(unsigned id) {
    const Session& s = session();
    return s.transfer_id == id && s.transfer != Transfer::None;
}

void close_data_slot() {
    Session& s = session();
    if (s.data_slot < 0) return;
    char drop[512];
    for (int i = 0; i < 64 && comm_read(s.data_slot, drop, sizeof drop) > 0; ++i) {
    }
    comm_close(s.data_slot);
    s.data_slot = -1;
}

// The transfer is over; the next command line may be read.
void end_transfer() {
    Session& s = session();
    abort_transfer();
    if (s.control_slot >= 0) post_message(s.control_window, WM_COMM_READABLE, static_cast<WParam>(s.control_slot), 0);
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

// ---- listings ----

void send_listing() {
    Session& s = session();
    const unsigned id = s.transfer_id;
    const auto& a = s.data_address;
    if (!reply_text(format_text("150 Opened data connection for 'ls' (%u.%u.%u.%u,%u) (0 bytes).\r\n", a[0], a[1], a[2],
                                a[3], s.data_port)) ||
        !still_current(id))
        return;
    std::string block;
    std::size_t next = 0;
    while (next < s.listing.size() || !block.empty()) {
        while (next < s.listing.size() && block.size() < kListingBlock) {
            const std::string& entry = s.listing[next++];
            if (!entry.empty() && entry[0] != '.') block += entry + "\r\n";
        }
        if (block.empty()) break;
        const int sent = comm_write_blk(s.data_slot, block.data(), static_cast<int>(block.size()));
        if (!still_current(id)) return;
        if (sent != static_cast<int>(block.size())) {
            transfer_aborted();
            return;
        }
        block.clear();
        pump_messages();
        if (!still_current(id)) return;
    }
    transfer_complete();
}

// ---- RETR ----

// ASCII type: the local LF line ends go out as the network's CR LF (a CR LF already in
// the file stays as it is).
std::string to_network_lines(const char* data, std::size_t count, bool& after_cr) {
    std::string out;
    out.reserve(count + count / 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] == '\n' && !after_cr) out.push_back('\r');
        out.push_back(data[i]);
        after_cr = data[i] == '\r';
    }
    return out;
}

bool send_block(int slot, const char* data, std::size_t count) {
    return comm_write_blk(slot, data, static_cast<int>(count)) == static_cast<int>(count);
}

void send_file() {
    Session& s = session();
    const unsigned id = s.transfer_id;
    const auto buffer = std::make_unique<char[]>(kBlock);
    bool after_cr = false;
    while (s.remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, kBlock));
        const ssize_t n = ::read(s.file, buffer.get(), want);
        if (n <= 0) {
            transfer_aborted();  // the file shrank or cannot be read
            return;
        }
        const std::size_t count = static_cast<std::size_t>(n);
        const bool sent = s.binary ? send_block(s.data_slot, buffer.get(), count) : [&] {
            const std::string lines = to_network_lines(buffer.get(), count, after_cr);
            return send_block(s.data_slot, lines.data(), lines.size());
        }();
        if (!still_current(id)) return;
        if (!sent) {
            console_log("FTP: data connection lost!");
            transfer_aborted();
            return;
        }
        s.remaining -= count;
        pump_messages();
        if (!still_current(id)) return;
    }
    transfer_complete();
}

// ---- STOR ----

constexpr int kReset = -2;

// n > 0 bytes, 0 for nothing now, -1 at the orderly end of the stream, kReset when the
// connection broke (a reset is a failed transfer, not the end of the file).
int receive_some(int slot, char* buffer, std::size_t length) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return kReset;
    const ssize_t n = ::recv(fd, buffer, length, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return kReset;
}

// ASCII type: the network's CR LF line ends become the local LF.
void append_received(std::string& out, const char* data, int count, bool binary) {
    if (binary) {
        out.append(data, static_cast<std::size_t>(count));
        return;
    }
    for (int i = 0; i < count; ++i)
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

void receive_file() {
    Session& s = session();
    const unsigned id = s.transfer_id;
    const auto buffer = std::make_unique<char[]>(kBlock);
    std::string out;
    out.reserve(kBlock + kBlock / 2);
    std::uint32_t last_progress = get_tick_count();
    std::size_t since_pump = 0;
    for (;;) {
        const int n = receive_some(s.data_slot, buffer.get(), kBlock);
        if (n == kReset) {
            transfer_aborted();
            return;
        }
        if (n < 0) break;
        if (n > 0) {
            append_received(out, buffer.get(), n, s.binary);
            since_pump += static_cast<std::size_t>(n);
            last_progress = get_tick_count();
            if (out.size() >= kBlock) {
                if (!write_all(s.file, out.data(), out.size())) {
                    disk_full();
                    return;
                }
                out.clear();
            }
            if (since_pump < kBlock) continue;
        }
        since_pump = 0;
        pump_messages();
        if (!still_current(id)) return;
        if (n == 0) {
            if (get_tick_count() - last_progress >= kReceiveIdleMs) {
                transfer_aborted();
                return;
            }
            wait_for_fd(SGETSOCKETSD(s.data_slot), POLLIN, kWaitSliceMs);
            if (!still_current(id)) return;
        }
    }
    if (!write_all(s.file, out.data(), out.size())) {
        disk_full();
        return;
    }
    const int fd = s.file;
    s.file = -1;
    if (::close(fd) != 0) {
        reply(627);
        end_transfer();
        console_log("FTP: disk full on file receive.");
        return;
    }
    transfer_complete();
}

void data_event(unsigned message, int slot) {
    Session& s = session();
    if (s.data_busy || slot != s.data_slot || s.transfer == Transfer::None) return;
    BusyGuard guard(s.data_busy);
    if (message == WM_COMM_FAILED) {
        data_connection_failed();
        return;
    }
    if (message == WM_COMM_CONNECTED) comm_widen_buffers(slot);
    switch (s.transfer) {
    case Transfer::Listing:
        if (message == WM_COMM_CONNECTED) send_listing();
        break;
    case Transfer::Sending:
        if (message == WM_COMM_CONNECTED) send_file();
        break;
    case Transfer::Receiving: receive_file(); break;
    default: break;
    }
}

}  // namespace

bool open_data_connection() {
    Session& s = session();
    const auto& a = s.data_address;
    const std::string host = format_text("%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    s.data_slot = comm_open(s.data_window, host, static_cast<int>(s.data_port), kDataPortOfServer);
    if (s.data_slot < 0) return false;
    set_timer(s.data_window, kConnectTimer, kConnectTimeoutMs);
    return true;
}

void abort_transfer() {
    Session& s = session();
    if (s.file >= 0) ::close(s.file);
    s.file = -1;
    s.file_created = false;
    close_data_slot();
    kill_timer(s.data_window, kConnectTimer);
    s.listing.clear();
    s.remaining = 0;
    s.transfer = Transfer::None;
    ++s.transfer_id;
}

LResult data_window_proc(Hwnd, unsigned message, WParam wparam, LParam lparam) {
    Session& s = session();
    switch (message) {
    case WM_SOCKET_NOTIFY:
        if (s.data_slot >= 0 && SGETSOCKETSD(s.data_slot) == static_cast<int>(wparam)) {
            const int slot = s.data_slot;
            if (const unsigned m = comm_translate_notify(slot, lparam)) data_event(m, slot);
        }
        return 0;
    case WM_TIMER:
        if (wparam == kConnectTimer) {
            kill_timer(s.data_window, kConnectTimer);
            data_event(WM_COMM_FAILED, s.data_slot);
        }
        return 0;
    case WM_COMM_CONNECTED:
    case WM_COMM_FAILED:
        kill_timer(s.data_window, kConnectTimer);
        data_event(message, static_cast<int>(wparam));
        return 0;
    case WM_COMM_URGENT:
        if (static_cast<int>(wparam) == s.data_slot) {
            char mark;
            comm_read_urgent(s.data_slot, &mark, 1);
        }
        return 0;
    case WM_COMM_READABLE:
    case WM_COMM_CLOSED: data_event(message, static_cast<int>(wparam)); return 0;
    case WM_DESTROY: s.data_window = 0; return 0;
    default: return 0;
    }
}

}  // namespace ftpd
