// tvpasswd PASSFILE USER: sets USER's password in the servers' password file.
//
// The password is read as one line from standard input (so it never shows in the process
// list or the shell history) and stored as a crypt(3) hash in a "user:hash" line; an
// existing line for the user is replaced, other lines are kept. The file is written
// afresh with mode 0600 and renamed into place, so a reader never sees half a file.
#include "servers/password_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: tvpasswd PASSFILE USER  (the password is read from standard input)\n");
    return 2;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tvpasswd: %s\n", what.c_str());
    return 1;
}

std::vector<std::string> read_lines(const std::string& path, bool& ok) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    ok = in.good() || errno == ENOENT;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Reads one line without echo when standard input is a terminal.
bool read_password(std::string& password) {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
    }
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return got;
}

bool write_file_atomically(const std::string& path, const std::vector<std::string>& lines) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());  // created with mode 0600
    if (fd < 0) return false;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0 || (n < 0 && errno == EINTR);
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    const std::string path = argv[1];
    const std::string user = argv[2];
    if (!valid_password_user(user))
        return fail("a user name has 1-63 characters, without ':', blanks or control characters");
    std::string password;
    if (!read_password(password) || password.empty()) return fail("no password given");
    const std::optional<std::string> hash = make_password_hash(password);
    std::fill(password.begin(), password.end(), '\0');
    if (!hash) return fail("libcrypt could not make a hash");
    bool readable = true;
    const std::vector<std::string> lines = set_password_line(read_lines(path, readable), user, *hash);
    if (!readable) return fail("cannot read " + path + ": " + std::strerror(errno));
    if (!write_file_atomically(path, lines)) return fail("cannot write " + path + ": " + std::strerror(errno));
    return 0;
}
