/*
 * Runs a local news server for tests by launching a shell script and a Python feeder as child
 * processes, and judges each step by exit status. A successful start() has to come first, because
 * it creates the temporary directory and picks the port that the later calls pass to the scripts.
 * Failures in start() and feed() leave a text in error_, and stop(), also run by the destructor,
 * shuts the server down and deletes the directory.
 */
#include "tests/news/inn_peer.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace newstest {

// Returns the child's exit code, 127 if the exec fails, or -1 if the pipe or fork fails or a
// signal ends the child. argv[0] must be a path, since execv does not search PATH. Only stdout is
// captured.
int run_program(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // Drain the pipe before waiting: a child with more output than the pipe holds would block on
    // write and never exit.
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The socket is closed before returning, so the port is not reserved and another process may take
// it.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = test::loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int port = test::local_port_of(fd);
    ::close(fd);
    return port;
}

std::string InnPeer::script(const char* name) const {
    return std::string(TVSUITE_SOURCE_DIR) + "/tests/news/inn/" + name;
}

InnPeer::~InnPeer() { stop(); }

bool InnPeer::start(const std::vector<std::string>& groups) {
    char tmpl[] = "/tmp/tvnews-inn-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        error_ = "no temporary directory";
        return false;
    }
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // innd runs as news and must reach its files
    port_ = free_port();
    {
        std::ofstream g(dir_ + "/groups.txt");
        for (const std::string& name : groups) g << name << '\n';
    }
    std::string out;
    int rc = 0;
    // A free port can be taken by another program before innd binds it: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            port_ = free_port();
            std::error_code ec;
            std::filesystem::remove_all(dir_ + "/inn", ec);
        }
        rc = run_program({"/bin/sh", script("inn-peer.sh"), "start", dir_ + "/inn", std::to_string(port_),
                          dir_ + "/groups.txt"},
                         &out);
        // Only exit status 2 leads to another attempt, with a new port and an emptied server
        // directory; success or any other failure ends the loop.
        if (rc != 2) break;
    }
    // Set before rc is checked, so that stop() also cleans up after a failed start.
    running_ = true;
    if (rc != 0) {
        error_ = "inn-peer.sh start failed (" + std::to_string(rc) + "): " + out;
        return false;
    }
    if (!test::accepts_connections(port_)) {
        error_ = "innd does not listen on " + std::to_string(port_);
        return false;
    }
    return true;
}

std::vector<FedArticle> InnPeer::feed(const std::string& group, int n, bool special) {
    std::vector<std::string> argv{"/usr/bin/python3", script("feed_articles.py"), std::to_string(port_), group,
                                  std::to_string(n)};
    if (special) argv.push_back("--special");
    std::string out;
    if (run_program(argv, &out) != 0) {
        error_ = "feeding " + group + " failed";
        return {};
    }
    std::vector<FedArticle> fed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        // Lines with fewer than two tabs are skipped. "7\tabc\tdef" gives {"abc", "def"}: the
        // first field is dropped, and the last keeps any further tabs.
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        fed.push_back({line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
    }
    return fed;
}

bool InnPeer::require_login(const std::string& user, const std::string& password) {
    return run_program({"/bin/sh", script("inn-peer.sh"), "auth", dir_ + "/inn", user, password}) == 0;
}

bool InnPeer::open_to_loopback() { return run_program({"/bin/sh", script("inn-peer.sh"), "open", dir_ + "/inn"}) == 0; }

// Returns the script's output without trailing newlines, or an empty string on failure.
std::string InnPeer::enable_tls() {
    tls_port_ = free_port();
    std::string out;
    if (run_program({"/bin/sh", script("inn-peer.sh"), "tls", dir_ + "/inn", std::to_string(tls_port_)}, &out) != 0)
        return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void InnPeer::stop() {
    if (!running_) return;
    // Cleared first, so the destructor does nothing after an explicit stop().
    running_ = false;
    run_program({"/bin/sh", script("inn-peer.sh"), "stop", dir_ + "/inn"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace newstest
