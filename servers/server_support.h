// Small helpers shared by the two servers.
#pragma once

#include "platform/ascii.h"  // equals_nocase, for the servers' names

#include <string>

// Sets a handler's re-entrancy flag for the length of a scope: while a handler pumps
// messages, events that reach it again are dropped.
struct BusyGuard {
    bool& flag;
    explicit BusyGuard(bool& f) : flag(f) { flag = true; }
    ~BusyGuard() { flag = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
};

// Replies and log lines are short; a longer formatted text is cut, and the cut logged.
constexpr std::size_t kFormattedTextMax = 1399;

// printf into a string of at most kFormattedTextMax bytes (a cut keeps a final CR LF).
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

