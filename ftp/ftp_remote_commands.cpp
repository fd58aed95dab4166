// The commands that talk to the server: transfer type, directories, single and multiple
// file transfers, listings, deletions, renames, login, open and close.
#include "comm/comm.h"
#include "platform/ascii.h"
#include "ftp/ftp_command_helpers.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_tls.h"
#include "ftp/ftp_view_hooks.h"
#include "shell/file_helpers.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

FtpSession& session() { return ftp_session(); }

void say(const std::string& text) {
    ftp_new_line_if_needed();
    ftp_println(text);
}

void check_item(int item, bool on) {
    if (const auto& f = ftp_view_hooks().check_item) f(item, on);
}

void show_type_marks() {
    check_item(3021, !session().binary);
    check_item(3022, session().binary);
}

bool ok(const std::string& line) { return ftp_send_and_wait(line) == 1; }

// The server answered no (an abandoned wait or a lost connection is not an answer).
bool refused() { return session().connected && session().reply_code >= 400; }

std::string with_argument(const char* verb, const std::string& argument) {
    return argument.empty() ? std::string(verb) : std::string(verb) + " " + argument;
}

// ---- type ----

int set_type(bool binary) {
    FtpSession& s = session();
    const bool saved = s.binary;
    if (!(binary ? ftp_type_image() : ftp_type_ascii())) {
        s.binary = saved;
        return 0;
    }
    show_type_marks();
    return 1;
}

int run_type(std::string rest) {
    FtpSession& s = session();
    std::string word;
    if (!ftp_next_word(rest, word)) {
        say(s.binary ? "Transfer type is Binary." : "Transfer type is ASCII.");
        return 1;
    }
    if (begins_nocase("ascii", word)) return set_type(false);
    if (begins_nocase("binary", word) || begins_nocase("image", word)) return set_type(true);
    say("Unrecognized type: " + word);
    return 1;
}

// ---- single-file transfers ----

// The transfer command after its data port; the local file that cannot be opened is not a
// failure of get.
int transfer(const std::string& line, bool missing_local_file_fails) {
    FtpSession& s = session();
    if (!ftp_data_port()) return 0;
    s.local_open_failed = false;
    if (ftp_command(line) != 1) return (s.local_open_failed && !missing_local_file_fails) ? 1 : 0;
    return ftp_wait_reply() == 1 ? 1 : 0;
}

int run_get(const std::string& rest) {
    std::string request;
    if (!ftp_arg_or_prompt(rest, "Get file: ", 128, request)) return 0;
    if (!ftp_settle_type_pending()) return 0;
    return transfer("RETR " + request, false);
}

int run_put(const std::string& rest) {
    std::string request;
    if (!ftp_arg_or_prompt(rest, "Put File: ", 128, request)) return 0;
    if (!ftp_settle_type_pending()) return 0;
    return transfer("STOR " + request, true);
}

// bget / bput: binary for this one transfer, the type restored afterwards.
int run_binary_transfer(const std::string& rest, bool receive) {
    FtpSession& s = session();
    const bool was_binary = s.binary;
    if (!was_binary && !ftp_type_image()) {
        s.binary = false;
        return 0;
    }
    std::string request;
    int result = 0;
    if (ftp_arg_or_prompt(rest, receive ? "Binary get file: " : "Binary Put File: ", 128, request))
        result = transfer((receive ? "RETR " : "STOR ") + request, !receive);
    if (!was_binary && !ftp_type_ascii()) {
        s.binary = true;
        show_type_marks();
        return 0;
    }
    return result;
}

// ---- listings ----

// dir / ls: listings are sent in ASCII; the binary type comes back afterwards.
int run_listing(const char* verb, const std::string& rest) {
    FtpSession& s = session();
    const bool was_binary = s.binary;
    if (was_binary && !ftp_type_ascii()) return 0;
    int result = 0;
    if (ftp_data_port()) result = ftp_send_and_wait(with_argument(verb, rest)) == 1 ? 1 : 0;
    if (was_binary) ftp_type_image();
    return result;
}

// ---- directories ----

int run_cd(const std::string& rest) {
    std::string dir;
    if (!ftp_arg_or_prompt(rest, "Change directory to: ", 128, dir)) return 0;
    if (dir == "..") {
        if (ok("CDUP")) return 1;
        if (!refused()) return 0;
    }
    return ok("CWD " + dir) ? 1 : 0;
}

// XMKD, XRMD, XPWD first; the three-letter command when the server refuses.
int with_fallback(const std::string& first, const std::string& second, bool announce) {
    if (ok(first)) return 1;
    if (!refused()) return 0;
    if (announce) say("Trying again...");
    return ok(second) ? 1 : 0;
}

int run_mkdir(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Make Directory: ", 128, name)) return 0;
    return with_fallback("XMKD " + name, "MKD " + name, true);
}

int run_rmdir(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Remove directory: ", 128, name)) return 0;
    return with_fallback("XRMD " + name, "RMD " + name, false);
}

// ---- deletions and renames ----

int run_delete(const std::string& rest) {
    std::string name;
    if (!ftp_arg_or_prompt(rest, "Remove file: ", 128, name)) return 0;
    if (session().prompting) {
        const int answer = ftp_question("Delete " + name + "? ", 21, false);
        if (answer < 0) return 0;
        if (answer == 0) return 1;
    }
    return ok("DELE " + name) ? 1 : 0;
}

int run_rename(std::string rest) {
    std::string from, to;
    if (!ftp_word_or_prompt(rest, "Rename from: ", 128, from)) return 0;
    if (ftp_send_and_wait("RNFR " + from) != -4) return 0;
    if (!ftp_word_or_prompt(rest, "Rename to: ", 128, to)) {
        ftp_send_and_wait("ABOR");
        return 0;
    }
    return ok("RNTO " + to) ? 1 : 0;
}

// ---- multiple-file commands ----

// The names one word stands for, into the capture buffer (globbing: NLST in ASCII).
bool collect_remote_names(const std::string& word) {
    FtpSession& s = session();
    if (!s.glob) {
        ftp_capture_set(word);
        return true;
    }
    const bool was_binary = s.binary;
    if (!ftp_type_ascii()) return false;
    const bool listed = ftp_data_port() && ftp_capture_listing(word);
    if (was_binary && !ftp_type_image()) return false;
    return listed;
}

std::string last_component(const std::string& name) {
    const std::size_t at = name.find_last_of("/\\:");
    return at == std::string::npos ? name : name.substr(at + 1);
}

// Per-name step of a multiple-file command: 1 go on, 0 fail, -3 Ctrl-C (stop everything).
using NameStep = int (*)(const std::string& name);

int for_each_remote_name(const std::string& words_text, NameStep step, bool skip_dot_names) {
    std::string rest = words_text, word;
    while (ftp_next_word(rest, word)) {
        if (!collect_remote_names(word)) return 0;
        std::string name;
        while (ftp_pop_line(name)) {
            if (skip_dot_names && !name.empty() && name[0] == '.') continue;
            const int r = step(name);
            if (r <= 0) return 0;
        }
    }
    return 1;
}

int ask_per_file(const char* verb, const std::string& name, int max, bool default_yes, const char* form) {
    if (!session().prompting) return 1;
    char question[160];
    std::snprintf(question, sizeof question, form, verb, name.c_str());
    return ftp_question(question, max, default_yes);
}

int mdelete_step(const std::string& name) {
    const int answer = ask_per_file("mdelete", name, 21, false, "%s %s (y/n)[n]? ");
    if (answer <= 0) return answer < 0 ? -3 : 1;
    return ok("DELE " + name) ? 1 : 0;
}

int mget_step(const std::string& name) {
    const int answer = ask_per_file("mget", name, 21, true, "%s %s (y/n)[y]? ");
    if (answer <= 0) return answer < 0 ? -3 : 1;
    if (!ftp_settle_type_pending()) return 0;
    return transfer("RETR " + ftp_quoted(name) + " " + ftp_quoted(last_component(name)), true);
}

int mdir_step(const std::string& name) {
    const int answer = ask_per_file("mdir", name, 20, true, "%s %s (y/n)[y]? ");
    if (answer <= 0) return answer < 0 ? -3 : 1;
    if (!ftp_data_port()) return 0;
    ftp_send_and_wait("LIST " + name);
    return 1;
}

int mls_step(const std::string& name) {
    const int answer = ask_per_file("mls", name, 21, false, "%s %s? ");
    if (answer <= 0) return answer < 0 ? -3 : 1;
    if (!ftp_data_port()) return 0;
    ftp_send_and_wait("NLST " + name);
    return 1;
}

int run_mdelete(const std::string& rest) {
    std::string words;
    if (!ftp_arg_or_prompt(rest, "Delete files: ", 101, words)) return 0;
    return for_each_remote_name(words, mdelete_step, true);
}

int run_mget(const std::string& rest) {
    std::string words;
    if (!ftp_arg_or_prompt(rest, "Get files: ", 101, words)) return 0;
    return for_each_remote_name(words, mget_step, true);
}

// mdir and mls list in ASCII and give the binary type back at the end.
int run_multiple_listing(const std::string& rest, bool long_form) {
    FtpSession& s = session();
    const bool was_binary = s.binary;
    std::string words;
    if (long_form) {
        if (!ftp_arg_or_prompt(rest, "List directories: ", 101, words)) return 0;
        if (!ftp_type_ascii()) return 0;
    } else {
        if (was_binary && !ftp_type_ascii()) return 0;
        if (!ftp_arg_or_prompt(rest, "List directories: ", 101, words)) return 0;
    }
    // The type bracket of each word's name listing is this command's own.
    const bool glob = s.glob;
    std::string list = words, word;
    int result = 1;
    while (result == 1 && ftp_next_word(list, word)) {
        if (glob) {
            if (!ftp_data_port() || !ftp_capture_listing(word)) {
                result = 0;
                break;
            }
        } else {
            ftp_capture_set(word);
        }
        std::string name;
        while (ftp_pop_line(name)) {
            if ((long_form ? mdir_step(name) : mls_step(name)) <= 0) {
                result = 0;
                break;
            }
        }
    }
    if (was_binary) ftp_type_image();
    return result;
}

int run_mput(const std::string& rest) {
    FtpSession& s = session();
    std::string words;
    if (!ftp_arg_or_prompt(rest, "Put files: ", 101, words)) return 0;
    std::string list = words, word;
    while (ftp_next_word(list, word)) {
        std::vector<std::string> files;
        if (s.glob) {
            for (auto name = find_first_name(word); name; name = find_next_name())
                if (!name->empty() && name->back() != '/') files.push_back(*name);
            if (files.empty()) {
                say("No match for " + word);
                continue;
            }
        } else {
            files.push_back(word);
        }
        for (const std::string& file : files) {
            const int answer = ask_per_file("mput", file, 20, true, "%s %s (y/n)[y]? ");
            if (answer < 0) return 0;
            if (answer == 0) continue;
            if (!ftp_settle_type_pending()) return 0;
            if (!transfer("STOR " + ftp_quoted(file), true)) return 0;
        }
    }
    return 1;
}

// ---- login, open, close ----

int run_user(std::string rest) {
    FtpSession& s = session();
    const bool automatic = s.no_prompt;
    auto done = [&](int result) {
        if (automatic) ftp_show_command_prompt();
        return result;
    };
    std::string user;
    if (!ftp_word_or_prompt(rest, "Username: ", 128, user)) {
        say("Login aborted.");
        return done(0);
    }
    int r = ftp_send_and_wait("USER " + user);
    if (r == -4) {
        std::string password = rest;
        if (const std::size_t blank = password.find_last_of(' '); blank != std::string::npos) password.resize(blank);
        ftp_trim(password);
        if (password.empty() && !ftp_arg_or_prompt("", "Password: ", 50, password, false)) {
            say("Login aborted.");
            return done(0);
        }
        r = ftp_send_and_wait("PASS " + password);
    }
    if (r == -4) {
        std::string account;
        if (!ftp_arg_or_prompt("", "Account: ", 50, account)) {
            say("Login aborted.");
            return done(0);
        }
        if (!ok("ACCT " + account)) return done(0);
    }
    return done(1);
}

int run_open(std::string rest) {
    FtpSession& s = session();
    if (s.connected) {
        say("Already connected.");
        return 0;
    }
    std::string host, port_text;
    if (!ftp_next_word(rest, host)) {
        if (!ftp_arg_or_prompt("", "Connect to: ", 64, host)) {
            if (!s.close_pending) ftp_show_command_prompt();
            return 0;
        }
    } else {
        ftp_next_word(rest, port_text);
    }
    if (host.size() > 63) host.resize(63);
    int port = s.default_port == 21 ? ftp_tls_default_port() : s.default_port;
    if (!port_text.empty() && std::isdigit(static_cast<unsigned char>(port_text[0]))) port = std::atoi(port_text.c_str());
    s.host = host;
    if (s.control >= 0) {
        s.close_expected = true;
        comm_close(s.control);
        s.control = -1;
    }
    s.control = comm_open(s.window, host, port, 0);
    if (s.control < 0) {
        say("Unable to connect to " + host);
        return 0;
    }
    s.close_expected = false;
    set_timer(s.window, FTP_CONNECT_TIMER, kFtpConnectTimeoutMs);
    return 1;
}

int run_close() {
    FtpSession& s = session();
    s.close_expected = true;
    if (!ok("QUIT")) {
        s.close_expected = false;
        return 0;
    }
    set_window_text(s.window, "FTP");
    ftp_set_connected_items(false);
    if (s.control >= 0) comm_close(s.control);
    s.control = -1;
    s.connected = false;
    return 1;
}

int run_remotehelp(std::string rest) {
    std::string word;
    return ftp_send_and_wait(ftp_next_word(rest, word) ? "HELP " + word : std::string("HELP")) == 1 ? 1 : 0;
}

int run_quote(const std::string& rest) {
    std::string command;
    if (!ftp_arg_or_prompt(rest, "Command: ", 256, command)) return 0;
    const int r = ftp_send_and_wait(command);
    return (r == 1 || r == -4) ? 1 : 0;
}

}  // namespace

int ftp_run_remote_command(FtpArgs& a) {
    switch (a.number) {
    case CMD_ASCII: return set_type(false);
    case CMD_BINARY: return set_type(true);
    case CMD_TYPE: return run_type(a.rest);
    case CMD_BGET: return run_binary_transfer(a.rest, true);
    case CMD_BPUT: return run_binary_transfer(a.rest, false);
    case CMD_GET:
    case CMD_RECV: return run_get(a.rest);
    case CMD_PUT:
    case CMD_SEND: return run_put(a.rest);
    case CMD_DIR: return run_listing("LIST", a.rest);
    case CMD_LS: return run_listing("NLST", a.rest);
    case CMD_CD: return run_cd(a.rest);
    case CMD_CDUP: return ok("CDUP") ? 1 : 0;
    case CMD_PWD: return with_fallback("XPWD", "PWD", false);
    case CMD_MKDIR: return run_mkdir(a.rest);
    case CMD_RMDIR: return run_rmdir(a.rest);
    case CMD_DELETE:
    case CMD_RM: return run_delete(a.rest);
    case CMD_RENAME: return run_rename(a.rest);
    case CMD_MDELETE: return run_mdelete(a.rest);
    case CMD_MGET: return run_mget(a.rest);
    case CMD_MDIR: return run_multiple_listing(a.rest, true);
    case CMD_MLS: return run_multiple_listing(a.rest, false);
    case CMD_MPUT: return run_mput(a.rest);
    case CMD_USER: return run_user(a.rest);
    case CMD_OPEN:
    case CMD_FTP: return run_open(a.rest);
    case CMD_CLOSE: return run_close();
    case CMD_REMOTEHELP: return run_remotehelp(a.rest);
    case CMD_QUOTE: return run_quote(a.rest);
    default: return 0;
    }
}

// ---- steps shared by the commands ----

int ftp_send_and_wait(const std::string& line) {
    if (ftp_command(line) != 1) return -1;
    return ftp_wait_reply();
}

bool ftp_data_port() {
    if (session().passive) {
        if (const int r = ftp_passive(); r >= 0) return r == 1;
    }
    const int port = ftp_port();
    return port == 20 || ftp_wait_reply() == 1;
}

bool ftp_type_ascii() { return ftp_send_and_wait("TYPE A") == 1; }
bool ftp_type_image() { return ftp_send_and_wait("TYPE I") == 1; }

bool ftp_settle_type_pending() {
    FtpSession& s = session();
    if (!s.type_pending) return true;
    if (!(s.binary ? ftp_type_image() : ftp_type_ascii())) return false;
    s.type_pending = false;
    return true;
}

bool ftp_capture_listing(const std::string& pattern) {
    FtpSession& s = session();
    const bool verbose = s.verbose;
    s.verbose = false;
    s.capture_mode = true;
    s.capture_whole = true;
    const int r = ftp_send_and_wait("NLST " + pattern);
    s.capture_mode = false;
    s.capture_whole = false;
    s.verbose = verbose;
    return r == 1;
}
