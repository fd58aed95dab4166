/*
 * Splits a socket's byte stream into terminated strings and raw data through one block buffer.
 * read_string and read_raw both use up pending_ from pos_ before they touch the socket, so a
 * caller can switch between them in mid-stream. start leaves pending_ alone for that reason, while
 * reset drops it too.
 */
#include "servers/stream_reader.h"

#include "comm/comm.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int kBlock = 4096;
// Bytes one read_string call takes from the socket before it lets other events run.
constexpr std::size_t kShare = 64 * 1024;
}  // namespace

void StreamReader::start(char terminator, std::size_t max_stored) {
    terminator_ = terminator;
    max_stored_ = max_stored;
    text_.clear();
}

void StreamReader::reset() {
    pending_.clear();
    pos_ = 0;
    text_.clear();
}

bool StreamReader::refill(int slot, int& result) {
    char block[kBlock];
    result = comm_read(slot, block, kBlock);
    if (result <= 0) return false;
    // This replaces the whole buffer, so refill may be called only when has_pending() is false.
    pending_.assign(block, static_cast<std::size_t>(result));
    pos_ = 0;
    return true;
}

int StreamReader::read_string(int slot) {
    std::size_t taken = 0;
    for (;;) {
        if (!has_pending()) {
            // The share is checked only with the buffer empty; text_ keeps the partial string, and
            // the next call carries on from there.
            if (taken >= kShare) return 0;
            int result = 0;
            if (!refill(slot, result)) return result;
            taken += pending_.size();
        }
        const char* begin = pending_.data() + pos_;
        const std::size_t left = pending_.size() - pos_;
        const void* hit = std::memchr(begin, terminator_, left);
        const std::size_t count = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - begin) : left;
        // Excess bytes are consumed but not stored: with max_stored 5, "HELLO WORLD\n" leaves
        // "HELLO" and uses up all 12 bytes.
        if (text_.size() < max_stored_) text_.append(begin, std::min(count, max_stored_ - text_.size()));
        pos_ += count;
        if (hit) {
            ++pos_;
            return 1;
        }
    }
}

int StreamReader::read_raw(int slot, char* buffer, int length) {
    if (length <= 0) return 0;
    if (has_pending()) {
        // Kept bytes are returned alone, without topping up from the socket, so a short count here
        // does not mean the stream has run dry.
        const std::size_t n = std::min(pending_.size() - pos_, static_cast<std::size_t>(length));
        std::memcpy(buffer, pending_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    return comm_read(slot, buffer, length);
}
