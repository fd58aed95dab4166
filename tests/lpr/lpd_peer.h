// LPRng's lpd from Debian as the print server of a test: `lpd -F -p 515` in the test's
// private namespaces (private_network.h) with its fixed /etc/lprng/lpd.conf bind-mounted
// from a temporary directory, one queue "lp" spooling to a directory owned by daemon and
// keeping jobs after they printed, so the test can read what the daemon stored. LPRng
// resolves the host name it runs under: /etc/hosts is bind-mounted too, with that name.
// Start it after the test has set the namespace's host name.
#pragma once

#include "tests/support/test_support.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lprtest {

// A job as the daemon keeps it: its hold file's fields and its data file.
struct SpooledJob {
    std::map<std::string, std::string> fields;  // "J" -> "name", "remoteport" -> "0x2d1", ...
    std::string data_file_name;
    std::string data;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    std::string field(const std::string& key) const { return has(key) ? fields.at(key) : std::string(); }
};

class LpdPeer {
public:
    LpdPeer();
    ~LpdPeer();
    LpdPeer(const LpdPeer&) = delete;
    LpdPeer& operator=(const LpdPeer&) = delete;

    // Empty when lpd runs and listens; else what went wrong.
    const std::string& error() const { return error_; }
    // The jobs the daemon has finished, by job number.
    std::vector<SpooledJob> finished_jobs() const;
    std::string log() const;

private:
    bool start();
    test::TempDir dir_;
    std::string error_;
    pid_t pid_ = -1;
    std::vector<const char*> mounted_;
};

}  // namespace lprtest
