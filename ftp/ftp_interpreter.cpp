// The command interpreter: the command table with abbreviations, parsing of words, the
// prompts for missing arguments, and the commands that act locally (toggles, help, local
// files and directories, take and log files, status).
#include "ftp/ftp_interpreter.h"
#include "platform/ascii.h"

#include "ftp/ftp_command_helpers.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_view_hooks.h"
#include "shell/config.h"
#include "shell/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// An entry's index plus 1 is its FtpCommandNumber, so table and enumeration must keep the same
// order. Names are lower case because ftp_lookup_command compares them exactly with the
// lower-cased word. The last value says whether dispatch demands a connection first.
const FtpCommandEntry kCommands[kFtpCommandCount] = {
    {"?", "?              print local help information", false},
    {"ascii", "ascii          set ascii transfer type", true},
    {"bell", "bell           beep when command completed - toggle", false},
    {"bget", "bget           get a file in binary mode", true},
    {"binary", "binary         set binary transfer type", true},
    {"bput", "bput           put a file in binary mode", true},
    {"bye", "bye            terminate ftp session and exit", false},
    {"cd", "cd             change remote working directory", true},
    {"cdup", "cdup           change to parent directory", true},
    {"close", "close          terminate ftp session", true},
    {"delete", "delete         delete remote file - inquires if prompting is on", true},
    {"debug", "debug          toggle/set debugging mode", false},
    {"dir", "dir            list contents of remote directory", true},
    {"get", "get            receive file", true},
    {"glob", "glob           toggle metacharacter expansion of local file names", false},
    {"hash", "hash           toggle printing `#' for each buffer transferred", false},
    {"help", "help           print local help information", false},
    {"interactive", "interactive    turn on prompting for multiple commands", false},
    {"lcd", "lcd            change local working directory", false},
    {"lls", "lls            list contents of local directory", false},
    {"ldir", "ldir           list contents of local directory", false},
    {"lpwd", "lpwd           print name of current local directory", false},
    {"lrename", "lrename        rename a local file", false},
    {"lrm", "lrm            remove a local file", false},
    {"ldele", "ldele          remove a local file", false},
    {"lmkdir", "lmkdir         create a local directory", false},
    {"lrmdir", "lrmdir         remove a local directory", false},
    {"ls", "ls             nlist contents of remote directory", true},
    {"mdelete", "mdelete        delete multiple files", true},
    {"mdir", "mdir           list contents of multiple remote directories", true},
    {"mget", "mget           get multiple files", true},
    {"mkdir", "mkdir          make directory on the remote machine", true},
    {"mls", "mls            nlist contents of multiple remote directories", true},
    {"mode", "mode           set file transfer mode", true},
    {"mput", "mput           send multiple files", true},
    {"noninteractive", "noninteractive turn off prompting on multiple commands", false},
    {"open", "open           connect to a remote ftp server", false},
    {"prompt", "prompt         toggle interactive prompting on multiple commands", false},
    {"put", "put            send one file", true},
    {"pwd", "pwd            print working directory on remote machine", true},
    {"quit", "quit           terminate ftp session and exit", false},
    {"quote", "quote          send arbitrary ftp command", true},
    {"recv", "recv           receive file", true},
    {"remotehelp", "remotehelp     get help from remote server", true},
    {"rename", "rename         rename file", true},
    {"rm", "rm             remove file", true},
    {"rmdir", "rmdir          remove directory on the remote machine", true},
    {"send", "send           send one file", true},
    {"sendport", "sendport       toggle use of PORT cmd for each data connection", false},
    {"slashflip", "slashflip      toggle changing / to \\ on outgoing commands", false},
    {"status", "status         show current status", false},
    {"struct", "struct         set file transfer structure", true},
    {"type", "type           set file transfer type", true},
    {"user", "user           send new user information", true},
    {"verbose", "verbose        toggle verbose mode", false},
    {"take", "take           take FTP commands from a file", false},
    {"logto", "logto          echo FTP console output to a file", false},
    {"ftp", "ftp            connect to a remote ftp server", false},
    {"passive", "passive        toggle use of passive transfer mode", false},
};

// A depth rather than a flag: a command's prompt runs a message loop, from which another command
// may be executed, and the end of the inner one must not mark the outer one as finished.
int g_executing = 0;

FtpSession& session() { return ftp_session(); }


// Bytes from 0x80 up count as text, so trimming leaves non-ASCII names whole.
bool is_blank_or_control(unsigned char c) { return c <= ' ' || c == 0x7F; }

// The hook is optional; without a view the flag still changes and just the menu mark is skipped.
void check_item(int item, bool on) {
    if (const auto& f = ftp_view_hooks().check_item) f(item, on);
}

// Starts on a fresh row, so a message is not glued to unfinished output such as a partly filled
// row of names.
void say(const std::string& text) {
    ftp_new_line_if_needed();
    ftp_println(text);
}

// ---- toggles ----

struct Toggle {
    int number;
    // A pointer to member lets one table and one function serve every toggle; run_toggle applies
    // it to the session.
    bool FtpSession::*flag;
    const char* on_message;
    const char* off_message;
    int menu_item;      // 0: none
    bool exact_off;     // only the exact word "off" switches off
    bool exact_on;      // only the exact word "on" switches on
};

// A menu item given here must be in step with the flag, so code that changes a flag elsewhere has
// to call check_item too, as set_prompting does.
const Toggle kToggles[] = {
    {CMD_BELL, &FtpSession::bell, "Bell mode on.", "Bell mode off.", 3023, false, false},
    {CMD_GLOB, &FtpSession::glob, "Globbing on.", "Globbing off.", 3024, false, false},
    {CMD_HASH, &FtpSession::hash, "Hash mark printing on (8192 bytes/hash mark).", "Hash printing off.", 3025, true, false},
    {CMD_PROMPT, &FtpSession::prompting, "Interactive mode on.", "Interactive mode off.", 3026, false, false},
    {CMD_SENDPORT, &FtpSession::sendport, "Use of PORT cmds on.", "Use of PORT cmds off.", 0, false, true},
    {CMD_SLASHFLIP, &FtpSession::slashflip, "Slash translation on.", "Slash translation off.", 0, false, false},
    {CMD_VERBOSE, &FtpSession::verbose, "Verbose mode on.", "Verbose mode off.", 3027, false, false},
    {CMD_PASSIVE, &FtpSession::passive, "Passive mode on.", "Passive mode off.", 0, false, false},
};

const Toggle* toggle_of(int number) {
    for (const Toggle& t : kToggles)
        if (t.number == number) return &t;
    return nullptr;
}

// Takes rest by value because ftp_next_word consumes the text it reads.
int run_toggle(const Toggle& t, std::string rest) {
    FtpSession& s = session();
    std::string word;
    ftp_next_word(rest, word);
    // The exact comparisons are case-sensitive. "hash OFF" therefore matches neither word and
    // flips the flag, while "bell OFF" switches the bell off.
    const bool off = t.exact_off ? word == "off" : equals_nocase(word, "off");
    const bool on = t.exact_on ? word == "on" : equals_nocase(word, "on");
    bool& flag = s.*t.flag;
    // Any word other than on or off flips the flag, just like no word at all.
    flag = off ? false : on ? true : !flag;
    say(flag ? t.on_message : t.off_message);
    if (t.menu_item) check_item(t.menu_item, flag);
    return 1;
}

// Sets the flag that the prompt command toggles, with the same messages and menu item, so the
// three commands stay consistent.
int set_prompting(bool on) {
    session().prompting = on;
    say(on ? "Interactive mode on." : "Interactive mode off.");
    check_item(3026, on);
    return 1;
}

// ---- help ----

int show_command_list() {
    // The text's own line break and the one from say together leave an empty row above the list.
    say("Commands may be abbreviated. Commands are:\n");
    std::string line;
    for (int i = 0; i < kFtpCommandCount; ++i) {
        char cell[32];
        // Cells are 16 wide, so five of them fill the 80 columns of the screen.
        std::snprintf(cell, sizeof cell, "%-16s", kCommands[i].name);
        line += cell;
        if ((i + 1) % 5 == 0) {
            // Cut to the line width, so that a narrower console loses the end of a row instead of
            // wrapping it.
            ftp_println(line.substr(0, static_cast<std::size_t>(ftp_line_width())));
            line.clear();
        }
    }
    // Prints the last row when the number of commands is not a multiple of five.
    if (!line.empty()) ftp_println(line);
    return 1;
}

int run_help(std::string rest) {
    // The comma expression trims first, so an argument of blanks counts as none and shows the
    // list.
    if (ftp_trim(rest), rest.empty()) return show_command_list();
    std::string word;
    while (ftp_next_word(rest, word)) {
        // The lookup accepts abbreviations here as well. It gives a number counted from 1, -1 for
        // an ambiguous word and 0 for an unknown one.
        const int number = ftp_lookup_command(ascii_lower(word));
        if (number > 0) say(kCommands[number - 1].help);
        else if (number < 0) say("?Ambiguous help command " + word);
        else say("?Invalid help command " + word);
    }
    return 1;
}

// ---- local files and directories ----

int run_lcd(const std::string& rest) {
    std::string dir = rest;
    ftp_trim(dir);
    // chdir works on the whole process, so relative names in later local commands start from the
    // new directory. After a failure the old directory still holds, and the next message shows it.
    // The argument is used whole, so blanks in it need no quotes.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) say("Unable to change directory!");
    say("Local directory now " + ftp_current_directory());
    return 1;
}

int run_lls(std::string rest) {
    std::string pattern;
    if (!ftp_next_word(rest, pattern)) pattern = "*.*";
    for (auto name = find_first_name(pattern); name; name = find_next_name()) {
        char cell[32];
        // Pads short names to 16 columns and cuts longer ones to 16, which keeps the columns
        // aligned.
        std::snprintf(cell, sizeof cell, "%-16.16s", name->c_str());
        ftp_print(cell);
        // After four names the column is 64, which ends the row; a fifth would reach the screen's
        // edge.
        if (ftp_output_column() > 60) ftp_println();
    }
    ftp_new_line_if_needed();
    return 1;
}

// Both names may stand on the command line: the first call removes its word from rest and the
// second reads what is left. Ctrl-C at either prompt returns 0 before anything is renamed.
int run_lrename(std::string rest) {
    std::string from, to;
    if (!ftp_word_or_prompt(rest, "Local rename from: ", 128, from)) return 0;
    if (!ftp_word_or_prompt(rest, "Rename to: ", 50, to)) return 0;
    // On POSIX, rename replaces an existing file of the new name without asking.
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        say("'" + from + "' renamed as '" + to + "'");
        return 1;
    }
    say("Error! '" + from + "' not renamed!");
    return 0;
}

int run_lrm(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Remove local: ", 128, name)) return 0;
    struct stat st {};
    // lstat looks at the name itself and does not follow links: a directory is refused, but a
    // symbolic link to one passes the test.
    const bool removable = ::lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (removable && delete_file(name)) {
        say("'" + name + "' removed");
        return 1;
    }
    say("Error! '" + name + "' not removed");
    return 0;
}

int run_lmkdir(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Mkdir local: ", 128, name)) return 0;
    // The mode is narrowed by the process's umask.
    if (::mkdir(name.c_str(), 0777) == 0) {
        say("'" + name + "' created");
        return 1;
    }
    say("Error! '" + name + "' not created!");
    return 0;
}

int run_lrmdir(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Rmdir local: ", 128, name)) return 0;
    // rmdir fails on a directory that is not empty, so contents are not deleted along with it.
    if (::rmdir(name.c_str()) == 0) {
        say("'" + name + "' removed");
        return 1;
    }
    say("Error! '" + name + "' not removed!");
    return 0;
}

// ---- take and log files ----

int run_take(std::string rest) {
    FtpSession& s = session();
    // The session has room for one take file, so a second one is refused before its name is asked
    // for.
    if (s.take_active) {
        say("TAKE file already open");
        return 0;
    }
    std::string name;
    if (!ftp_word_or_prompt(rest, "Take from file: ", 101, name)) return 0;
    s.take_file = std::fopen(name.c_str(), "re");
    if (!s.take_file) {
        say("Unable to open TAKE file");
        return 0;
    }
    s.take_active = true;
    s.take_line.clear();
    // Nothing is read here. The posted message starts the reading from the window's queue, after
    // this command has returned.
    post_message(s.window, WM_FTP_TAKE_STEP, 0, 0);
    return 1;
}

int run_logto(const std::string& rest) {
    FtpSession& s = session();
    std::string name;
    // The name is asked for before the state is looked at, so a bare logto prompts even while a
    // log is open; the answer "off" then closes it.
    if (!ftp_arg_or_prompt(rest, "Log to file: ", 101, name)) return 0;
    if (s.logging) {
        if (equals_nocase(name, "off")) {
            std::fclose(s.log_file);
            // log_file and logging change together, since append_to_log writes when both are set.
            s.log_file = nullptr;
            s.logging = false;
            return 1;
        }
        say("Logfile already open!");
        return 0;
    }
    if (equals_nocase(name, "off")) {
        say("'off' is not a valid logfile name!");
        return 0;
    }
    // A bare name goes into the data directory, so "a.log" becomes data_dir + "/a.log"; a name
    // with a slash is used as given.
    if (name.find('/') == std::string::npos) name = settings().data_dir + "/" + name;
    // Append mode keeps what an earlier log of the same name holds.
    s.log_file = std::fopen(name.c_str(), "abe");
    if (!s.log_file) {
        say("Unable to open logfile!");
        return 0;
    }
    s.logging = true;
    return 1;
}

// ---- status and the few commands without effect ----

int run_status() {
    FtpSession& s = session();
    auto on_off = [](bool on) { return on ? "ON" : "OFF"; };
    if (s.connected) say("Connected to " + s.host);
    say(std::string("Transfer mode is ") + (s.binary ? "Binary" : "ASCII"));
    say(std::string("Bell is ") + on_off(s.bell));
    say(std::string("Filename globbing is ") + on_off(s.glob));
    say(std::string("Hash-mark printing is ") + on_off(s.hash));
    say(std::string("Interactive prompting is ") + on_off(s.prompting));
    say(std::string("Sending of PORT commands is ") + on_off(s.sendport));
    say(std::string("\\ to / translation is ") + on_off(s.slashflip));
    say(std::string("Verbose mode is ") + on_off(s.verbose));
    say(std::string("Passive mode is ") + on_off(s.passive));
    // The local settings are complete without a server. With a connection STAT is sent as well,
    // but its outcome does not change the result.
    if (s.connected) {
        say("\nRemote status:");
        ftp_send_and_wait("STAT");
    }
    return 1;
}

int run_mode(std::string rest) {
    std::string word;
    ftp_next_word(rest, word);
    // The typed word must be a beginning of "stream": "s" and "str" are accepted, "streams" is
    // not. Either way nothing is sent to the server.
    const bool stream = word.empty() || begins_nocase("stream", word);
    say(stream ? "Mode is stream." : "We only support stream mode, sorry.");
    return 1;
}

int run_struct(std::string rest) {
    std::string word;
    ftp_next_word(rest, word);
    // Abbreviations work as in run_mode, so "f" is enough.
    const bool file = word.empty() || begins_nocase("file", word);
    say(file ? "Structure is file." : "We only support file structure, sorry.");
    return 1;
}

int run_bye() {
    FtpSession& s = session();
    // dispatch passes this command's result to ftp_finish, which would post a second WM_CLOSE if
    // close_pending were still set.
    s.close_pending = false;
    s.quit_requested = true;
    // Posted rather than sent, so the window closes after the command has unwound. quit_requested
    // keeps run_command_line from showing another prompt until then.
    post_message(s.window, WM_CLOSE, 0, 0);
    return 1;
}

// Numbers without a case go on to the remote commands, so a new local command needs its own case
// here as well as a table entry.
int run_local_command(FtpArgs& a) {
    switch (a.number) {
    case CMD_HELP_MARK:
    case CMD_HELP: return run_help(a.rest);
    case CMD_BYE:
    case CMD_QUIT: return run_bye();
    case CMD_DEBUG: return 1;
    case CMD_LCD: return run_lcd(a.rest);
    case CMD_LLS:
    case CMD_LDIR: return run_lls(a.rest);
    case CMD_LPWD: say("Current local directory is " + ftp_current_directory()); return 1;
    case CMD_LRENAME: return run_lrename(a.rest);
    case CMD_LRM:
    case CMD_LDELE: return run_lrm(a.rest);
    case CMD_LMKDIR: return run_lmkdir(a.rest);
    case CMD_LRMDIR: return run_lrmdir(a.rest);
    case CMD_MODE: return run_mode(a.rest);
    case CMD_STRUCT: return run_struct(a.rest);
    case CMD_STATUS: return run_status();
    case CMD_TAKE: return run_take(a.rest);
    case CMD_LOGTO: return run_logto(a.rest);
    default: return ftp_run_remote_command(a);
    }
}

// Splits off the command word, resolves it and runs it. The order matters: the slash change comes
// before the echo and the command, so both see the changed text, and the connection test comes
// before any work is done.
int dispatch(const std::string& line) {
    FtpSession& s = session();
    FtpArgs a;
    a.rest = line;
    std::string word;
    if (!ftp_next_word(a.rest, word)) return 0;
    // The word stays as typed apart from its case, so the echo shows an abbreviation, not the full
    // name.
    a.word = ascii_lower(word);
    a.number = ftp_lookup_command(a.word);
    if (a.number < 0) {
        say("?Ambiguous command");
        return 0;
    }
    if (a.number == 0) {
        say("?Invalid command (" + a.word + ")");
        return 0;
    }
    // lls is exempt, so its pattern keeps its backslashes.
    if (a.number != CMD_LLS && s.slashflip) std::replace(a.rest.begin(), a.rest.end(), '\\', '/');
    // The echo also reaches an open log file, because say prints through ftp_print. The user, bye
    // and quit lines are kept out of both.
    if (a.number != CMD_USER && a.number != CMD_BYE && a.number != CMD_QUIT) say("> " + a.word + " " + a.rest);
    // The number is at least 1 here, since 0 and -1 have returned above, so the index is valid.
    if (kCommands[a.number - 1].needs_connection && !s.connected) {
        say("Not connected.");
        return 0;
    }
    if (const Toggle* t = toggle_of(a.number)) return run_toggle(*t, a.rest);
    if (a.number == CMD_INTERACTIVE) return set_prompting(true);
    if (a.number == CMD_NONINTERACTIVE) return set_prompting(false);
    // The commands run here may prompt or wait, and ftp_finish then acts on a close_pending left
    // set. The toggles above ask nothing and return directly.
    return ftp_finish(run_local_command(a));
}

}  // namespace

// ---- public ----

const FtpCommandEntry& ftp_command_entry(int number) { return kCommands[std::clamp(number, 1, kFtpCommandCount) - 1]; }

// Finds a command by the beginning of its name. "he" gives 17 (help), "h" gives -1 because hash
// and help both fit, and "rm" gives 46 although rmdir also begins with it, since a full match wins
// at once.
int ftp_lookup_command(const std::string& word) {
    if (word.empty()) return 0;
    int found = 0;
    bool ambiguous = false;
    for (int i = 0; i < kFtpCommandCount; ++i) {
        const std::string name = kCommands[i].name;
        if (name.compare(0, word.size(), word) != 0) continue;
        // Returns even when an earlier name already fitted, so a complete name is not reported as
        // ambiguous.
        if (name.size() == word.size()) return i + 1;
        if (found) ambiguous = true;
        else found = i + 1;
    }
    return ambiguous ? -1 : found;
}

int ftp_execute(const std::string& line) {
    ++g_executing;
    const int result = dispatch(line);
    --g_executing;
    return result;
}

bool ftp_executing() { return g_executing > 0; }

// Passes the result through unchanged. A pending close becomes a posted WM_CLOSE, so the window is
// not taken away while the command is still on the stack.
int ftp_finish(int result) {
    FtpSession& s = session();
    if (s.close_pending && is_window(s.window)) {
        s.quit_requested = true;
        post_message(s.window, WM_CLOSE, 0, 0);
    }
    return result;
}

void ftp_trim(std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && is_blank_or_control(static_cast<unsigned char>(text[start]))) ++start;
    std::size_t end = text.size();
    while (end > start && is_blank_or_control(static_cast<unsigned char>(text[end - 1]))) --end;
    // For a text of blanks end stops at start, which leaves an empty string.
    text = text.substr(start, end - start);
}

// Takes one word off the front of rest and trims what remains, so callers can loop until it
// returns false. A leading '!' is a word of its own: "!ls" gives "!" and then "ls".
bool ftp_next_word(std::string& rest, std::string& word) {
    word.clear();
    ftp_trim(rest);
    if (rest.empty()) return false;
    std::size_t taken = 0;
    if (rest[0] == '!') {
        word = "!";
        taken = 1;
    } else if (rest[0] == '"') {
        // For "my file" in quotes followed by x, close is 8: the word is the 7 characters between
        // the quotes, 9 are taken, and x remains. Without a closing quote the word runs to the
        // end. An empty pair of quotes gives an empty word but still returns true.
        const std::size_t close = rest.find('"', 1);
        const std::size_t end = close == std::string::npos ? rest.size() : close;
        word = rest.substr(1, std::min(end - 1, kFtpWordMax));
        taken = close == std::string::npos ? rest.size() : close + 1;
    } else {
        const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
        // An unquoted word longer than kFtpWordMax is split and its tail stays in rest as the next
        // word, whereas the excess of a quoted one is dropped.
        taken = std::min(end, kFtpWordMax);
        word = rest.substr(0, taken);
    }
    rest.erase(0, taken);
    ftp_trim(rest);
    return true;
}

// Skips line ends before each name, so empty lines are not returned: "a\r\nb\r\n" gives "a", then
// "b", then false.
bool ftp_pop_line(std::string& line) {
    std::string& capture = session().capture;
    std::size_t start = capture.find_first_not_of("\r\n");
    if (start == std::string::npos) {
        capture.clear();
        line.clear();
        return false;
    }
    std::size_t end = capture.find_first_of("\r\n", start);
    if (end == std::string::npos) end = capture.size();
    line = capture.substr(start, end - start);
    // The line end after the name stays in the buffer; the next call skips it.
    capture.erase(0, end);
    return true;
}

// ---- helpers shared with the remote commands ----

bool ftp_arg_or_prompt(const std::string& given, const std::string& prompt, int max, std::string& out, bool echo) {
    out = given;
    ftp_trim(out);
    while (out.empty()) {
        ftp_prompt(prompt);
        // On Ctrl-C or a lost window ftp_input has emptied out, so the caller gets false and no
        // partial answer.
        if (ftp_input(out, max, echo) != 1) return false;
        // An answer of blanks becomes empty here and the question is asked again.
        ftp_trim(out);
    }
    return true;
}

bool ftp_word_or_prompt(std::string& rest, const std::string& prompt, int max, std::string& out) {
    if (ftp_next_word(rest, out)) return true;
    // A prompted answer is used whole, so a name with blanks needs no quotes there, unlike on the
    // command line.
    return ftp_arg_or_prompt("", prompt, max, out);
}

int ftp_question(const std::string& question, int max, bool default_yes) {
    ftp_prompt(question);
    std::string answer;
    if (ftp_input(answer, max, true) != 1) return -3;
    const std::size_t at = answer.find_first_not_of(' ');
    // The first character that is not a space decides. An empty answer gives '\0', which is
    // neither letter, so the default holds: 1 with default_yes, otherwise 0.
    const char c = at == std::string::npos ? '\0' : answer[at];
    if (default_yes) return (c == 'n' || c == 'N') ? 0 : 1;
    return (c == 'y' || c == 'Y') ? 1 : 0;
}

std::string ftp_quoted(const std::string& name) {
    // Quotes a name with blanks so that ftp_next_word reads it back as one word.
    return name.find_first_of(" \t") == std::string::npos ? name : "\"" + name + "\"";
}

std::string ftp_current_directory() {
    std::error_code ec;
    // With an error code this call does not throw; if the directory cannot be read the result is
    // empty.
    return std::filesystem::current_path(ec).string();
}

// Replaces the whole buffer, so lines not yet taken with ftp_pop_line are lost.
void ftp_capture_set(const std::string& text) { session().capture = text; }
