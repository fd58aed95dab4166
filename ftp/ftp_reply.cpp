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
