// Reads a peer's stream for the servers: strings ended by a terminator byte (command lines,
// the rsh set-up strings), and raw bytes that follow them in the same stream (file data).
// Bytes are taken from the socket in blocks and kept until used, so nothing after a
// terminator is lost and a flood of input costs few system calls.
#pragma once

#include <cstddef>
#include <string>

class StreamReader {
public:
    // Begins a new string ended by terminator; at most max_stored bytes of it are kept,
    // the rest is dropped up to the terminator.
    void start(char terminator, std::size_t max_stored);
    // 1: text() is complete (without the terminator); 0: not yet (nothing more waits now,
    // or this call's share of input is used up); -1: the connection has ended.
    int read_string(int slot);
    const std::string& text() const { return text_; }
    // Up to length bytes: kept bytes first, then the socket; results as comm_read.
    int read_raw(int slot, char* buffer, int length);
    // Bytes read from the socket and not yet used.
    bool has_pending() const { return pos_ < pending_.size(); }
    void reset();

private:
    bool refill(int slot, int& result);
    std::string pending_;
    std::size_t pos_ = 0;
    std::string text_;
    char terminator_ = '\n';
    std::size_t max_stored_ = 0;
};
