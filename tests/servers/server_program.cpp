#include "tests/servers/server_program.h"

#include <QProcessEnvironment>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace servers_test {

namespace {

constexpr int kLookMs = 25;

void sleep_a_moment() { std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs)); }

QStringList to_qt(const std::vector<std::string>& args) {
    QStringList list;
    for (const std::string& a : args) list << QString::fromStdString(a);
    return list;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_ms,
                      const fs::path& cwd) {
    RunResult r;
    QProcess p;
    if (!cwd.empty()) p.setWorkingDirectory(QString::fromStdString(cwd.string()));
    p.start(QString::fromStdString(argv.at(0)), to_qt({argv.begin() + 1, argv.end()}));
    if (!p.waitForStarted(10000)) {
        r.err = "cannot start " + argv.at(0);
        return r;
    }
    p.write(input.data(), static_cast<qint64>(input.size()));
    p.closeWriteChannel();
    r.finished = p.waitForFinished(timeout_ms);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

std::vector<std::string> private_network(const fs::path& work_dir, int shell_port) {
    std::ifstream in("/etc/services");
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        text += name == "shell" ? "shell\t\t" + std::to_string(shell_port) + "/tcp\t\tcmd\n" : line + "\n";
    }
    const fs::path services = work_dir / "services";
    test::write_file(services, text);
    // sh -c SCRIPT services program: $0 is the services file, $1 the program.
    return {"unshare",
            "--mount",
            "--net",
            "--",
            "sh",
            "-c",
            "ip link set lo up && mount --bind \"$0\" /etc/services && exec \"$1\"",
            services.string()};
}

std::vector<std::string> inside(long pid, const fs::path& cwd, std::vector<std::string> argv) {
    // Entering a mount namespace moves to its root; --wd comes back to cwd.
    std::vector<std::string> all = {
        "nsenter", "--target", std::to_string(pid), "--mount", "--net", "--wd=" + cwd.string(), "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string ftp_tls_require_ini(const fs::path& dir, int port, const std::string& cert, const std::string& key) {
    return "[servers]\nftp=on\nftp_port=" + std::to_string(port) + "\nanonftp_dir=" + (dir / "anon").string() +
           "\nftp_tls=require\ntls_cert=" + cert + "\ntls_key=" + key + "\n[localio]\nprinter-warning=0\n";
}

std::string tvsuite_path() { return std::string(TVSUITE_BINARY_DIR) + "/app/tvsuite"; }
std::string tvpasswd_path() { return std::string(TVSUITE_BINARY_DIR) + "/tools/tvpasswd"; }

ServerProgram::ServerProgram(fs::path data) : data_(fs::canonical(data)) {
    fs::permissions(runtime_.path, fs::perms::owner_all);
}

ServerProgram::~ServerProgram() {
    if (running()) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool ServerProgram::start(const std::vector<std::string>& ready, const std::vector<std::string>& wrapper) {
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.str()));
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(QString::fromStdString(data_.string()));
    std::vector<std::string> argv = wrapper;
    argv.push_back(tvsuite_path());
    process_->start(QString::fromStdString(argv[0]), to_qt({argv.begin() + 1, argv.end()}));
    if (!process_->waitForStarted(10000)) return false;
    for (const std::string& line : ready)
        if (!wait_for_log(line)) return false;
    return true;
}

int ServerProgram::stop() {
    if (!running()) return process_ ? process_->exitCode() : -1;
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
    if (!process_->waitForFinished(20000)) return -1;
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

bool ServerProgram::running() const { return process_ && process_->state() != QProcess::NotRunning; }

long ServerProgram::pid() const { return process_ ? static_cast<long>(process_->processId()) : -1; }

std::string ServerProgram::log() const { return test::read_file(data_ / "console.log"); }

bool ServerProgram::log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

bool ServerProgram::wait_for_log(const std::string& text, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += kLookMs) {
        if (log_has(text)) return true;
        if (!running()) return log_has(text);
        sleep_a_moment();
    }
    return false;
}

bool ServerProgram::wait_listening(int port, int timeout_ms) const {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    const std::string table = "/proc/" + std::to_string(pid()) + "/net/tcp";
    for (int waited = 0; waited <= timeout_ms && running(); waited += kLookMs) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(wanted) != std::string::npos) return true;
        }
        sleep_a_moment();
    }
    return false;
}

std::vector<std::string> ServerProgram::open_data_files() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(data_.string() + "/", 0) == 0) files.push_back(target.string());
    }
    return files;
}

std::size_t ServerProgram::open_sockets() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    return n;
}

std::string ServerProgram::stderr_text() { return process_ ? process_->readAllStandardError().toStdString() : ""; }

}  // namespace servers_test
