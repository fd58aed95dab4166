#include "ftp/ftp_reply.h"

#include "ftp/ftp_session.h"

#include <cctype>

namespace {

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool three_digits(const std::string& line) { return line.size() >= 3 && digit(line[0]) && digit(line[1]) && digit(line[2]); }

int code_of_three(const std::string& line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

// A line that stands for a whole reply: something above blank first and a blank fourth.
bool single_line_reply(const std::string& line) {
    return line.size() >= 4 && static_cast<unsigned char>(line[0]) > ' ' && line[3] == ' ';
}

bool scan_code(const std::string& line, int& code) {
    std::size_t i = 0;
    bool negative = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
    if (i >= line.size() || !digit(line[i])) return false;
    long value = 0;
    while (i < line.size() && digit(line[i]) && value < 100000) value = value * 10 + (line[i++] - '0');
    code = static_cast<int>(negative ? -value : value);
    return true;
}

}  // namespace

void ftp_reply_reset(FtpReplyReader& reader) {
    reader.line.clear();
    reader.line_complete = false;
    reader.open_code = -1;
}

std::size_t ftp_reply_feed(FtpReplyReader& reader, const char* data, std::size_t size) {
    if (reader.line_complete) {
        reader.line.clear();
        reader.line_complete = false;
    }
    std::size_t used = 0;
    while (used < size) {
        const char c = data[used++];
        if (reader.line.size() < kFtpReplyLineMax) reader.line.push_back(c);
        if (c == '\n') {
            reader.line_complete = true;
            break;
        }
    }
    return used;
}

FtpReplyLine ftp_reply_classify(FtpReplyReader& reader, int& code) {
    const std::string& line = reader.line;
    if (reader.open_code >= 0) {
        // Inside a multi-line reply only its own code and a blank end it.
        if (!(three_digits(line) && line.size() >= 4 && line[3] == ' ' && code_of_three(line) == reader.open_code))
            return FtpReplyLine::Text;
        reader.open_code = -1;
        code = code_of_three(line);
        return FtpReplyLine::Final;
    }
    if (three_digits(line) && line.size() >= 4 && line[3] == '-') {
        reader.open_code = code_of_three(line);
        return FtpReplyLine::Text;
    }
    if (!single_line_reply(line)) return FtpReplyLine::Text;
    return scan_code(line, code) ? FtpReplyLine::Final : FtpReplyLine::Unreadable;
}

namespace {

// A decimal number of at most `digits` digits starting at `at`; its range is checked by the
// caller, and no number can overflow on the way.
bool small_number(const std::string& text, std::size_t& at, int digits, int& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && digit(text[at]) && at - start < static_cast<std::size_t>(digits))
        value = value * 10 + (text[at++] - '0');
    return at > start && !(at < text.size() && digit(text[at]));
}

}  // namespace

bool ftp_parse_epsv(const std::string& line, int& port) {
    const std::size_t open = line.find('(', 4);
    if (open == std::string::npos || open + 4 >= line.size()) return false;
    const char d = line[open + 1];
    if (digit(d) || line[open + 2] != d || line[open + 3] != d) return false;
    std::size_t at = open + 4;
    int value = 0;
    if (!small_number(line, at, 5, value) || at >= line.size() || line[at] != d) return false;
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

bool ftp_parse_pasv(const std::string& line, unsigned char address[4], int& port) {
    // The numbers follow the code; some servers leave out the parentheses.
    std::size_t at = 4;
    while (at < line.size() && !digit(line[at])) ++at;
    int parts[6];
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= line.size() || line[at] != ',') return false;
            ++at;
        }
        if (!small_number(line, at, 3, parts[i]) || parts[i] > 255) return false;
    }
    for (int i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(parts[i]);
    port = parts[4] * 256 + parts[5];
    return port != 0;
}
