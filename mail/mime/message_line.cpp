// The message line processor: entry points and the save, list and display-text modes.
#include "mail/mime/message_internal.h"

#include "shell/file_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Message lines are dispatched by mode: appended to a save file, read as list numbers, scanned for
// headers, or taken through headers and body for display and attachments. A message runs from
// message_start through message_line or message_feed to message_end; with message_feed,
// message_feed_end must come before message_end or an unterminated last line is lost. Per-message
// state is renewed at each start, while the save file and its buffer outlive it, so several
// messages can go into one file. Failed saves and full display text are remembered in flags that
// stop further output.
constexpr std::size_t kSaveFlushBytes = 256 * 1024;

// The buffer is emptied even when the write fails; save_ok then stays false and later lines are
// ignored until a file is opened again.
void save_flush(MessagePartState& s, MessageProcessor& p) {
    if (s.save_fd < 0 || s.save_buffer.empty()) return;
    if (p.save_ok && !write_all(s.save_fd, s.save_buffer.data(), s.save_buffer.size())) p.save_ok = false;
    s.save_buffer.clear();
}

void save_line(MessageProcessor& p, std::string_view line) {
    MessagePartState& s = *p.state;
    if (s.save_fd < 0 || !p.save_ok) return;
    s.save_buffer.append(line);
    // Lines arrive without their ending, so each is saved with CR LF whatever the input used.
    s.save_buffer.append("\r\n");
    if (s.save_buffer.size() >= kSaveFlushBytes) save_flush(s, p);
}

// Takes the digits at the start of a line: "123 456" gives 123, and a line that starts otherwise
// gives nothing. Reading stops once n reaches 100000000, so at most nine significant digits count
// and n cannot overflow.
void list_line(MessageProcessor& p, std::string_view trimmed) {
    if (p.list_numbers.size() >= p.list_limit) return;
    std::size_t i = 0;
    long n = 0;
    while (i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9' && n < 100000000) n = n * 10 + (trimmed[i++] - '0');
    if (i > 0) p.list_numbers.push_back(n);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "begin MODE NAME" of an uuencoded file: an octal mode and a name.
bool is_uuencode_begin(std::string_view trimmed) {
    if (!starts_with(trimmed, "begin ")) return false;
    // For "begin 644 a.txt" the mode ends at i = 3 and a name follows. "begin 9 lives" fails
    // because 9 is not an octal digit, which keeps much ordinary prose from matching.
    std::string_view rest = trim_blanks(trimmed.substr(6));
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '7') ++i;
    if (i == 0 || i >= rest.size() || (rest[i] != ' ' && rest[i] != '\t')) return false;
    return !trim_blanks(rest.substr(i)).empty();
}

}  // namespace

MessageProcessor::MessageProcessor() : state(std::make_unique<MessagePartState>()) {}
// An open attachment is closed, and save data still in the buffer is written before its descriptor
// goes.
MessageProcessor::~MessageProcessor() {
    if (state->file.open()) attachment_close(state->file);
    message_save_close(*this);
}

// A CR is removed only at the end, where a line break may have left it.
std::string_view trim_blanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

void show_raw(MessageProcessor& p, std::string_view utf8) {
    // Once something has been cut, later text is refused even if it would fit, so display stays an
    // unbroken beginning of the message.
    if (p.truncated || utf8.empty()) return;
    // Relies on display never being longer than kDisplayTextMax; otherwise the subtraction would
    // wrap round to a huge room.
    const std::size_t room = kDisplayTextMax - p.display.size();
    if (utf8.size() <= room) {
        p.display.append(utf8);
        return;
    }
    p.display.append(utf8.substr(0, utf8_cut_length(utf8, room)));
    p.truncated = true;
}

void show_text(MessageProcessor& p, std::string_view utf8) {
    show_raw(p, utf8);
    if (p.truncated) return;
    // The line break is added whole or not at all.
    if (p.display.size() + 2 < kDisplayTextMax) p.display.append("\r\n");
    else p.truncated = true;
}

void message_start(MessageProcessor& p, MessageMode mode) {
    MessagePartState& s = *p.state;
    // The attachment must be closed before the state is replaced below, as its record is
    // overwritten there.
    if (s.file.open()) attachment_close(s.file);
    // The save descriptor and unwritten lines are carried over the reset. save_ok is left alone
    // too, so a failure in one message still shows after the next.
    const int save_fd = s.save_fd;
    std::string save_buffer = std::move(s.save_buffer);
    s = MessagePartState{};
    s.save_fd = save_fd;
    s.save_buffer = std::move(save_buffer);
    p.mode = mode;
    p.display.clear();
    p.truncated = false;
    p.reply_address.clear();
    p.subject.clear();
    p.attachments.clear();
    p.attachment_name.clear();
    p.attachment_saved = false;
    p.attachment_failures.clear();
    p.list_numbers.clear();
    p.summary = HeaderSummary{};
}

void message_line(MessageProcessor& p, std::string_view line) {
    MessagePartState& s = *p.state;
    switch (p.mode) {
    case MessageMode::Save:
        save_line(p, line);
        return;
    case MessageMode::ListNumbers:
        list_line(p, trim_blanks(line));
        return;
    case MessageMode::HeaderScan: {
        if (s.header_done) return;
        const std::string_view trimmed = trim_blanks(line);
        if (trimmed.empty()) {
            header_line(p, line, trimmed);  // completes the last header
            s.header_done = true;
            return;
        }
        header_line(p, line, trimmed);
        return;
    }
    case MessageMode::Display:
    case MessageMode::Attachment:
        break;
    }
    if (s.in_headers) {
        const std::string_view trimmed = trim_blanks(line);
        // The blank line is passed on as well: it completes the header held for unfolding, which
        // must happen before end_of_headers uses what the headers said.
        header_line(p, line, trimmed);
        if (trimmed.empty()) {
            s.in_headers = false;
            if (s.top_headers) show_text(p, "");
            end_of_headers(p);
        } else if (s.top_headers) {
            show_text(p, decode_header_words(trimmed));
        }
        return;
    }
    // Only undecoded text is searched for "begin" lines, and only in Display mode; encoded,
    // skipped and file bodies go straight to body_line.
    if (s.body == BodyKind::Text && p.mode == MessageMode::Display && is_uuencode_begin(trim_blanks(line))) {
        start_uuencoded(p, trim_blanks(line));
        return;
    }
    body_line(p, line);
}

void message_end(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    if (p.mode == MessageMode::Save) {
        // The file stays open for further messages; message_save_close ends it.
        save_flush(s, p);
        return;
    }
    if (p.mode == MessageMode::HeaderScan) {
        if (!s.header_done) header_line(p, "", "");
        s.header_done = true;
        return;
    }
    if (p.mode != MessageMode::Display && p.mode != MessageMode::Attachment) return;
    // A message that stops within its headers gets the missing blank line here, so its last header
    // is still completed and the body set up before finish_body.
    if (s.in_headers) {
        header_line(p, "", "");
        s.in_headers = false;
        end_of_headers(p);
    }
    finish_body(p);
}

bool message_save_open(MessageProcessor& p, const std::string& path) {
    MessagePartState& s = *p.state;
    // Comes first because closing the earlier file may set save_ok, which is then decided afresh
    // for the new one.
    message_save_close(p);
    s.save_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    p.save_ok = s.save_fd >= 0;
    return s.save_fd >= 0;
}

bool message_save_close(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    if (s.save_fd < 0) return false;
    // The last lines may exist only in the buffer, so they are written before the close. Without
    // an open file the result is false, also on a second call.
    save_flush(s, p);
    if (::close(s.save_fd) != 0) p.save_ok = false;
    s.save_fd = -1;
    return p.save_ok;
}

namespace {
// Bytes of a line not yet ended by LF, held between message_feed calls.
std::string& feed_carry(MessageProcessor& p) { return p.state->pending_feed; }
}  // namespace

void message_feed(MessageProcessor& p, std::string_view bytes) {
    std::string& carry = feed_carry(p);
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            carry.append(bytes);
            return;
        }
        std::string_view line = bytes.substr(0, lf);
        bytes.remove_prefix(lf + 1);
        if (!carry.empty()) {
            carry.append(line);
            // The carry is emptied before the line is processed. If one call ends with "ab\r" and
            // the next begins with "\n", the CR is in the carry and is removed here, giving "ab".
            std::string whole = std::move(carry);
            carry.clear();
            if (!whole.empty() && whole.back() == '\r') whole.pop_back();
            message_line(p, whole);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        message_line(p, line);
    }
}

// Delivers a last line that had no LF; after input that ended in LF there is nothing to do.
void message_feed_end(MessageProcessor& p) {
    std::string& carry = feed_carry(p);
    if (carry.empty()) return;
    std::string last = std::move(carry);
    carry.clear();
    if (last.back() == '\r') last.pop_back();
    message_line(p, last);
}

bool message_process_file(MessageProcessor& p, const std::string& path, MessageMode mode) {
    // Opened before message_start, so a file that cannot be opened leaves the previous results in
    // p untouched.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    message_start(p, mode);
    std::string buffer(1 << 20, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // After a read error the part already read is still finished below, and the result is
        // false.
        if (n < 0) ok = false;
        if (n <= 0) break;
        message_feed(p, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    message_feed_end(p);
    message_end(p);
    return ok;
}
