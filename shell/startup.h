// Start-up, the main loop and the exit sequence of the program.
#pragma once

#include <string>

// Runs the whole program: start-up, the message loop, the exit sequence. The command line
// is the comma-separated list of services to open. Returns the exit code.
int run_program(const std::string& command_line);

// Switches the servers off, closes every socket slot, releases what the shell holds. Runs
// once: after the message loop, or earlier when the windowing session ends.
void run_exit_sequence();

// Splits a command line at commas into at most 25 service names.
void fill_auto_start_from_command_line(const std::string& command_line);

// The large-log question at start-up: console.log above 99999 bytes may be moved to
// conslog.old.
void check_console_log_size();
