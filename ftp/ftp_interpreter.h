// The FTP command interpreter: one command line at a time, from the prompt, a menu command,
// a take file, the automatic login or a dropped file.
#pragma once

#include <string>

constexpr int kFtpCommandCount = 59;
// A word holds a whole Linux path name as the session's name fields do (259 characters);
// the 49 characters of 8.3 names would cut ordinary paths such as those under /tmp.
constexpr std::size_t kFtpWordMax = 259;

struct FtpCommandEntry {
    const char* name;
    const char* help;
    bool needs_connection;
};
// The 59 commands in table order; a command is identified by its position from 1.
const FtpCommandEntry& ftp_command_entry(int number);
// The number of the command `word` abbreviates: 0 when none, -1 when ambiguous.
int ftp_lookup_command(const std::string& word);

// Runs one command line: 1 success, 0 failure or cancelled (a take file stops on 0).
int ftp_execute(const std::string& line);
// Every command that may have waited ends through this: a close that became pending is
// carried out now.
int ftp_finish(int result);
// A command line is being run (menu commands and dropped files are refused meanwhile).
bool ftp_executing();

// Trims blanks and control characters from both ends.
void ftp_trim(std::string& text);
// Takes the next word off rest ('!' alone, a "quoted word", or up to a blank; at most 259
// characters). False when rest is empty.
bool ftp_next_word(std::string& rest, std::string& word);
// Takes the next CR LF line off the capture buffer; false when none is left.
bool ftp_pop_line(std::string& line);
