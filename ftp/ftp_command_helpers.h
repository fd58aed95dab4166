// Shared by the interpreter's files: the parsed command line, argument prompts, questions,
// and the steps remote commands are made of.
#pragma once

#include <string>
#include <vector>

// Command numbers: positions in the command table.
enum FtpCommandNumber : int {
    CMD_HELP_MARK = 1, CMD_ASCII, CMD_BELL, CMD_BGET, CMD_BINARY, CMD_BPUT, CMD_BYE, CMD_CD, CMD_CDUP,
    CMD_CLOSE, CMD_DELETE, CMD_DEBUG, CMD_DIR, CMD_GET, CMD_GLOB, CMD_HASH, CMD_HELP, CMD_INTERACTIVE,
    CMD_LCD, CMD_LLS, CMD_LDIR, CMD_LPWD, CMD_LRENAME, CMD_LRM, CMD_LDELE, CMD_LMKDIR, CMD_LRMDIR,
    CMD_LS, CMD_MDELETE, CMD_MDIR, CMD_MGET, CMD_MKDIR, CMD_MLS, CMD_MODE, CMD_MPUT,
    CMD_NONINTERACTIVE, CMD_OPEN, CMD_PROMPT, CMD_PUT, CMD_PWD, CMD_QUIT, CMD_QUOTE, CMD_RECV,
    CMD_REMOTEHELP, CMD_RENAME, CMD_RM, CMD_RMDIR, CMD_SEND, CMD_SENDPORT, CMD_SLASHFLIP, CMD_STATUS,
    CMD_STRUCT, CMD_TYPE, CMD_USER, CMD_VERBOSE, CMD_TAKE, CMD_LOGTO, CMD_FTP, CMD_PASSIVE,
};

struct FtpArgs {
    int number = 0;     // position in the command table
    std::string word;   // the command word as typed, lower-cased
    std::string rest;   // the argument text
};

// A missing argument: the argument text itself, or the answer to prompt (repeated while
// empty). False on Ctrl-C.
bool ftp_arg_or_prompt(const std::string& given, const std::string& prompt, int max, std::string& out,
                       bool echo = true);
// The next word, or the answer to prompt. False on Ctrl-C.
bool ftp_word_or_prompt(std::string& rest, const std::string& prompt, int max, std::string& out);
// A yes/no question: 1 proceed, 0 not, -3 Ctrl-C. default_yes: only 'n' declines.
int ftp_question(const std::string& question, int max, bool default_yes);

// ftp_command then ftp_wait_reply: the wait's result, or -1 when nothing was sent.
int ftp_send_and_wait(const std::string& line);
// The data connection of the next transfer: passive mode (falling back to PORT when the
// server refuses it), or PORT (unless sendport is off) and its reply; false when refused.
bool ftp_data_port();
// The TYPE a new connection still owes the server.
bool ftp_settle_type_pending();
// TYPE A / TYPE I through ftp_command, success when 2xx.
bool ftp_type_ascii();
bool ftp_type_image();
// NLST of pattern into the capture buffer with verbose off (the data port already set).
bool ftp_capture_listing(const std::string& pattern);
// The names a multiple-file command works on for one word (globbing on: NLST into the
// capture buffer; off: the word itself), then taken with ftp_pop_line.
void ftp_capture_set(const std::string& text);

std::string ftp_quoted(const std::string& name);
std::string ftp_current_directory();

int ftp_run_remote_command(FtpArgs& a);
