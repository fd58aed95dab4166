// SMTP servers for the client tests: aiosmtpd from Debian storing every message, and a
// scripted server in a thread of the test for the replies a real server will not give.
#pragma once

#include "tests/ftp/ftp_servers.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

// aiosmtpd on a free port with the Store handler (or Plain7: no 8BITMIME), spool in dir.
class Aiosmtpd : public ftptest::ServerProcess {
public:
    Aiosmtpd(const std::string& spool, bool eight_bit_mime = true);
    ~Aiosmtpd();
    // Waits (messages flowing) until n messages are stored; their .eml paths in order.
    std::vector<std::string> wait_for_messages(std::size_t n, int timeout_ms = 20000) const;
    std::string spool;
};

// aiosmtpd as a submission server with TLS and AUTH (submission.py): a certificate for
// 127.0.0.1 made with openssl in dir, the account bob / secret. mode: "starttls",
// "starttls-login" or "tls".
class Submission : public ftptest::ServerProcess {
public:
    Submission(const std::string& dir, const std::string& mode);
    ~Submission();
    std::vector<std::string> wait_for_messages(std::size_t n, int timeout_ms = 20000) const;
    std::string spool, cert;
};

class ScriptedSmtp {
public:
    ScriptedSmtp();
    ~ScriptedSmtp();
    ScriptedSmtp& send(const std::string& bytes);
    ScriptedSmtp& expect(const std::string& line);  // one client line, CR LF included
    ScriptedSmtp& expect_any();
    ScriptedSmtp& expect_data();                     // lines up to and including ".\r\n"
    ScriptedSmtp& wait_for_close();
    ScriptedSmtp& close();            // closes the connection
    ScriptedSmtp& next_connection();  // accepts the client's next connection
    void split_output_at(long at) { split_at_ = at; }
    // The first connection is accepted and left alone; the script talks to the second.
    void hold_first_connection() { hold_first_ = true; }
    int port() const { return port_; }
    void start();
    void finish();
    bool done() const { return done_; }
    std::string transcript() const { return transcript_; }
    std::vector<std::string> mismatches() const { return mismatches_; }
    long output_size() const;

private:
    struct Step {
        enum Kind { Send, Expect, ExpectAny, ExpectData, WaitClose, Close, Accept } kind;
        std::string bytes;
    };
    void run();
    bool read_line(std::string& line);
    void put(const std::string& bytes);
    std::vector<Step> steps_;
    int listener_ = -1, conn_ = -1, port_ = 0, held_ = -1;
    bool hold_first_ = false;
    long split_at_ = -1, sent_ = 0;
    std::string pending_, transcript_;
    std::vector<std::string> mismatches_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

}  // namespace mailtest
