/*
 * Gives client tests servers to talk to: two launch a Python SMTP process and find delivered mail
 * by scanning its spool directory, and one plays a fixed script on a thread of its own. The script
 * is built by chained calls that only append steps, so it must be complete before start(). The
 * thread then runs the steps once in order and finish() joins it. The transcript and the
 * mismatches are written by that thread without a lock and are meant to be read after finish().
 */
#include "tests/mail_send/smtp_peers.h"

#include "tests/mail_mime/run_tool.h"
#include "tests/support/test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace mailtest {

namespace {
std::vector<std::string> stored_messages(const std::string& spool, std::size_t n, int timeout_ms);
}  // namespace

Aiosmtpd::Aiosmtpd(const std::string& dir, bool eight_bit_mime) : spool(dir) {
    const int port = ftptest::free_tcp_port();
    // -n keeps aiosmtpd from switching to another user, which would need root, and the trailing
    // spool path is handed to the handler class.
    start({"env", "PYTHONPATH=" TVSUITE_SOURCE_DIR "/tests/mail_send", "/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
           "127.0.0.1:" + std::to_string(port), "-c", eight_bit_mime ? "store_handler.Store" : "store_handler.Plain7",
           spool},
          port);
}

Aiosmtpd::~Aiosmtpd() { stop(); }

std::vector<std::string> Aiosmtpd::wait_for_messages(std::size_t n, int timeout_ms) const {
    return stored_messages(spool, n, timeout_ms);
}

namespace {

// Rescans the whole directory on each poll, pumping messages in between so that the client can
// make progress. On timeout it returns what is there, so callers must check the size. A spool that
// does not exist yet sets ec and counts as empty.
std::vector<std::string> stored_messages(const std::string& spool, std::size_t n, int timeout_ms) {
    std::vector<std::string> found;
    test::pump_until(
        [&] {
            found.clear();
            std::error_code ec;
            for (auto& e : std::filesystem::directory_iterator(spool, ec))
                if (e.path().extension() == ".eml") found.push_back(e.path().string());
            return found.size() >= n;
        },
        timeout_ms);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

Submission::Submission(const std::string& dir, const std::string& mode) : spool(dir + "/spool"), cert(dir + "/cert.pem") {
    const std::string key = dir + "/key.pem";
    // -nodes leaves the key without a passphrase, so nothing prompts for one. The subjectAltName
    // holds the IP because the client connects by address and a certificate is matched against
    // that entry.
    if (mailtest::run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0) {
        error_ = "openssl could not make a certificate";
        return;
    }
    const int port = ftptest::free_tcp_port();
    start({"env", "PYTHONPATH=" TVSUITE_SOURCE_DIR "/tests/mail_send", "/usr/bin/python3",
           TVSUITE_SOURCE_DIR "/tests/mail_send/submission.py", std::to_string(port), spool, cert, key, mode},
          port);
}

Submission::~Submission() { stop(); }

std::vector<std::string> Submission::wait_for_messages(std::size_t n, int timeout_ms) const {
    return stored_messages(spool, n, timeout_ms);
}

ScriptedSmtp::ScriptedSmtp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = test::loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    port_ = test::local_port_of(listener_);
}

// A test may end without finish(), so a thread blocked in accept4 or recv is woken by shutdown,
// which close alone would not do. The descriptors are closed here only after the join, when the
// thread can no longer use them.
ScriptedSmtp::~ScriptedSmtp() {
    if (thread_.joinable()) {
        ::shutdown(listener_, SHUT_RDWR);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        thread_.join();
    }
    if (conn_ >= 0) ::close(conn_);
    if (held_ >= 0) ::close(held_);
    ::close(listener_);
}

ScriptedSmtp& ScriptedSmtp::send(const std::string& b) { steps_.push_back({Step::Send, b}); return *this; }
ScriptedSmtp& ScriptedSmtp::expect(const std::string& l) { steps_.push_back({Step::Expect, l}); return *this; }
ScriptedSmtp& ScriptedSmtp::expect_any() { steps_.push_back({Step::ExpectAny, ""}); return *this; }
ScriptedSmtp& ScriptedSmtp::expect_data() { steps_.push_back({Step::ExpectData, ""}); return *this; }
ScriptedSmtp& ScriptedSmtp::wait_for_close() { steps_.push_back({Step::WaitClose, ""}); return *this; }
ScriptedSmtp& ScriptedSmtp::close() { steps_.push_back({Step::Close, ""}); return *this; }
ScriptedSmtp& ScriptedSmtp::next_connection() { steps_.push_back({Step::Accept, ""}); return *this; }

long ScriptedSmtp::output_size() const {
    long n = 0;
    for (auto& s : steps_)
        if (s.kind == Step::Send) n += static_cast<long>(s.bytes.size());
    return n;
}

void ScriptedSmtp::start() { thread_ = std::thread([this] { run(); }); }

void ScriptedSmtp::finish() {
    test::pump_until([this] { return done_.load(); }, 20000);
    if (thread_.joinable()) {
        // After 20 seconds the script is taken as stuck; shutting down the connection, or the
        // listener if there is none, makes its blocked call return before the join.
        if (!done_) ::shutdown(conn_ >= 0 ? conn_ : listener_, SHUT_RDWR);
        thread_.join();
    }
}

// sent_ is the offset of this block in the output of the whole script and carries on across
// connections. With sent_ 20, a block of 10 bytes and split_at_ 25, k is 5 and two pieces of 5
// bytes go out. The default split_at_ of -1 lies below every offset, so nothing is split.
void ScriptedSmtp::put(const std::string& bytes) {
    // One split of the whole output at split_at_: the client must join what comes in pieces.
    if (split_at_ >= sent_ && split_at_ < sent_ + static_cast<long>(bytes.size())) {
        const std::size_t k = static_cast<std::size_t>(split_at_ - sent_);
        ::send(conn_, bytes.data(), k, MSG_NOSIGNAL);
        ::usleep(2000);  // the peer's own pacing: gives the client a chance to read the first piece alone
        ::send(conn_, bytes.data() + k, bytes.size() - k, MSG_NOSIGNAL);
    } else {
        ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    sent_ += static_cast<long>(bytes.size());
}

// Reads from the socket only when pending_ holds no LF, so lines that arrive together are handed
// out one by one. The line keeps its CR LF, which Expect compares too. An unfinished tail at end
// of stream never reaches the transcript.
bool ScriptedSmtp::read_line(std::string& line) {
    for (;;) {
        const std::size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            transcript_ += line;
            return true;
        }
        char buffer[4096];
        const ssize_t n = ::recv(conn_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void ScriptedSmtp::run() {
    if (hold_first_) held_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) {
        done_ = true;
        return;
    }
    for (const Step& s : steps_) {
        std::string line;
        switch (s.kind) {
        case Step::Send:
            put(s.bytes);
            break;
        case Step::Expect:
            if (!read_line(line)) mismatches_.push_back("expected " + s.bytes + " got end of stream");
            else if (line != s.bytes) mismatches_.push_back("expected " + s.bytes + " got " + line);
            break;
        case Step::ExpectAny:
            if (!read_line(line)) mismatches_.push_back("expected a line, got end of stream");
            break;
        case Step::ExpectData:
            for (;;) {
                if (!read_line(line)) {
                    mismatches_.push_back("end of stream inside DATA");
                    break;
                }
                if (line == ".\r\n") break;
            }
            break;
        case Step::WaitClose:
            while (read_line(line)) {
            }
            break;
        case Step::Close:
            ::close(conn_);
            // Keeps a later Accept step and the destructor from closing this descriptor again;
            // leftover input is dropped so that it cannot pass for the next connection's.
            conn_ = -1;
            pending_.clear();
            break;
        case Step::Accept:
            if (conn_ >= 0) ::close(conn_);
            conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_ < 0) mismatches_.push_back("no second connection");
            break;
        }
        // The breaks above leave only the switch or an inner loop; this one ends the script at its
        // first mismatch.
        if (!mismatches_.empty()) break;
    }
    done_ = true;
}

}  // namespace mailtest
