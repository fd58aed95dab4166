/*
 * Runs a real FTP server as a child process for as long as the object lives. The constructor
 * settles the login names, then start() picks a port, checks that the program is there, launches
 * it and polls the port until it accepts a connection. Failures do not throw: they end up in
 * error_, which a caller must check before it uses the port. The server's output goes to a log in
 * the object's own directory, and its text is added to the start-up errors.
 */
#include "tests/ftp_views/ftp_server_peer.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace ftpviewstest {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
constexpr int kStartWaitMs = 15000;

// Lets the kernel choose a port, then closes the socket so that the server can bind the same
// number. Returns 0 when bind() or getsockname() fails.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

using test::accepts_connections;

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 when fork() failed. Everything below
    // runs in the child, which either becomes the server or exits with 127.
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    std::vector<char*> args;
    // execv() wants a null-terminated array of char*. The pointers borrow from argv, which stays
    // alive until the process image is replaced.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

}  // namespace

FtpServerPeer::FtpServerPeer(Kind kind, const std::string& root, const std::string& user, const std::string& password)
    : user_(kind == Kind::Vsftpd ? "anonymous" : user), password_(kind == Kind::Vsftpd ? "guest@" : password) {
    start(kind, root);
}

void FtpServerPeer::start(Kind kind, const std::string& root) {
    port_ = free_port();
    const std::string p = std::to_string(port_);
    std::vector<std::string> argv;
    if (kind == Kind::Pyftpdlib) {
        // A non-zero status covers both a missing interpreter and a missing module.
        if (::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
            error_ = "python3-pyftpdlib is not installed (scripts/deps test)";
            return;
        }
        argv = {kPython, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", p, "-w", "-d", root, "-u", user_, "-P", password_};
    } else {
        if (::access(kVsftpd, X_OK) != 0) {
            error_ = "vsftpd is not installed (scripts/deps test)";
            return;
        }
        std::error_code ec;
        fs::create_directories("/var/run/vsftpd/empty", ec);
        const std::string conf = (dir_.path / "empty.conf").string();
        // Naming an empty configuration file keeps the machine's own vsftpd settings out, so the
        // options below and the built-in defaults decide.
        test::write_file(conf, "");
        // The anonymous root must not be writable by the ftp user.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
        argv = {kVsftpd, "-olisten=YES", "-olisten_address=127.0.0.1", "-olisten_port=" + p, "-obackground=NO",
                "-oseccomp_sandbox=NO", "-oisolate=NO", "-oisolate_network=NO", "-oanonymous_enable=YES",
                "-olocal_enable=NO", "-oanon_root=" + root, conf};
    }
    pid_ = spawn(argv, (dir_.path / "server.log").string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!accepts_connections(port_)) {
        int status = 0;
        // Looking for an ended child in each round reports a failed start at once instead of after
        // the 15 seconds. The child has then been reaped, so pid_ is reset to keep the destructor
        // from signalling a number that may belong to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the server ended at start: " + log();
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Here the child is still running; pid_ keeps its value so that the destructor ends
            // it.
            error_ = "the server did not listen: " + log();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FtpServerPeer::~FtpServerPeer() {
    // The guard matters because kill() with -1 would signal every process the user may signal.
    // Waiting for the child means it is gone before dir_, with its log, is destroyed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string FtpServerPeer::log() const { return test::read_file(dir_.path / "server.log"); }

}  // namespace ftpviewstest
