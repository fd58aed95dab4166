/*
 * Turns the bytes of a POP3 connection into lines and picks status, numbers, ids and capabilities
 * out of them. Pop3LineReader takes blocks through feed, wherever they were cut, and hands back
 * whole lines through next; the free functions each judge one line and keep no state. Lines of a
 * multi-line answer pass pop3_unstuff before the LIST, UIDL or CAPA parser sees them.
 */
#include "mail/pop3_reply.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// A decimal number at pos (after blanks), saturated at kPop3MaxMessages.
std::optional<long> number_at(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
    long value = 0;
    // Digits past the limit are still consumed, so pos ends after the whole number, while value
    // stops before it can overflow: 123456789 stops at 12345678 and is returned as 10000000.
    for (; pos < s.size() && is_digit(s[pos]); ++pos)
        if (value < kPop3MaxMessages) value = value * 10 + (s[pos] - '0');
    return value < kPop3MaxMessages ? value : kPop3MaxMessages;
}

}  // namespace

bool pop3_positive(std::string_view line) { return !line.empty() && line[0] == '+'; }

std::string pop3_reply_text(std::string_view line) {
    line = without_line_end(line);
    std::size_t pos = 0;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;  // the status word
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    std::string text(line.substr(pos, kPop3ReplyLineMax));
    return text;
}

std::optional<long> pop3_stat_count(std::string_view line) {
    line = without_line_end(line);
    std::size_t pos = 0;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    // "+OK 2 320" gives 2; a bare "+OK" gives none, which pop_list counts as 0.
    return number_at(line, pos);
}

bool pop3_list_line(std::string_view line, long& number, long& size) {
    std::size_t pos = 0;
    const auto n = number_at(line, pos);
    // A number beyond the limit comes back as the limit itself, so >= refuses it; number and size
    // are then left as they were.
    if (!n || *n < 1 || *n >= kPop3MaxMessages) return false;
    const auto s = number_at(line, pos);
    number = *n;
    size = s ? *s : 0;
    return true;
}

bool pop3_uidl_line(std::string_view line, long& number, std::string& uid) {
    std::size_t pos = 0;
    const auto n = number_at(line, pos);
    // The blank is required: "12abc" is refused, not read as message 12 with id "abc".
    if (!n || *n < 1 || *n >= kPop3MaxMessages || pos >= line.size() || !is_blank(line[pos])) return false;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    std::size_t end = pos;
    while (end < line.size() && line[end] >= 0x21 && line[end] <= 0x7E) ++end;
    if (end == pos || end - pos > 70) return false;
    // An id broken off by a control or non-ASCII byte refuses the whole line, so a shortened id is
    // never returned.
    for (std::size_t i = end; i < line.size(); ++i)
        if (!is_blank(line[i])) return false;
    number = *n;
    uid.assign(line.substr(pos, end - pos));
    return true;
}

void pop3_capability_line(std::string_view line, Pop3Capabilities& caps) {
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string word(line.substr(0, end));
    if (strcasecmp(word.c_str(), "UIDL") == 0) caps.uidl = true;
    else if (strcasecmp(word.c_str(), "TOP") == 0) caps.top = true;
    else if (strcasecmp(word.c_str(), "PIPELINING") == 0) caps.pipelining = true;
    else if (strcasecmp(word.c_str(), "STLS") == 0) caps.stls = true;
}

bool pop3_unstuff(std::string& line) {
    if (line.empty() || line[0] != '.') return true;
    if (line.size() == 1) return false;
    line.erase(0, 1);
    return true;
}

void Pop3LineReader::feed(const char* data, std::size_t size) {
    // Waiting until half is consumed keeps the moves cheap; scanned_ counts from pos_, so it stays
    // right after the erase.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {  // keep the buffer from growing without end
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(data, size);
}

bool Pop3LineReader::next(std::string& line) {
    const char* begin = buffer_.data() + pos_ + scanned_;
    const std::size_t left = buffer_.size() - pos_ - scanned_;
    const void* lf = left ? std::memchr(begin, '\n', left) : nullptr;
    if (!lf) {
        scanned_ = buffer_.size() - pos_;
        // Tested before any LF arrives, so a line that never ends is noticed too; the flag stays
        // set until clear().
        if (scanned_ > kPop3MaxLine) overlong_ = true;
        return false;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
    std::size_t cut = end;
    // For an empty line cut equals pos_, and the byte before it is not part of this line.
    if (cut > pos_ && buffer_[cut - 1] == '\r') --cut;
    if (cut - pos_ > kPop3MaxLine) overlong_ = true;
    line.assign(buffer_, pos_, cut - pos_);
    pos_ = end + 1;
    scanned_ = 0;
    return true;
}

void Pop3LineReader::clear() {
    buffer_.clear();
    pos_ = 0;
    scanned_ = 0;
    overlong_ = false;
}
