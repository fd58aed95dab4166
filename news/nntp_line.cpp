// The NNTP line primitives.
#include "news/nntp_line.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "socktbl/socktbl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// One value for all links: the test setter changes it for each connection, from its next deadline
// on.
std::uint32_t g_timeout_ms = 60000;
// Longest sleep between two rounds of message pumping while fill() waits for data.
constexpr int kSliceMs = 20;
constexpr std::size_t kReadStep = 64 * 1024;
// With CR LF this makes 512 bytes, the longest command line NNTP allows.
constexpr std::size_t kCommandMax = 510;

// The signed difference keeps the test right when the 32-bit tick count wraps: now 0xFFFFFFF0 and
// deadline 0x10 give -32, not yet reached. It holds for waits below 2^31 ms.
bool reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }

int descriptor_of(int slot) { return slot >= 0 && ISSOCKET(slot) ? SGETSOCKETSD(slot) : -1; }

// nnrpd writes a status line and its data apart; with Nagle on its side and a delayed
// acknowledgement on ours every multi-line reply would wait about 40 ms. Linux clears
// QUICKACK after a while, so it is set again before each read.
void rearm_quick_ack(int fd) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)fd;
#endif
}

std::string command_line(const std::string& text) {
    return text.substr(0, kCommandMax) + "\r\n";
}

}  // namespace

// ---- NntpLineBuffer ----

void NntpLineBuffer::feed(std::string_view bytes) {
    // The consumed front is erased only once it is at least half of the data, so an erase never
    // moves more bytes than were consumed: with 100 bytes, pos_ 60 moves 40, while pos_ 30 waits.
    if (pos_ > 0 && pos_ >= data_.size() / 2) {
        data_.erase(0, pos_);
        pos_ = 0;
    }
    data_.append(bytes.data(), bytes.size());
}

// On false an unfinished line stays in data_ from pos_ on, and the next feed() continues it. While
// dropping, only the end of the line is looked for.
bool NntpLineBuffer::take_line(std::string& line) {
    for (;;) {
        const std::size_t lf = data_.find('\n', pos_);
        if (dropping_) {
            // The kept start of an overlong line is given out once its end has come.
            if (lf == std::string::npos) {
                pos_ = data_.size();
                return false;
            }
            pos_ = lf + 1;
            dropping_ = false;
            overflowed_ = true;
            line.swap(cut_line_);
            cut_line_.clear();
            return true;
        }
        if (lf == std::string::npos) {
            // Too long already and no end in sight: the first kMaxLine bytes are set aside and the
            // rest skipped. The next pass takes the dropping branch, finds no LF and returns
            // false.
            if (data_.size() - pos_ > kMaxLine) {
                cut_line_.assign(data_, pos_, kMaxLine);
                dropping_ = true;
                pos_ = data_.size();
                continue;
            }
            return false;
        }
        std::size_t end = lf;
        // A bare LF ends a line too. The check against pos_ keeps an empty line from looking at a
        // byte before its own start.
        if (end > pos_ && data_[end - 1] == '\r') --end;
        if (end - pos_ > kMaxLine) {
            line.assign(data_, pos_, kMaxLine);
            overflowed_ = true;
        } else {
            line.assign(data_, pos_, end - pos_);
            overflowed_ = false;
        }
        pos_ = lf + 1;
        return true;
    }
}

void NntpLineBuffer::clear() {
    data_.clear();
    pos_ = 0;
    dropping_ = false;
    overflowed_ = false;
    cut_line_.clear();
}

// "." ends the reply, ".." becomes the data line ".", and "..sig" becomes ".sig".
NntpLine nntp_unstuff(std::string& line) {
    if (line.empty() || line[0] != '.') return NntpLine::Data;
    if (line.size() == 1) return NntpLine::End;
    // RFC 3977 §3.1.1: every line that begins with a dot was sent with one more.
    line.erase(0, 1);
    return NntpLine::Data;
}

int nntp_reply_code(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The bound stops the loop after six significant digits, so value cannot overflow: "1234567"
    // gives 123456, and "200 ready" gives 200.
    long value = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && value < 100000)
        value = value * 10 + (line[i++] - '0');
    return static_cast<int>(value);
}

std::string nntp_loggable(const std::string& command) {
    // SECURITY: the password of AUTHINFO PASS never reaches the log.
    if (command.size() >= 13 && strncasecmp(command.c_str(), "AUTHINFO PASS", 13) == 0)
        return "AUTHINFO PASS ********";
    return command;
}

// ---- NntpLink ----

void NntpLink::set_timeout_for_tests(std::uint32_t ms) { g_timeout_ms = ms; }

void NntpLink::attach(int slot, Hwnd owner) {
    slot_ = slot;
    owner_ = owner;
    buffer_.clear();
    status_.clear();
    timed_out_ = false;
}

// Does not close the slot. Afterwards sends return 0, read_reply() gives -3 and read_line() gives
// Failed.
void NntpLink::detach() {
    slot_ = -1;
    buffer_.clear();
}

int NntpLink::send_command(const std::string& text) {
    if (text.empty() || slot_ < 0) return 0;
    // Whatever is left of an earlier reply is thrown away, so the next status line read belongs to
    // this command. For that reason it must not be called while pipelined replies are still
    // wanted.
    buffer_.clear();
    char scratch[4096];
    while (comm_read(slot_, scratch, sizeof scratch) > 0) {
    }
    if (settings().console.debug) console_log(nntp_loggable(text.substr(0, kCommandMax)));
    const std::string line = command_line(text);
    return comm_write_blk(slot_, line.data(), static_cast<int>(line.size())) < 0 ? 0 : 1;
}

// Replies come back in command order and the caller must read each of them. Empty commands are
// skipped and get no reply, so they must not be counted.
int NntpLink::send_pipelined(const std::vector<std::string>& commands) {
    if (commands.empty() || slot_ < 0) return 0;
    std::string out;
    for (const std::string& c : commands) {
        if (c.empty()) continue;
        if (settings().console.debug) console_log(nntp_loggable(c.substr(0, kCommandMax)));
        out += command_line(c);
    }
    return comm_write_blk(slot_, out.data(), static_cast<int>(out.size())) < 0 ? 0 : 1;
}

// Returns true after one block, which need not hold a whole line. The deadline starts anew with
// each call, so it limits silence from the server and not the length of a transfer.
bool NntpLink::fill() {
    timed_out_ = false;
    std::uint32_t deadline = get_tick_count() + g_timeout_ms;
    char block[kReadStep];
    for (;;) {
        const int fd = descriptor_of(slot_);
        if (fd < 0) return false;
        rearm_quick_ack(fd);
        const int n = comm_read(slot_, block, sizeof block);
        if (n > 0) {
            buffer_.feed(std::string_view(block, static_cast<std::size_t>(n)));
            // A long reply still lets the windows paint and take input now and then.
            static std::uint32_t last_pump = 0;
            if (get_tick_count() - last_pump >= 20) {
                pump_messages();
                last_pump = get_tick_count();
            }
            return true;
        }
        if (n < 0) return false;
        if (reached(deadline)) {
            timed_out_ = true;
            // Answer 1 grants another full wait; any other answer, or unattended work, fails with
            // timed_out_ left set.
            if (unattended_ || show_message(owner_, MESSAGE_QUESTION, 264) != 1) return false;
            timed_out_ = false;
            deadline = get_tick_count() + g_timeout_ms;
        }
        pump_messages();
        // The handlers run by pump_messages() may have closed the slot, so the descriptor is
        // fetched again before it is polled.
        const int again = descriptor_of(slot_);
        if (again < 0) return false;
        // Sleeps only when no message is queued, so input is not held up.
        if (queued_message_count() == 0) {
            pollfd p{again, POLLIN, 0};
            ::poll(&p, 1, kSliceMs);
        }
    }
}

// Lines already buffered are given out without touching the socket.
bool NntpLink::take(std::string& line) {
    while (!buffer_.take_line(line))
        if (!fill()) return false;
    return true;
}

int NntpLink::read_reply() {
    // Cleared on failure too, so status_line() never shows an older reply. The -3 stays distinct
    // from 0, which means a line came without a number.
    status_.clear();
    if (slot_ < 0 || !take(status_)) {
        status_.clear();
        return -3;
    }
    if (settings().console.debug) console_log(status_);
    return nntp_reply_code(status_);
}

NntpLine NntpLink::read_line(std::string& line) {
    if (slot_ < 0 || !take(line)) {
        line.clear();
        return NntpLine::Failed;
    }
    return nntp_unstuff(line);
}

bool NntpLink::skip_reply() {
    std::string line;
    for (;;) {
        const NntpLine r = read_line(line);
        if (r == NntpLine::End) return true;
        if (r == NntpLine::Failed) return false;
    }
}
