// The program with its servers switched on, started headless in a throwaway data
// directory, and the real clients that talk to it. Every wait sleeps (in the child's
// poll or between looks at a file), none spins.
#pragma once

#include "tests/support/test_support.h"

#include <QProcess>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace servers_test {

struct RunResult {
    bool finished = false;
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string all() const { return out + err; }
};

// Runs a program to its end (killed after timeout_ms) with input on its standard input.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = {}, int timeout_ms = 60000,
                      const std::filesystem::path& cwd = {});

// A TCP port on which nothing listens now.
int unused_port();

// Bytes of random-looking but reproducible content.
std::string pattern_bytes(std::size_t size, unsigned seed);

// The wrapper that starts a program in its own network and mount namespaces (as root):
// loopback up, and /etc/services replaced by a copy in which the "shell" service (rsh,
// rcp) is on shell_port.
std::vector<std::string> private_network(const std::filesystem::path& work_dir, int shell_port);
// argv run inside the namespaces of process pid, in directory cwd.
std::vector<std::string> inside(long pid, const std::filesystem::path& cwd, std::vector<std::string> argv);

// inet.ini for the FTP server alone on port: guests in dir/anon, TLS required with this
// certificate and key.
std::string ftp_tls_require_ini(const std::filesystem::path& dir, int port, const std::string& cert,
                                const std::string& key);

std::string tvsuite_path();
std::string tvpasswd_path();

class ServerProgram {
public:
    // data: the data directory (inet.ini is written there by the caller).
    explicit ServerProgram(std::filesystem::path data);
    ~ServerProgram();

    // Starts the program, under wrapper when given (the program's command line is
    // appended to it), and waits for every line of ready in console.log.
    bool start(const std::vector<std::string>& ready, const std::vector<std::string>& wrapper = {});
    // Ends it with SIGTERM as a desktop logout would; its exit code.
    int stop();
    bool running() const;
    long pid() const;

    std::string log() const;
    bool log_has(const std::string& text) const;
    // Waits until console.log holds text.
    bool wait_for_log(const std::string& text, int timeout_ms = 20000) const;
    // Waits until the program listens on port (seen in /proc/net/tcp of its network).
    bool wait_listening(int port, int timeout_ms = 20000) const;
    // What the program has open: files below the data directory, and sockets.
    std::vector<std::string> open_data_files() const;
    std::size_t open_sockets() const;
    std::string stderr_text();

private:
    std::filesystem::path data_;
    test::TempDir runtime_;
    std::unique_ptr<QProcess> process_;
};

}  // namespace servers_test
