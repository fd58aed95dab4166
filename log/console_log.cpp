/*
 * Formats each message as one time-stamped line and hands it to a registered sink and to a log
 * file, whichever of them is set. Other modules fill the shared globals through the setters, and
 * console_log reads them on each call. A sink that refuses the line does not keep it from the
 * file.
 */
#include "log/console_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
ConsoleLineSink g_sink;
std::function<void()> g_drop_oldest;
std::string g_log_file;
bool g_logging = true;

// The list holds 257 characters per line; longer lines are cut at the end.
constexpr std::size_t kLineMax = 257;
}  // namespace

std::string console_log_line(const std::string& text, long when) {
    std::time_t t = static_cast<std::time_t>(when);
    char stamp[32] = {};
    std::tm tm{};
    localtime_r(&t, &tm);
    // The loop below blanks this line feed, so "2024\n: text" becomes "2024 : text".
    asctime_r(&tm, stamp);  // 24 characters and a line feed
    std::string line(stamp);
    line += ": ";
    line += text;
    if (line.size() > kLineMax) line.resize(kLineMax);
    for (char& c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b > 127) c = ' ';
    }
    return line;
}

void console_log(const std::string& text) {
    const std::string line = console_log_line(text, static_cast<long>(std::time(nullptr)));
    if (g_sink) {
        // A refusal drops the oldest entry and tries again; after ten refusals the list goes
        // without the line.
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (g_sink(line)) break;
            if (g_drop_oldest) g_drop_oldest();
        }
    }
    if (g_logging && !g_log_file.empty()) {
        if (std::FILE* f = std::fopen(g_log_file.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fputs("\r\n", f);
            std::fclose(f);
        }
    }
}

void console_logf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to 1023 characters, still more than a finished line keeps.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    console_log(buf);
}

void set_console_line_sink(ConsoleLineSink sink) { g_sink = std::move(sink); }
void set_console_drop_oldest(std::function<void()> drop) { g_drop_oldest = std::move(drop); }
void set_console_log_file(const std::string& path) { g_log_file = path; }
void set_console_logging(bool on) { g_logging = on; }
bool console_logging() { return g_logging; }
