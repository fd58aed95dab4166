// FTP server: the commands of a logged-in client.
//
// Paths from the client are resolved with realpath before any test: a guest must stay at
// or below the resolved anonymous root, a named user needs the access list's consent for
// the resolved directory, and a file is always one plain name inside such a directory.
#include "servers/ftp_server_internal.h"
#include "servers/ftp_server_tls.h"

#include "platform/strings.h"
#include "servers/access.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "log/console_log.h"
#include "shell/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>

namespace ftpd {

namespace {

constexpr mode_t kReceivedFileMode = 0644;
constexpr mode_t kNewDirectoryMode = 0755;
constexpr unsigned kLowestDataPort = 1024;
constexpr const char* kDirectoryMessage = "message.ftp";

// A client's argument as a reply or a log line repeats it: a control character (a CR
// inside the line) would break the line, so it shows as '?'.
std::string shown(std::string arg) {
    for (char& c : arg)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') c = '?';
    return arg;
}

char upper_first(const std::string& arg) {
    return arg.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
}

bool named_user_may(const std::string& dir, PermissionSet needed) {
    const Session& s = session();
    PermissionSet p = 0;
    return acl_check(dir, s.user, p) && (p & needed) == needed;
}

bool exists_here(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A path the client names: a guest's absolute paths start at the anonymous root, which it
// sees as "/" (PWD shows it so).
std::string client_path(const std::string& arg) {
    const Session& s = session();
    if (s.anonymous && !arg.empty() && arg[0] == '/') return path_from(s.anonymous_root, arg.substr(1));
    return path_from(s.cwd, arg);
}

// The resolved directory that holds the file an argument names: its directory part taken
// from the current directory, or the current directory itself.
std::optional<std::string> holding_directory(const std::string& arg) {
    const std::string dir = directory_part(arg);
    if (dir.empty()) return session().cwd;
    return real_directory(client_path(dir));
}

// ---- listings ----

std::vector<std::string> collect_entries(const std::string& mask, bool long_form) {
    std::vector<std::string> entries;
    const std::size_t prefix = mask.rfind('/') + 1;
    std::optional<std::string> e = long_form ? find_first_listing(mask) : find_first_name(mask);
    while (e) {
        entries.push_back(long_form ? *e : e->substr(std::min(prefix, e->size())));
        e = long_form ? find_next_listing() : find_next_name();
    }
    return entries;
}

void list_command(const std::string& arg, bool long_form) {
    Session& s = session();
    if (arg.find('/') != std::string::npos || (!arg.empty() && arg[0] == '-')) {
        reply(617);
        return;
    }
    // SECURITY: a named user lists only where the access list gives 'l'; a guest is
    // already confined to the anonymous tree.
    if (!s.anonymous && !named_user_may(s.cwd, PERM_LIST)) {
        reply(634);
        return;
    }
    const std::string pattern = arg.empty() || arg[0] == '.' ? "*" : arg;
    std::vector<std::string> entries = collect_entries(join_path(s.cwd, pattern), long_form);
    if (entries.empty()) {
        reply(616);
        return;
    }
    if (!open_data_connection()) {
        console_log("FTP: unable to open data connection");
        reply(617);
        return;
    }
    // Entries whose names begin with '.' are not shown.
    for (const std::string& entry : entries)
        if (!entry.empty() && entry[0] != '.') s.data_out += entry + "\r\n";
    s.transfer = Transfer::Listing;
}

// ---- directories ----

void change_directory_command(const std::string& arg) {
    Session& s = session();
    if (arg.empty()) {
        reply(612);
        return;
    }
    const std::optional<std::string> dir = real_directory(client_path(arg));
    if (!dir) {
        reply(612);
        return;
    }
    // SECURITY: a guest never leaves the resolved anonymous root (".." and symbolic
    // links are resolved before this test); a named user goes where the list allows.
    PermissionSet p = 0;
    const bool allowed = s.anonymous ? path_within(s.anonymous_root, *dir) : acl_check(*dir, s.user, p);
    if (!allowed) {
        reply(628);
        return;
    }
    s.cwd = *dir;
    const std::string message = join_path(*dir, kDirectoryMessage);
    struct stat st {};
    if (::stat(message.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        reply_text(continuation_lines("250", message) + load_string(613));
        return;
    }
    reply(613);
}

// DELE, MKD and RMD act on one plain name in the current directory.
void directory_entry_command(const std::string& arg, PermissionSet needed,
                             const std::function<void(const std::string& path)>& act) {
    Session& s = session();
    if (s.anonymous) {
        reply(634);
        return;
    }
    if (!is_plain_name(arg)) {
        reply(617);
        return;
    }
    if (!named_user_may(s.cwd, needed)) {
        reply(634);
        return;
    }
    act(join_path(s.cwd, arg));
}

void delete_file_command(const std::string& arg) {
    directory_entry_command(arg, PERM_DELETE, [&arg](const std::string& path) {
        if (!exists_here(path)) {
            reply(616);
        } else if (::unlink(path.c_str()) == 0) {
            if (reply(635)) console_logf("FTP: deleted '%s'", shown(arg).c_str());
        } else {
            reply(636);
        }
    });
}

void make_directory_command(const std::string& arg) {
    // SECURITY: creating a directory is writing; the list must give 'w'.
    directory_entry_command(arg, PERM_WRITE, [&arg](const std::string& path) {
        if (::mkdir(path.c_str(), kNewDirectoryMode) == 0) {
            if (reply(637)) console_logf("FTP: created '%s'", shown(arg).c_str());
        } else {
            reply(638);
        }
    });
}

void remove_directory_command(const std::string& arg) {
    directory_entry_command(arg, PERM_DELETE, [&arg](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reply(612);
        } else if (::rmdir(path.c_str()) == 0) {
            if (reply(639)) console_logf("FTP: removed '%s'", shown(arg).c_str());
        } else {
            reply(640);
        }
    });
}

// ---- files ----

// Opens the file a STOR names; a reply has been sent when the result is -1.
int open_received_file(const std::string& arg, std::string& path, bool& created) {
    Session& s = session();
    std::string name = name_part(arg);
    const std::optional<std::string> dir = s.anonymous ? std::optional<std::string>(s.cwd) : holding_directory(arg);
    if (dir && directory_keeps_short_names(*dir)) to_short_name(name);
    if (!dir || !is_plain_name(name)) {
        reply(621);
        return -1;
    }
    // SECURITY: a directory message goes to every later visitor; guests may not plant one.
    if (s.anonymous && equals_nocase(name, kDirectoryMessage)) {
        reply(634);
        return -1;
    }
    path = join_path(*dir, name);
    PermissionSet p = PERM_ALL;
    // SECURITY: a named user writes only where the list gives 'w', and replaces a file
    // only with 'o'; a guest may add new files but never replace one.
    if (!s.anonymous && (!acl_check(*dir, s.user, p) || !(p & PERM_WRITE))) {
        reply(634);
        return -1;
    }
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && (s.anonymous || !(p & PERM_OVERWRITE))) {
        reply(634);
        return -1;
    }
    // SECURITY: only plain files are written: O_NOFOLLOW keeps a planted symbolic link from
    // being written through, O_NONBLOCK keeps a FIFO from stalling the server, and a
    // received file is never executable.
    created = !exists;
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exists ? O_TRUNC : O_CREAT | O_EXCL);
    const int fd = exists && !S_ISREG(st.st_mode) ? -1 : ::open(path.c_str(), flags, kReceivedFileMode);
    const int open_error = errno;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (exists && (st.st_mode & 0111)) ::fchmod(fd, st.st_mode & 0666);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    reply(fd < 0 && open_error == EEXIST && s.anonymous ? 634 : 621);
    return -1;
}

void store_command(const std::string& arg) {
    Session& s = session();
    std::string path;
    bool created = false;
    const int fd = open_received_file(arg, path, created);
    if (fd < 0) return;
    if (!open_data_connection()) {
        ::close(fd);
        if (created) ::unlink(path.c_str());
        console_log("FTP: unable to open data connection");
        reply(617);
        return;
    }
    s.file = fd;
    s.file_created = created;
    s.file_path = path;
    s.transfer = Transfer::Receiving;
    const auto& a = s.data_address;
    if (!reply_text(format_text("150 %s connection for %s (%u.%u.%u.%u,%u)\r\n", s.binary ? "Binary" : "ASCII",
                                shown(arg).c_str(), a[0], a[1], a[2], a[3], s.data_port)))
        return;
    console_logf("FTP: receiving '%s'", shown(arg).c_str());
}

// Opens the file a RETR names; a reply has been sent when the result is -1.
int open_sent_file(const std::string& arg) {
    Session& s = session();
    std::optional<std::string> real;
    if (s.anonymous) {
        real = real_path(join_path(s.cwd, name_part(arg)));
        // SECURITY: a symbolic link that leads out of the anonymous tree is not followed.
        if (real && !path_within(s.anonymous_root, *real)) real.reset();
    } else {
        const std::optional<std::string> dir = holding_directory(arg);
        if (dir && !named_user_may(*dir, PERM_READ)) {
            reply(634);
            return -1;
        }
        if (dir) real = real_path(join_path(*dir, name_part(arg)));
        // SECURITY: a link to a file elsewhere needs 'r' where the file really is.
        if (real && directory_part(*real) != *dir && !named_user_may(directory_part(*real), PERM_READ)) {
            reply(634);
            return -1;
        }
    }
    const int fd = real ? ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        s.remaining = static_cast<std::uint64_t>(st.st_size);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    reply(611);
    return -1;
}

void retrieve_command(const std::string& arg) {
    Session& s = session();
    const int fd = open_sent_file(arg);
    if (fd < 0) return;
    if (!open_data_connection()) {
        ::close(fd);
        console_log("FTP: unable to open data connection");
        reply(617);
        return;
    }
    s.file = fd;
    s.file_created = false;
    s.transfer = Transfer::Sending;
    const auto& a = s.data_address;
    if (!reply_text(format_text("150 %s data connection for %s (%u.%u.%u.%u,%u) (%llu bytes).\r\n",
                                s.binary ? "Binary" : "ASCII", shown(arg).c_str(), a[0], a[1], a[2], a[3], s.data_port,
                                static_cast<unsigned long long>(s.remaining))))
        return;
    console_logf("FTP: sending '%s'", shown(arg).c_str());
}

// ---- settings of the session ----

void port_command(const std::string& arg) {
    Session& s = session();
    unsigned n[6];
    bool ok = false;
    if (!parse_port_numbers(arg, n, ok)) {
        reply(617);
        return;
    }
    for (int i = 0; i < 4 && ok; ++i) ok = n[i] == s.client[i];
    const unsigned port = ok ? n[4] * 256 + n[5] : 0;
    // SECURITY: data connections go only to the client itself and to an unprivileged
    // port, so the server cannot be used to reach third parties (FTP bounce).
    if (!ok || port < kLowestDataPort) {
        reply_text("500 Illegal PORT command.\r\n");
        return;
    }
    close_passive();
    for (int i = 0; i < 4; ++i) s.data_address[i] = n[i];
    s.data_port = port;
    reply(603);
}

// A guest sees the anonymous root as "/": its place on this disk is none of the client's
// business.
void print_directory_command() {
    const Session& s = session();
    std::string shown = s.cwd;
    if (s.anonymous && s.anonymous_root != "/") {
        shown = s.cwd.substr(std::min(s.cwd.size(), s.anonymous_root.size()));
        if (shown.empty()) shown = "/";
    }
    reply_text(load_string(614) + shown + load_string(615));
}

// PASV: a listener on this end of the control connection, named in the reply.
void passive_command() {
    Session& s = session();
    const int port = open_passive_listener();
    if (port == 0) {
        reply_text("425 Can't open passive connection.\r\n");
        return;
    }
    const auto& a = s.local;
    reply_text(format_text("227 Entering Passive Mode (%u,%u,%u,%u,%d,%d).\r\n", a[0], a[1], a[2], a[3], port / 256,
                           port % 256));
}

// EPSV (RFC 2428): the same, naming only the port; this server speaks IPv4 only.
void extended_passive_command(const std::string& arg) {
    if (equals_nocase(arg, "ALL")) {
        reply_text("200 EPSV ALL command successful.\r\n");
        return;
    }
    if (!arg.empty() && arg != "1") {
        reply_text("522 Network protocol not supported, use (1)\r\n");
        return;
    }
    const int port = open_passive_listener();
    if (port == 0) {
        reply_text("425 Can't open passive connection.\r\n");
        return;
    }
    reply_text(format_text("229 Entering Extended Passive Mode (|||%d|)\r\n", port));
}

void features_command() { reply_text(tls_features()); }

void type_command(const std::string& arg) {
    Session& s = session();
    switch (upper_first(arg)) {
    case 'I':
        s.binary = true;
        reply(607);
        break;
    case 'A':
        s.binary = false;
        reply(606);
        break;
    default: reply(617); break;
    }
}

void quit_command() {
    Session& s = session();
    if (!reply(602)) return;
    console_logf("FTP: %s logged out.", s.user.c_str());
    begin_closing();
}

void help_command() {
    std::string text;
    for (int n = 630; n <= 633; ++n) text += load_string(n);
    reply_text(text);
}

bool starts_with(const std::string& line, const char* command) { return line.rfind(command, 0) == 0; }

void log_command_line(const std::string& line) {
    if (starts_with(line, "PASS"))
        console_log("PASS ********");
    else
        console_log(line);
}

void user_command(const std::string& arg) {
    if (!arg.empty())
        handle_user(arg);
    else if (reply(622))
        read_next_line(State::AwaitUser);
}

// Commands are known by their first characters, in this order.
struct Command {
    const char* name;
    void (*run)(const std::string& arg);
};
const Command kCommands[] = {
    {"LIST", [](const std::string& a) { list_command(a, true); }},
    {"NLST", [](const std::string& a) { list_command(a, false); }},
    {"CWD", change_directory_command},
    {"CDUP", [](const std::string&) { change_directory_command(".."); }},
    {"STOR", store_command},
    {"RETR", retrieve_command},
    {"DELE", delete_file_command},
    {"MKD", make_directory_command},
    {"RMD", remove_directory_command},
    {"TYPE", type_command},
    {"PORT", port_command},
    {"PASV", [](const std::string&) { passive_command(); }},
    {"EPSV", extended_passive_command},
    {"FEAT", [](const std::string&) { features_command(); }},
    {"AUTH", [](const std::string& a) { tls_command("AUTH", a); }},
    {"PBSZ", [](const std::string& a) { tls_command("PBSZ", a); }},
    {"PROT", [](const std::string& a) { tls_command("PROT", a); }},
    {"QUIT", [](const std::string&) { quit_command(); }},
    {"BYE", [](const std::string&) { quit_command(); }},
    {"XCWD", change_directory_command},
    {"XPWD", [](const std::string&) { print_directory_command(); }},
    {"PWD", [](const std::string&) { print_directory_command(); }},
    {"USER", user_command},
    {"STRU", [](const std::string& a) { reply(upper_first(a) == 'F' ? 618 : 617); }},
    {"MODE", [](const std::string& a) { reply(upper_first(a) == 'S' ? 619 : 617); }},
    {"ALLO", [](const std::string&) { reply(620); }},
    {"ACCT", [](const std::string&) { reply(620); }},
    {"HELP", [](const std::string&) { help_command(); }},
    {"NOOP", [](const std::string&) { reply(609); }},
};

void run_command(const std::string& line) {
    const std::string arg = argument_of(line);
    for (const Command& c : kCommands) {
        if (starts_with(line, c.name)) {
            c.run(arg);
            return;
        }
    }
    reply(608);
}

}  // namespace

// Six comma-separated numbers of 0-255 each, checked digit by digit before any arithmetic
// (a client may send any digits).
bool parse_port_numbers(const std::string& arg, unsigned (&n)[6], bool& in_range) {
    in_range = true;
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= arg.size() || arg[pos] != ',') return false;
            ++pos;
        }
        while (pos < arg.size() && arg[pos] == ' ') ++pos;
        if (pos < arg.size() && (arg[pos] == '-' || arg[pos] == '+')) {
            in_range = in_range && arg[pos] == '+';
            ++pos;
        }
        const std::size_t digits = pos;
        unsigned value = 0;
        for (; pos < arg.size() && std::isdigit(static_cast<unsigned char>(arg[pos])); ++pos) {
            if (value <= 255) value = value * 10 + static_cast<unsigned>(arg[pos] - '0');
        }
        if (pos == digits) return false;
        in_range = in_range && value <= 255;
        n[i] = value;
    }
    return true;
}

void handle_logged_in_line() {
    Session& s = session();
    if (debug_on()) log_command_line(s.line);
    run_command(s.line);
    // Every command but QUIT and USER goes on with the next line of this login.
    if (session_alive(s) && s.state == State::LoggedIn) read_next_line(State::LoggedIn);
}

}  // namespace ftpd
