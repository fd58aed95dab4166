// The NNTP line primitives of the news connection: commands out, status lines and the
// lines of multi-line replies in.
//
// Lines are kept whole whatever their length: the dot rules (a lone "." ends a multi-line
// reply, a leading ".." loses one dot) apply only at the start of a physical line, so a
// long line can never end a reply early or leave the session out of step. The reader tells
// a line, the end of a reply and a failure apart, so a broken transfer is never mistaken
// for a complete one.
#pragma once

#include "platform/window.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits a byte stream into lines (the pure half of the reader; no sockets).
class NntpLineBuffer {
public:
    // Longest line kept; the rest of a longer line is dropped up to its end (the stream
    // stays in step, and overflowed() tells the line was cut).
    static constexpr std::size_t kMaxLine = 16u << 20;

    void feed(std::string_view bytes);
    // True with the next whole line (its CR LF removed); false when no whole line waits.
    bool take_line(std::string& line);
    bool overflowed() const { return overflowed_; }
    bool has_pending() const { return pos_ < data_.size() || dropping_; }
    void clear();

private:
    std::string data_;
    std::size_t pos_ = 0;
    bool dropping_ = false;     // inside the part of an overlong line that is not kept
    bool overflowed_ = false;   // the line last taken was cut
    std::string cut_line_;      // the kept start of an overlong line
};

enum class NntpLine { Data, End, Failed };

// Applies the dot rules to one physical line of a multi-line reply: End for the lone ".",
// otherwise Data with a leading doubled dot reduced.
NntpLine nntp_unstuff(std::string& line);

// The leading decimal number of a status line (0 when it has none), as the classic reader
// takes reply codes.
int nntp_reply_code(std::string_view line);

// The reader of one news connection (a comm slot).
class NntpLink {
public:
    void attach(int slot, Hwnd owner);
    void detach();
    // Forgets bytes read but not yet taken (a connection that starts TLS).
    void drop_buffered() { buffer_.clear(); }
    int slot() const { return slot_; }

    // Empties the buffer, drops whatever waits on the slot, sends the command (at most 510
    // characters) with CR LF. 1 sent, 0 not (empty text, no slot, write failed).
    int send_command(const std::string& text);
    // Sends several commands in one write without waiting for replies (RFC 3977 §3.5);
    // nothing is dropped. 1 / 0.
    int send_pipelined(const std::vector<std::string>& commands);
    // Reads one status line: its code, or -3 when no line came.
    int read_reply();
    const std::string& status_line() const { return status_; }
    // The next line of a multi-line reply.
    NntpLine read_line(std::string& line);
    // Reads to the end of the multi-line reply; false when the connection failed first.
    bool skip_reply();
    // True when the last line read was longer than NntpLineBuffer::kMaxLine and was cut.
    bool line_cut() const { return buffer_.overflowed(); }
    // The last failure was the 60 s time-out (not a closed connection).
    bool timed_out() const { return timed_out_; }

    // Unattended work (the scheduled download): a time-out fails at once, with no question.
    void set_unattended(bool on) { unattended_ = on; }
    // Tests shorten the 60000 ms wait.
    static void set_timeout_for_tests(std::uint32_t ms);

private:
    bool fill();
    bool take(std::string& line);
    int slot_ = -1;
    Hwnd owner_ = 0;
    NntpLineBuffer buffer_;
    std::string status_;
    bool unattended_ = false;
    bool timed_out_ = false;
};

// The command as the protocol log shows it: passwords are replaced.
std::string nntp_loggable(const std::string& command);
