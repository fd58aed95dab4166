// Shared by the mail tests: a throwaway data directory with its inet.ini and the
// communications layer started, dovecot's POP3 server on a free loopback port with a
// maildir of its own, a plain blocking POP3 client (the "other client" of a mailbox), and
// message fixtures.
#pragma once

#include "tests/ftp/ftp_servers.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace mailtest {

struct MailEnv {
    explicit MailEnv(const std::string& extra_ini = "");
    ~MailEnv();
    test::TempDir dir;
    std::string data_dir;
    std::string save_dir;
    std::size_t fds_at_start = 0;
};

// Descriptors open in this process now.
std::size_t open_descriptor_count();
// True when no socket slot is in use.
bool all_slots_free();

// A message with CR LF line ends: headers, an empty line, the body lines.
std::string make_message(const std::string& subject, const std::vector<std::string>& body,
                         const std::string& date = "Mon, 1 Jan 1996 23:30:00 -0500");

class Dovecot : public ftptest::ServerProcess {
public:
    // With cert and key (PEM files), STLS on the plain port and POP3S on pop3s_port.
    explicit Dovecot(const std::string& dir, const std::string& cert = "", const std::string& key = "");
    ~Dovecot();
    // Puts a message into the maildir's new/ folder (owned by the mail user); messages
    // are numbered in the order of their names, so name them in order.
    void add_message(const std::string& name, const std::string& bytes);
    // The bytes of every message still in the maildir, in name order.
    std::vector<std::string> messages() const;
    std::string user = "bob";
    std::string password = "secret";
    std::string maildir;
    int pop3s_port = 0;
};

// A blocking POP3 client on 127.0.0.1 (another program using the same mailbox).
class PlainPop3Client {
public:
    PlainPop3Client(int port, const std::string& user, const std::string& password);
    ~PlainPop3Client();
    // One command; the status line (without CR LF).
    std::string command(const std::string& line);
    bool ok() const { return fd_ >= 0; }

private:
    std::string line();
    int fd_ = -1;
    std::string pending_;
};

// The files of a folder (names only), sorted; hidden ones too.
std::vector<std::string> folder_names(const std::string& folder);

}  // namespace mailtest
