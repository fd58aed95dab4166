// What a POP3 server sends, read without trusting it: status lines, the numbers in STAT,
// LIST and UIDL answers, CAPA, and the splitting of the byte stream into lines. No I/O
// here, so every rule is checked against any input (the fuzz target feeds it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The most messages a mailbox may claim; a larger STAT or LIST number is taken as this.
constexpr long kPop3MaxMessages = 10'000'000;
// A line longer than this is not mail (RFC 5322 allows 998 characters): the answer fails.
constexpr std::size_t kPop3MaxLine = 1 << 20;
// The reply line kept for messages and logs.
constexpr std::size_t kPop3ReplyLineMax = 512;

// A reply is positive when its first character is '+'.
bool pop3_positive(std::string_view line);

// The server's words after the status ("+OK", "-ERR" or a bare "-"), at most
// kPop3ReplyLineMax bytes, without CR LF; "" when there are none.
std::string pop3_reply_text(std::string_view line);

// The first decimal number after the reply's first word (STAT's count), pulled down to
// kPop3MaxMessages; none when there is no number.
std::optional<long> pop3_stat_count(std::string_view line);

// "n size" of a LIST answer line: false unless n is 1..kPop3MaxMessages.
bool pop3_list_line(std::string_view line, long& number, long& size);
// "n unique-id" of a UIDL answer line: the id is 1-70 characters 0x21-0x7E (RFC 1939).
bool pop3_uidl_line(std::string_view line, long& number, std::string& uid);

struct Pop3Capabilities {
    bool known = false;  // CAPA was answered positively
    bool uidl = false;
    bool top = false;
    bool pipelining = false;
    bool stls = false;
};
// One line of the CAPA answer.
void pop3_capability_line(std::string_view line, Pop3Capabilities& caps);

// A line of a multi-line answer after the byte-stuffing '.' is taken off: false for the
// terminating "." line (the answer ends), true for data.
bool pop3_unstuff(std::string& line);

// Splits received bytes into lines at LF, dropping the CR before it; a CR elsewhere stays.
class Pop3LineReader {
public:
    void feed(const char* data, std::size_t size);
    // The next whole line (without CR LF) into line; false when none is complete yet.
    bool next(std::string& line);
    // Bytes received and not yet returned as lines.
    std::size_t pending() const { return buffer_.size() - pos_; }
    // The line being received passed kPop3MaxLine.
    bool overlong() const { return overlong_; }
    void clear();

private:
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t scanned_ = 0;  // bytes after pos_ already known to hold no LF
    bool overlong_ = false;
};
