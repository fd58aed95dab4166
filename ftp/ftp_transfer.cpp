// The data-transfer state machine: file send (binary or ASCII), file receive, listings to
// the screen or the capture buffer, clipboard send; hash marks, abort and statistics; the
// names of received files; the hidden data window that owns the data slot.
#include "comm/comm.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_tls.h"
#include "platform/msgbox.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr char kCtrlZ = 26;
constexpr std::size_t kFileBufferBytes = 1 << 20;  // received bytes go to the disk in writes of this size

// The data connection's bytes are read and written here and nowhere else.
int read_data(char* buffer, int length) { return comm_read(ftp_session().data, buffer, length); }
int write_data(const char* buffer, int length) { return comm_write_blk(ftp_session().data, buffer, length); }

FtpSession& session() { return ftp_session(); }

void hash_marks(long before, long added) {
    if (!session().hash) return;
    const long marks = (before % kFtpHashBytes + added) / kFtpHashBytes;
    for (long i = 0; i < marks; ++i) {
        ftp_print("#");
        if (ftp_output_column() >= ftp_line_width()) ftp_println();
    }
}

void count_bytes(long n) {
    FtpSession& s = session();
    const long before = s.bytes;
    s.bytes += n;
    hash_marks(before, n);
}

void start_clock() {
    FtpSession& s = session();
    s.start_tick = get_tick_count();
    s.status_line.clear();
    s.bytes = 0;
}

// Reads the data connection to its end, so the server's reply to ABOR can follow; a server
// that keeps it open is given up on at the deadline or at a second interrupt.
void drain_data_connection() {
    FtpSession& s = session();
    const std::uint32_t deadline = get_tick_count() + s.abort_drain_ms;
    s.draining = true;
    s.stop_draining = false;
    s.wire.resize(kFtpStepBytes);
    while (s.data >= 0 && !s.stop_draining && !tick_reached(deadline)) {
        const int n = read_data(s.wire.data(), kFtpStepBytes);
        if (n < 0) break;
        if (n > 0) continue;
        pump_messages();
        if (s.data >= 0 && SGETSOCKETSD(s.data) >= 0 && !s.stop_draining)
            wait_for_fd(SGETSOCKETSD(s.data), POLLIN, static_cast<int>(std::max<std::int32_t>(
                                                           1, static_cast<std::int32_t>(deadline - get_tick_count()))));
    }
    s.draining = false;
    s.stop_draining = false;
}

void send_abor() {
    FtpSession& s = session();
    comm_write_blk(s.control, "ABOR\r\n", 6);
}

void show_interrupted() {
    ftp_new_line_if_needed();
    ftp_println("^C...");
}

void release_clipboard() {
    FtpSession& s = session();
    s.clipboard_open = false;
    s.clipboard_text.clear();
    s.clipboard_pos = 0;
}

// ---- reading the local file ----

// Up to `want` bytes of the local file into `out`: the count, 0 at its end, -1 on an error.
int read_local(char* out, std::size_t want) {
    for (;;) {
        const ssize_t n = ::read(session().local_file, out, want);
        if (n >= 0 || errno != EINTR) return static_cast<int>(n);
    }
}

// ASCII: LF becomes CR LF, CR and Ctrl-Z are dropped.
void text_to_wire(const char* in, std::size_t n, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = in[i];
        if (c == '\r' || c == kCtrlZ) continue;
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
}

// The transfer fails whatever the server's reply says; `why` is shown on a line of its own.
void fail_transfer(const std::string& why) {
    session().transfer_failed = true;
    ftp_new_line_if_needed();
    ftp_println(why);
}

// The local file could not be read or written.
void fail_local_file(int error) { fail_transfer(session().local_name + ": " + std::strerror(error)); }

// Fills the work buffer with the next step of the file; false when nothing more was read.
bool fill_from_file() {
    FtpSession& s = session();
    const std::size_t want = static_cast<std::size_t>(std::min<long>(kFtpStepBytes, std::max<long>(s.remaining, 0)));
    if (want == 0) return false;
    std::string& raw = s.binary ? s.work : s.file_buffer;
    raw.resize(want);
    const int n = read_local(raw.data(), want);
    if (n < 0) fail_local_file(errno);  // the server may keep what came
    if (n <= 0) return false;
    raw.resize(static_cast<std::size_t>(n));
    if (!s.binary) text_to_wire(raw.data(), raw.size(), s.work);
    s.remaining -= n;
    s.buffer_offset = 0;
    s.buffer_length = static_cast<int>(s.work.size());
    return true;
}

// Writes the unsent rest of the work buffer. -1 on a comm error.
int write_buffer() {
    FtpSession& s = session();
    const int rest = s.buffer_length - s.buffer_offset;
    if (rest <= 0) return 0;
    const int n = write_data(s.work.data() + s.buffer_offset, rest);
    if (n < 0) return -1;
    s.buffer_offset += n;
    count_bytes(n);
    return n;
}

bool buffer_empty() { return session().buffer_offset >= session().buffer_length; }

void comm_error_on_send() {
    console_log("ftp: comm error, transfer aborting");
    session().step_comm_error = true;
}

// ---- the states ----

int step_send() {
    FtpSession& s = session();
    if (buffer_empty()) {
        if (!fill_from_file()) return -1;
        // An ASCII chunk of nothing but CR and Ctrl-Z leaves the buffer empty.
        if (buffer_empty()) return s.remaining <= 0 ? -1 : 1;
    }
    const int n = write_buffer();
    if (n < 0) {
        comm_error_on_send();
        return -1;
    }
    if (buffer_empty() && s.remaining <= 0) return -1;
    return n;
}

// ---- writing the received file ----

// ASCII: CR LF from the wire is stored as LF, a bare CR is kept. A CR at the end of a step
// waits for the next byte.
void append_text_from_wire(std::string& out, const char* in, std::size_t n, bool& held_cr) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = in[i];
        if (held_cr) {
            held_cr = false;
            if (c != '\n') out.push_back('\r');
        }
        if (c == '\r') held_cr = true;
        else out.push_back(c);
    }
}

// The last bytes go to the disk and the file is closed; false when either failed.
bool finish_received_file() {
    FtpSession& s = session();
    if (s.held_cr) s.file_buffer.push_back('\r');
    s.held_cr = false;
    if (!ftp_flush_local_file()) return false;
    const int fd = s.local_file;
    s.local_file = -1;
    s.local_file_receives = false;
    return fd < 0 || ::close(fd) == 0;
}

// A received file that could not be written completely: the server is told to stop, and the
// transfer fails whatever its reply says.
void fail_received_file(int error) {
    fail_local_file(error);
    send_abor();
    session().abort = 2;
    ftp_close_local_file();
}

// A TLS data connection that ended without close_notify was cut: what came is not all.
void fail_cut_transfer() { fail_transfer("The data connection was cut before the end: the transfer is incomplete."); }

int step_receive() {
    FtpSession& s = session();
    // Binary bytes land in the file buffer as they are; ASCII goes through the conversion.
    std::string& in = s.binary ? s.file_buffer : s.wire;
    const std::size_t held = s.binary ? in.size() : 0;
    in.resize(held + kFtpStepBytes);
    const int n = read_data(in.data() + held, kFtpStepBytes);
    in.resize(held + static_cast<std::size_t>(std::max(n, 0)));
    if (n == 0) return 0;
    if (n < 0) {
        if (!finish_received_file()) fail_received_file(errno);
        else if (ftp_tls_data_cut()) fail_cut_transfer();
        return -1;
    }
    if (!s.binary) append_text_from_wire(s.file_buffer, in.data(), in.size(), s.held_cr);
    if (s.file_buffer.size() >= kFileBufferBytes && !ftp_flush_local_file()) {
        fail_received_file(errno);
        drain_data_connection();
        return -1;
    }
    count_bytes(n);
    return n;
}

void capture_listing(const char* data, int n) {
    FtpSession& s = session();
    if (s.capture_overflow) return;
    if (s.capture_whole) {
        s.capture.append(data, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t room = kFtpCaptureMax - std::min(kFtpCaptureMax, s.capture.size());
    if (static_cast<std::size_t>(n) < room) {
        s.capture.append(data, static_cast<std::size_t>(n));
        return;
    }
    s.capture.append(data, room);
    ftp_new_line_if_needed();
    ftp_println("Error: capture buffer overflow");
    s.capture_overflow = true;
}

int step_listing() {
    FtpSession& s = session();
    s.wire.resize(kFtpStepBytes);
    const int n = read_data(s.wire.data(), kFtpStepBytes);
    if (n < 0 && ftp_tls_data_cut()) fail_cut_transfer();
    if (n <= 0) return n;
    if (s.capture_mode) capture_listing(s.wire.data(), n);
    else ftp_print(std::string(s.wire.data(), static_cast<std::size_t>(n)));
    s.bytes += n;
    return n;
}

int step_clipboard() {
    FtpSession& s = session();
    if (buffer_empty()) {
        const std::size_t left = s.clipboard_text.size() - std::min(s.clipboard_pos, s.clipboard_text.size());
        const std::size_t take = std::min<std::size_t>(kFtpStepBytes, left);
        s.work.assign(s.clipboard_text, s.clipboard_pos, take);
        s.clipboard_pos += take;
        s.buffer_offset = 0;
        s.buffer_length = static_cast<int>(take);
    }
    const int n = write_buffer();
    if (n < 0) {
        release_clipboard();
        comm_error_on_send();
        return -1;
    }
    if (buffer_empty() && s.clipboard_pos >= s.clipboard_text.size()) {
        release_clipboard();
        return -1;
    }
    return n;
}

int first_step(int next_state) {
    FtpSession& s = session();
    // The transfer command has gone out, so the server is ready for the data handshake.
    if (!ftp_tls_secure_data()) {
        s.transfer_failed = true;
        return -1;
    }
    start_clock();
    s.buffer_offset = 0;
    s.buffer_length = 0;
    s.capture_overflow = false;
    if (next_state == FTP_XFER_RECEIVING) s.unused_local_file.clear();
    s.held_cr = false;
    s.file_buffer.clear();
    s.file_buffer_pos = 0;
    if (next_state == FTP_XFER_SENDING) {
        struct stat st {};
        s.remaining = ::fstat(s.local_file, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }
    s.transfer_state = next_state;
    return 0;
}

int step_abort() {
    FtpSession& s = session();
    switch (s.transfer_state) {
    case FTP_XFER_SEND: break;
    case FTP_XFER_SENDING: ftp_close_local_file(); break;
    case FTP_XFER_RECEIVE:
    case FTP_XFER_LIST:
        s.abort = 2;
        send_abor();
        show_interrupted();
        return -1;
    case FTP_XFER_RECEIVING:
    case FTP_XFER_LISTING:
        s.abort = 2;
        send_abor();
        show_interrupted();
        drain_data_connection();
        return -1;
    case FTP_XFER_CLIP:
        send_abor();
        break;
    case FTP_XFER_CLIPPING: release_clipboard(); break;
    default: break;
    }
    show_interrupted();
    s.abort = 2;
    return -1;
}

int run_state() {
    FtpSession& s = session();
    if (s.abort == 1) return step_abort();
    switch (s.transfer_state) {
    case FTP_XFER_SEND: return first_step(FTP_XFER_SENDING);
    case FTP_XFER_SENDING: return step_send();
    case FTP_XFER_RECEIVE: return first_step(FTP_XFER_RECEIVING);
    case FTP_XFER_RECEIVING: return step_receive();
    case FTP_XFER_LIST: return first_step(FTP_XFER_LISTING);
    case FTP_XFER_LISTING: return step_listing();
    case FTP_XFER_CLIP: return first_step(FTP_XFER_CLIPPING);
    case FTP_XFER_CLIPPING: return step_clipboard();
    default: return 0;
    }
}

void complete_transfer(int finished_state) {
    FtpSession& s = session();
    s.transfer_completed = !s.transfer_failed && s.abort == 0 && !s.step_comm_error;
    if (s.verbose && s.transfer_completed) {
        double seconds = static_cast<double>(get_tick_count() - s.start_tick) * 0.001;
        if (seconds == 0.0) seconds = 1.0;
        const double rate = static_cast<double>(s.bytes) / (1024.0 * seconds);
        if (finished_state == FTP_XFER_SENDING || finished_state == FTP_XFER_RECEIVING)
            s.work_note = "remote file: " + s.remote_name + "  local file: " + s.local_name;
        char line[160];
        std::snprintf(line, sizeof line, "Transferred %ld bytes in %01.2lf second(s) (%01.3lf Kbytes/sec)", s.bytes,
                      seconds, rate);
        s.status_line = line;
    }
    ftp_close_local_file();
    ftp_close_data();
    release_clipboard();
    s.transfer_state = FTP_XFER_NONE;
    s.step_result = 0;
    s.data_flowing = false;
    if (s.step_comm_error) {
        s.step_comm_error = false;
        s.reply_code = -1;
        s.reply_wait = FTP_WAIT_NONE;
        s.final_deferred = false;
    }
}

}  // namespace

void ftp_transfer_step() {
    FtpSession& s = session();
    const int state = s.transfer_state;
    s.step_result = run_state();
    if (s.step_result == -1) complete_transfer(state);
}

bool ftp_unique_name(std::string& name) {
    auto exists = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    const std::string original = name;
    char counter = '1';
    while (exists(name)) {
        const std::size_t at = name.find_last_of("./\\:");
        if (at == std::string::npos || name[at] != '.') {
            name += ".~0";
            continue;
        }
        if (counter > '|') {
            name = original;
            return false;
        }
        const std::size_t keep = at + 1 < name.size() ? at + 2 : at + 1;
        name.resize(keep);
        name += '~';
        name += counter++;
    }
    return true;
}

// ---- the data window ----

LResult ftp_data_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    FtpSession& s = session();
    switch (message) {
    case WM_SOCKET_NOTIFY: {
        // An accept is completed by the translation; its WM_COMM_CONNECTED follows.
        if (s.data < 0 || static_cast<int>(wparam) != SGETSOCKETSD(s.data)) return 0;
        const unsigned event = comm_translate_notify(s.data, lparam);
        if (event == WM_COMM_CLOSED) kill_timer(hwnd, FTP_DATA_TIMER);
        if (event == WM_COMM_FAILED) ftp_data_window_proc(hwnd, WM_COMM_FAILED, static_cast<WParam>(s.data), 0);
        return 0;
    }
    case WM_COMM_CONNECTED:
        // The message may be older than the slot: a transfer dropped before its data
        // connection was taken leaves one behind, and the next listener reuses the number.
        if (static_cast<int>(wparam) != s.data || SGETSOCKETSTATUS(s.data) != SLOT_CONNECTED) return 0;
        kill_timer(hwnd, FTP_DATA_TIMER);
        // A server that connects on PORT is early: the transfer command runs the first step.
        if (ftp_transfer_prepared()) ftp_transfer_step();
        else s.data_connected_early = true;
        return 0;
    case WM_COMM_CLOSED: kill_timer(hwnd, FTP_DATA_TIMER); return 0;
    case WM_COMM_FAILED:
        // The passive data connection could not be made; the server's reply still comes.
        if (static_cast<int>(wparam) != s.data || SGETSOCKETSD(s.data) != -1) return 0;
        kill_timer(hwnd, FTP_DATA_TIMER);
        ftp_new_line_if_needed();
        ftp_println("Error! Unable to open data connection!");
        ftp_close_data();
        if (ftp_transfer_prepared() && !s.data_flowing) s.transfer_state = FTP_XFER_NONE;
        return 0;
    case WM_TIMER:
        if (wparam != FTP_DATA_TIMER) return 0;
        kill_timer(hwnd, FTP_DATA_TIMER);
        ftp_println("Error! Timed out waiting for data connection!");
        if (s.abort == 0) s.abort = 1;
        return 0;
    default: return 0;
    }
}
