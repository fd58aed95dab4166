#include "servers/server_support.h"

#include "log/console_log.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

std::string format_text(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    if (text.size() <= kFormattedTextMax) return text;
    // A reply keeps its line end when it is cut, so the client still sees where it ends.
    const bool line = text.ends_with("\r\n");
    console_logf("Servers: text of %zu bytes cut to %zu", text.size(), kFormattedTextMax);
    text.resize(kFormattedTextMax - (line ? 2 : 0));
    if (line) text += "\r\n";
    return text;
}

