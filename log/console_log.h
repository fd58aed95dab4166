// The one logging call of the program: a time-stamped line in the console list and, when
// logging is on, in console.log of the data directory.
#pragma once

#include <functional>
#include <string>

// "Www Mmm dd hh:mm:ss yyyy : message", control bytes and bytes above 127 turned into blanks.
void console_log(const std::string& text);
// printf-style convenience for the log lines with numbers ("comm_open: bind() error %d").
void console_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The finished line as console_log builds it for a given time (exposed for tests).
std::string console_log_line(const std::string& text, long when);

// Where lines go. The console window registers its list; without one, lines still reach
// the file. The sink answers false when the list refused the line (full).
using ConsoleLineSink = std::function<bool(const std::string& line)>;
void set_console_line_sink(ConsoleLineSink sink);
// The oldest line is dropped when the list refuses a new one.
void set_console_drop_oldest(std::function<void()> drop);
void set_console_log_file(const std::string& path);  // console.log in the data directory
void set_console_logging(bool on);
bool console_logging();
