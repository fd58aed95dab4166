/*
 * Starts real FTP daemons as child processes of the test and waits until they answer on loopback.
 * The constructors pick a free port, lay out directories and settings under the test's directory,
 * and hand an argument vector to start(), which forks, executes the program and probes the port by
 * connecting. A failed start is not thrown but left in the object's state, so a caller checks
 * running() and prints error() before using the server. Destruction ends the child with SIGTERM
 * and reaps it.
 */
#include "tests/ftp/ftp_servers.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <crypt.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ftptest {

namespace {

constexpr int kStartWaitMs = 15000;
constexpr uid_t kLocalUid = 64123;

using test::loopback;

// The probe is a real connection, so the server sees one client that connects and leaves without
// sending a command.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// "$6$" selects SHA-512 crypt, count 0 its default cost, and the null random buffer makes libcrypt
// draw the salt itself. If either step fails the result is an empty string.
std::string hash_of(const std::string& password) {
    crypt_data data{};
    const char* salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
    const char* hashed = salt ? crypt_r(password.c_str(), salt, &data) : nullptr;
    return hashed ? hashed : "";
}

// The configuration file must stay the last element, because the constructor inserts further
// options at end() - 1. background=NO keeps the server in the forked process, the one that pid_
// names.
std::vector<std::string> vsftpd_options(const std::string& conf, int port) {
    return {"vsftpd",
            "-olisten=YES",
            "-olisten_address=127.0.0.1",
            "-olisten_port=" + std::to_string(port),
            "-obackground=NO",
            "-oseccomp_sandbox=NO",
            "-oisolate=NO",
            "-oisolate_network=NO",
            "-owrite_enable=YES",
            "-oport_enable=YES",
            "-odirmessage_enable=YES",
            "-oforce_dot_files=YES",
            conf};
}

}  // namespace

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
// never listens or connects, so the port can be bound again as soon as it is closed.
int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    ::close(fd);
    return ntohs(bound.sin_port);
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start(const std::vector<std::string>& argv, int port) {
    port_ = port;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execvp wants a null-terminated array of char*; the strings stay owned by argv. If it
        // returns at all, _exit ends the child without running the test program's exit handlers or
        // flushing its copied stdio buffers.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    for (int waited = 0; waited < kStartWaitMs; waited += 10) {
        if (accepts(port)) {
            ready_ = true;
            return;
        }
        int status = 0;
        // With WNOHANG the call returns 0 while the child lives and its pid once it has ended and
        // been reaped. pid_ is then cleared so that stop() cannot signal a reused pid. The status
        // is the raw wait status: exit code 127 shows as 32512 (127 * 256).
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = argv[0] + " ended at start-up (status " + std::to_string(status) + ")";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ stays set after a timeout, so stop() still ends the child, while ready_ keeps running()
    // false.
    error_ = argv[0] + " did not start listening";
}

// The guard matters because kill(-1) would signal every process it may reach. It also makes a
// second call harmless, as when ~Vsftpd and then the base destructor run.
void ServerProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Vsftpd::Vsftpd(const std::string& dir, Mode mode, const std::vector<std::string>& extra) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories("/var/run/vsftpd/empty", ec);
    ::chmod(dir.c_str(), 0755);
    // Naming a file, even an empty one, keeps vsftpd from loading the installed default
    // configuration.
    const std::string conf = dir + "/empty.conf";
    test::write_file(conf, "");
    const int port = free_tcp_port();
    std::vector<std::string> argv = vsftpd_options(conf, port);
    if (mode == Mode::Anonymous) {
        const std::string root = dir + "/root";
        files = root + "/pub";
        fs::create_directories(files);
        ::chmod(root.c_str(), 0755);
        ::chmod(files.c_str(), 0777);
        test::write_file(root + "/.message", "Welcome to the test server.\nUploads go to pub.\n");
        argv.insert(argv.end() - 1, {"-oanonymous_enable=YES", "-olocal_enable=NO", "-oanon_root=" + root,
                                     "-oanon_upload_enable=YES", "-oanon_mkdir_write_enable=YES",
                                     "-oanon_other_write_enable=YES", "-oanon_umask=022", "-ono_anon_password=NO"});
    } else {
        user = "tvftp";
        password = "secret";
        files = dir + "/home";
        fs::create_directories(files);
        ::chown(files.c_str(), kLocalUid, kLocalUid);
        // The system's accounts are kept and one line is appended, so users the daemon itself
        // needs still resolve. The "x" sends the password check to the shadow file.
        test::write_file(dir + "/passwd", test::read_file("/etc/passwd") + "tvftp:x:" + std::to_string(kLocalUid) +
                                              ":" + std::to_string(kLocalUid) + "::" + files + ":/bin/sh\n");
        test::write_file(dir + "/shadow", test::read_file("/etc/shadow") + "tvftp:" + hash_of(password) +
                                              ":19000:0:99999:7:::\n");
        test::write_file(dir + "/pam", "auth required pam_unix.so\naccount required pam_permit.so\n"
                                       "session required pam_permit.so\n");
        argv.insert(argv.end() - 1, {"-oanonymous_enable=NO", "-olocal_enable=YES", "-olocal_umask=022"});
        for (const std::string& o : extra) argv.insert(argv.end() - 1, o);
        // The bind mounts exist only in the namespace made by unshare -m. The exec lets vsftpd
        // replace the shell, so SIGTERM to pid_ reaches the server. Arguments are wrapped in
        // single quotes and so must not contain one.
        std::string command = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                              "/shadow /etc/shadow && mount --bind " + dir + "/pam /etc/pam.d/vsftpd && exec";
        for (const std::string& a : argv) command += " '" + a + "'";
        start({"unshare", "-m", "sh", "-c", command}, port);
        return;
    }
    for (const std::string& o : extra) argv.insert(argv.end() - 1, o);
    start(argv, port);
}

Vsftpd::~Vsftpd() { stop(); }

// pyftpdlib's own server with the handler settings its command line does not offer.
constexpr const char* kPyftpdlibScript = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, user, password, masquerade, without_epsv = sys.argv[1:7]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
class Handler(FTPHandler):
    pass
Handler.authorizer = authorizer
if masquerade:
    Handler.masquerade_address = masquerade
if without_epsv == "1":
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "EPSV"}
FTPServer(("127.0.0.1", int(port)), Handler).serve_forever()
)";

Pyftpdlib::Pyftpdlib(const std::string& dir, const PyftpdlibOptions& options) {
    files = dir + "/root";
    std::filesystem::create_directories(files);
    const int port = free_tcp_port();
    if (options.masquerade_address.empty() && !options.without_epsv) {
        start({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port), "-w", "-d", files,
               "-u", user, "-P", password},
              port);
        return;
    }
    // After -c, Python's sys.argv[0] is "-c", so these six values are argv[1] to argv[6]. An empty
    // masquerade address still takes its place and counts as false in the script.
    start({"/usr/bin/python3", "-c", kPyftpdlibScript, std::to_string(port), files, user, password,
           options.masquerade_address, options.without_epsv ? "1" : "0"},
          port);
}

}  // namespace ftptest
