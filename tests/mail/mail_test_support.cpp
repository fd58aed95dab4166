/*
 * Sets up the world a mail test runs in and gives it ways to look at the result from outside the
 * code under test. The environment object comes first, because it loads the settings and starts
 * the communications layer that sessions depend on. Messages go straight into the server's maildir
 * and are read back from there, so a test can compare bytes without trusting the POP3 code. The
 * raw socket client likewise bypasses the communications layer and uses no slot of it.
 */
#include "tests/mail/mail_test_support.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace mailtest {

// The order counts: the save directory exists before the settings name it, and the dispatch mode
// is set before the layer starts. The extra text follows savedir, so it continues the pop section
// unless it opens another. Descriptors are counted last, so those opened by the start-up belong to
// the baseline.
MailEnv::MailEnv(const std::string& extra_ini) {
    data_dir = (dir.path / "data").string();
    save_dir = data_dir + "/mail";
    fs::create_directories(save_dir);
    test::write_file(data_dir + "/inet.ini", "[pop]\nsavedir=" + save_dir + "\n" + extra_ini);
    load_configuration(data_dir + "/inet.ini", data_dir);
    set_console_logging(false);
    comm_set_async(settings().console.dispatch_async);
    comm_startup();
    fds_at_start = open_descriptor_count();
}

// Queued work is drained while the layer is still up, and the dispatch mode is reset for the next
// test.
MailEnv::~MailEnv() {
    test::drain_queue();
    comm_shutdown();
    comm_set_async(false);
}

// The count includes the descriptor that reads the directory itself. That cancels out when two
// counts are compared. If the directory can't be opened the result is 0.
std::size_t open_descriptor_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

bool all_slots_free() {
    for (int slot = 0; slot < NPORTS; ++slot)
        if (ISSOCKET(slot)) return false;
    return true;
}

std::string make_message(const std::string& subject, const std::vector<std::string>& body, const std::string& date) {
    std::string m = "From: Sender <sender@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
                    "\r\nDate: " + date + "\r\n\r\n";
    for (const std::string& l : body) m += l + "\r\n";
    return m;
}

// The directory is opened to 0755 because the mail process runs as nobody and must pass through it
// to reach the maildir. Without a certificate the server speaks plain POP3 only and pop3s_port
// stays 0.
Dovecot::Dovecot(const std::string& dir, const std::string& cert, const std::string& key) {
    ::chmod(dir.c_str(), 0755);
    const int port = ftptest::free_tcp_port();
    std::string ssl = "ssl = no\n", pop3s;
    if (!cert.empty()) {
        pop3s_port = ftptest::free_tcp_port();
        // The leading angle bracket tells dovecot to read the value from the named file.
        ssl = "ssl = yes\nssl_cert = <" + cert + "\nssl_key = <" + key + "\n";
        pop3s = "  inet_listener pop3s {\n    port = " + std::to_string(pop3s_port) + "\n    ssl = yes\n  }\n";
    }
    maildir = dir + "/home/" + user + "/Maildir";
    for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir + "/" + sub);
    test::write_file(dir + "/users", user + ":{PLAIN}" + password + "\n");
    // The home in the userdb ends in %u, which dovecot replaces by the user name, so ~/Maildir
    // resolves to the maildir built above.
    const std::string conf = dir + "/dovecot.conf";
    test::write_file(conf,
                     "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " + dir + "/run\nstate_dir = " + dir +
                         "/state\ninstance_name = tv-pop3-" + std::to_string(port) + "\nlog_path = " + dir +
                         "/dovecot.log\n" + ssl + "disable_plaintext_auth = no\n"
                         "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir + "/users\n}\n"
                         "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir + "/home/%u\n}\n"
                         "mail_location = maildir:~/Maildir\n"
                         "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) +
                         "\n  }\n" + pop3s + "}\n");
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody) {
        // The recursive walk does not visit its starting folder, hence the separate call for home
        // after the loop.
        for (const auto& e : fs::recursive_directory_iterator(dir + "/home"))
            ::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
        ::chown((dir + "/home").c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    // -F keeps dovecot in the foreground, so the started process is the server itself.
    start({"/usr/sbin/dovecot", "-F", "-c", conf}, port);
}

Dovecot::~Dovecot() { stop(); }

// The message is complete and has its owner before the rename puts it into new/, so the server
// can't pick up half a message or one it may not read.
void Dovecot::add_message(const std::string& name, const std::string& bytes) {
    const std::string tmp = maildir + "/tmp/" + name, target = maildir + "/new/" + name;
    test::write_file(tmp, bytes);
    if (const passwd* nobody = ::getpwnam("nobody")) ::chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid);
    fs::rename(tmp, target);
}

// A message may have moved from new/ to cur/ once the server has seen it, so both are read and
// then sorted together by file name.
std::vector<std::string> Dovecot::messages() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const char* sub : {"new", "cur"})
        for (const auto& e : fs::directory_iterator(maildir + "/" + sub))
            found.emplace_back(e.path().filename().string(), test::read_file(e.path()));
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// The first line read is the greeting. The reply to USER is ignored, since a refusal shows up at
// PASS. A failed connection or login leaves fd_ at -1, which ok() reports.
PlainPop3Client::PlainPop3Client(int port, const std::string& user, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = test::loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    line();
    command("USER " + user);
    if (command("PASS " + password).rfind("+OK", 0) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PlainPop3Client::~PlainPop3Client() {
    if (fd_ >= 0) ::close(fd_);
}

// Bytes past the line feed wait in pending_: if two lines arrive in one block, the second call
// returns without touching the socket. An empty result can mean a blank line, a closed connection
// or 20 seconds of silence.
std::string PlainPop3Client::line() {
    for (;;) {
        const std::size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string l = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            return l;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return "";
        char block[4096];
        const ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n <= 0) return "";
        pending_.append(block, static_cast<std::size_t>(n));
    }
}

// Reads one line only, so it suits commands with a single-line reply; further lines would be taken
// as the answer to the next command.
std::string PlainPop3Client::command(const std::string& l) {
    if (fd_ < 0) return "";
    const std::string wire = l + "\r\n";
    ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
    return line();
}

std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); it != fs::directory_iterator(); ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mailtest
