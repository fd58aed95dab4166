// One SMTP server session as a state machine over the client's bytes: commands in, replies
// out, the message data written into the recipients' folders. No sockets and no windows, so
// it runs the same under the server, the tests and the fuzzer.
//
// One table of commands per state; RSET, NOOP and HELO/EHLO are valid in every state, as
// standard clients use them. Commands end at CR LF; the data ends only at CR LF . CR LF, so
// no other sequence can smuggle a second transaction into a message.
#pragma once

#include "servers/smtp_delivery.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace smtpd {

enum class State {
    Listening = 0,
    AfterGreeting = 1,
    AfterHelo = 2,
    AfterMail = 3,
    AfterRcpt = 4,
    Data = 5,
    Committing = 6,  // the message waits for the disk before its "250"
    Closing = 60
};

struct SessionConfig {
    std::string host_name;     // the local host name of the replies ("" when unknown)
    std::string save_dir;      // [pop] savedir, where the user folders are
    std::string data_dir;      // where mailbox.rc is
    std::string peer_address;  // the client's address, "a.b.c.d"
    std::uint64_t max_size = 32u * 1024 * 1024;
    std::size_t max_recipients = 100;
    // Makes a received message durable elsewhere (a worker thread): syncs copies of the
    // descriptors, then the session's commit_done() is called. Empty: synced at once.
    std::function<void(std::vector<int> descriptors)> start_commit;
    bool starttls = false;     // offered in the EHLO reply
    bool encrypted = false;    // the session runs over TLS now
    bool debug = false;
};

// A message that got "250": who sent it, to whom, and its header section.
struct Delivered {
    std::string sender;  // "" for the null sender
    std::vector<Recipient> recipients;
    std::string headers;  // up to 64 KiB, ending before the blank line
};

class Session {
public:
    using Log = std::function<void(const std::string&)>;
    using OnDelivered = std::function<void(const Delivered&)>;

    Session(SessionConfig config, Log log, OnDelivered on_delivered);

    std::string greeting() const;
    // Handles the client's bytes; the replies to send are appended to `replies`.
    void feed(const char* data, std::size_t size, std::string& replies);
    // The client connection ended: a message being received is removed.
    void connection_lost();
    // The descriptors handed to start_commit are synced (ok) or not: the message's reply,
    // and the replies to what the client sent meanwhile.
    void commit_done(bool ok, std::string& replies);

    State state() const { return state_; }
    bool closing() const { return state_ == State::Closing; }
    bool in_data() const { return state_ == State::Data; }
    bool committing() const { return state_ == State::Committing; }
    // STARTTLS was answered: the caller starts TLS, then calls tls_started(). Bytes after
    // the command are discarded (they did not come through TLS).
    bool tls_requested() const { return tls_requested_; }
    void tls_started();

    static constexpr std::size_t kLineMax = 1033;
    static constexpr std::size_t kHeaderMax = 64 * 1024;

private:
    void handle_line(const std::string& raw, std::string& replies);
    void handle_command(const std::string& line, std::string& replies);
    void set_state(State s);
    void reset_transaction();
    // Data bytes up to the final dot; the count consumed.
    std::size_t feed_data(const char* data, std::size_t size, std::string& replies);
    void emit(const char* data, std::size_t size);
    void end_of_data(std::string& replies);
    void reply_to_data(bool stored, std::string& replies);
    std::string trace_lines() const;

    void on_helo(const std::string& arg, bool extended, std::string& replies);
    void on_mail(const std::string& line, std::string& replies);
    void on_rcpt(const std::string& line, std::string& replies);
    void on_data(std::string& replies);
    void on_vrfy(const std::string& line, std::string& replies);
    void on_quit(std::string& replies);

    SessionConfig config_;
    Log log_;
    OnDelivered on_delivered_;
    State state_ = State::AfterGreeting;
    std::string line_;
    bool line_too_long_ = false;
    std::string helo_;
    bool extended_ = false;
    bool tls_requested_ = false;
    std::string sender_;
    std::vector<Recipient> recipients_;
    // Data: where the stream is relative to lines, and what was kept of it.
    enum class DataAt { LineStart, InLine, AfterCr, Dot, DotCr } data_at_ = DataAt::LineStart;
    MessageFile message_;
    std::uint64_t size_ = 0;
    bool too_big_ = false;
    std::string headers_;
    bool headers_done_ = false;
    std::string pending_;  // what came while the message was being committed
};

// RFC 5322 date of `when` with a numeric zone ("Tue, 22 Dec 2026 12:00:00 +0100").
std::string rfc5322_date(long when);
// A client's HELO name as it may stand in a Received line.
std::string safe_helo_name(const std::string& name);

}  // namespace smtpd
