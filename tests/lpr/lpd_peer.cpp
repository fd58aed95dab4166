/*
 * Runs LPRng's daemon on a configuration of its own and reads back the jobs it stored. start goes
 * in fixed steps: check the installation, prepare spool and configuration, mount them over the
 * fixed paths, fork lpd and wait for its port. The first step that fails leaves its reason in
 * error_ and ends the start. The destructor stops the daemon's process group and then takes away
 * whatever was mounted.
 */
#include "tests/lpr/lpd_peer.h"

#include "tests/support/private_network.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace lprtest {
namespace {

constexpr const char* kLpd = "/usr/sbin/lpd";
constexpr const char* kConfigPath = "/etc/lprng/lpd.conf";
constexpr const char* kHostsPath = "/etc/hosts";
constexpr int kStartWaitMs = 10000;

using test::accepts_connections;

// Splits at the first equals sign, so a value may contain more of them. Lines without one are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> hold_file_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

}  // namespace

LpdPeer::LpdPeer() {
    // Without private namespaces the mounts in start would cover the machine's own files under
    // /etc.
    if (!test::private_network_error().empty()) {
        error_ = test::private_network_error();
        return;
    }
    start();
}

bool LpdPeer::start() {
    const passwd* daemon_user = ::getpwnam("daemon");
    if (!daemon_user) {
        error_ = "no user daemon";
        return false;
    }
    // The configuration file has to exist already, since a bind mount needs a target.
    if (::access(kLpd, X_OK) != 0 || !fs::exists(kConfigPath)) {
        error_ = "LPRng is not installed (scripts/deps test installs lprng)";
        return false;
    }
    const fs::path spool = dir_.path / "spool";
    fs::create_directory(spool);
    // Created empty here so that it can be handed to the daemon user below.
    test::write_file(dir_.path / "printed", "");
    if (::chown(spool.c_str(), daemon_user->pw_uid, daemon_user->pw_gid) != 0 ||
        ::chown((dir_.path / "printed").c_str(), daemon_user->pw_uid, daemon_user->pw_gid) != 0) {
        error_ = std::string("chown: ") + std::strerror(errno);
        return false;
    }
    // Others may pass through the directory but not list it, which is enough for the daemon user
    // to reach the spool and the output file.
    fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // save_when_done keeps printed jobs in the spool; finished_jobs would find nothing without it.
    test::write_file(dir_.path / "printcap",
                     "lp:sd=" + spool.string() + ":lp=" + (dir_.path / "printed").string() +
                         ":sh:mx=0:save_when_done\n");
    test::write_file(dir_.path / "lpd.conf", "printcap_path=" + (dir_.path / "printcap").string() +
                                                 "\nlpd_printcap_path=" + (dir_.path / "printcap").string() +
                                                 "\nlockfile=" + (dir_.path / "lpd.lock").string() +
                                                 "\nunix_socket_path=off\n");
    // LPRng insists on resolving this machine's name; the namespace's name is made known.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The buffer is zeroed and its last byte is never offered to gethostname, so the name is
    // terminated even when cut.
    const std::string name(host);
    // The present entries are read before the mount hides them. For printhost.example.org the
    // added line ends in "printhost.example.org printhost"; a name without a dot appears twice.
    test::write_file(dir_.path / "hosts", test::read_file(kHostsPath) + "\n127.0.0.1 " + name + " " +
                                              name.substr(0, name.find('.')) + "\n");
    for (const auto& [file, target] : {std::pair{"lpd.conf", kConfigPath}, std::pair{"hosts", kHostsPath}}) {
        if (::mount((dir_.path / file).c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("bind mount over ") + target + ": " + std::strerror(errno);
            return false;
        }
        // Noted right after each success, so the destructor undoes exactly the mounts that were
        // made, even if the second one fails.
        mounted_.push_back(target);
    }
    const std::string log_path = (dir_.path / "lpd.log").string();
    // Child and parent both set the process group, so it exists for the later kill whichever of
    // them runs first.
    pid_ = ::fork();
    // The child never returns into the test: it becomes lpd or exits with 127.
    if (pid_ == 0) {
        ::setpgid(0, 0);  // lpd's own children go with it at the end
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl(kLpd, "lpd", "-F", "-p", "515", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    ::setpgid(pid_, pid_);
    // Ready once it takes connections; each try that fails sleeps a little.
    if (!test::pump_until([] { return accepts_connections(515); }, kStartWaitMs)) {
        error_ = "lpd did not listen on port 515: " + log();
        return false;
    }
    return true;
}

LpdPeer::~LpdPeer() {
    // With pid_ still -1 the negated number would be 1, and the signal would go to init.
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::kill(-pid_, SIGKILL);  // whatever of its group is left
    }
    // A detached mount goes away even while something still has the file open.
    for (const char* target : mounted_) ::umount2(target, MNT_DETACH);
}

std::string LpdPeer::log() const { return test::read_file(dir_.path / "lpd.log"); }

std::vector<SpooledJob> LpdPeer::finished_jobs() const {
    std::map<std::string, SpooledJob> by_number;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path / "spool", ec)) {
        const std::string name = entry.path().filename().string();
        // Hold files begin with hfA; the other files in the spool are reached through their
        // fields.
        if (name.rfind("hfA", 0) != 0) continue;
        auto fields = hold_file_fields(test::read_file(entry.path()));
        if (!fields.count("done_time")) continue;  // still being printed
        SpooledJob job;
        job.fields = std::move(fields);
        const std::string list = job.field("datafiles");
        // The first name of the list; without a blank find gives npos and the whole text is taken.
        job.data_file_name = list.substr(0, list.find(' '));
        job.data = test::read_file(dir_.path / "spool" / job.data_file_name);
        // The map puts the jobs in the order of the number's text, whatever order the directory
        // lists them in.
        by_number[job.field("number")] = std::move(job);
    }
    std::vector<SpooledJob> jobs;
    for (auto& [number, job] : by_number) jobs.push_back(std::move(job));
    return jobs;
}

}  // namespace lprtest
