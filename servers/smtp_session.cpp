/*
 * Turns one SMTP client's bytes into replies and stored mail, without touching the connection
 * itself. feed() cuts the input into command lines, or passes it to feed_data() while a message is
 * coming in; state_ decides which, and which commands are accepted. A transaction gathers sender_
 * and recipients_, DATA opens message_, and end_of_data() stores it at once or hands its
 * descriptors to start_commit. In the second case the reply waits for commit_done(), and input
 * arriving meanwhile is parked in pending_ so that replies keep the order of the commands.
 */
#include "servers/smtp_session.h"

#include "servers/access.h"
#include "shell/text_helpers.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

namespace smtpd {
namespace {

// Unimplemented covers commands the server knows by name but does not offer (502); Other is
// everything it cannot name (500).
enum class Verb { Helo, Ehlo, Mail, Rcpt, Data, Rset, Noop, Quit, Vrfy, StartTls, Unimplemented, Other };

// Because four letters decide, "DATABASE" counts as DATA, while a line shorter than four
// characters matches nothing and becomes Other.
Verb verb_of(const std::string& line) {
    // Recognised by the first four characters, in any case.
    const std::string word = line.substr(0, 4);
    struct Name { const char* text; Verb verb; };
    static const Name names[] = {
        {"HELO", Verb::Helo}, {"EHLO", Verb::Ehlo}, {"MAIL", Verb::Mail}, {"RCPT", Verb::Rcpt},
        {"DATA", Verb::Data}, {"RSET", Verb::Rset}, {"NOOP", Verb::Noop}, {"QUIT", Verb::Quit},
        {"VRFY", Verb::Vrfy}, {"STAR", Verb::StartTls}, {"SEND", Verb::Unimplemented},
        {"SAML", Verb::Unimplemented}, {"SOML", Verb::Unimplemented}, {"EXPN", Verb::Unimplemented},
        {"TURN", Verb::Unimplemented}};
    for (const Name& n : names)
        if (word.size() == 4 && strcasecmp(word.c_str(), n.text) == 0) {
            // STARTTLS is the one command longer than its four letters that we tell apart.
            if (n.verb == Verb::StartTls && strncasecmp(line.c_str(), "STARTTLS", 8) != 0) return Verb::Other;
            // "START" alone has already left as Other above; for the remaining verbs, whatever
            // follows the four letters is left to the handler.
            return n.verb;
        }
    return Verb::Other;
}

// What a command does in a state that has no handler of its own for it.
enum class Act { Handle, BadSequence, Unimplemented, Unrecognized };

// One (state, verb) pair and its outcome. A new row with Act::Handle also needs a case in the
// second switch of handle_command(); without it the command falls into the default there and the
// client gets no reply.
struct Row {
    State state;
    Verb verb;
    Act act;
};

// The commands of each state. RSET, NOOP, HELO, EHLO and QUIT are handled in every state
// before this table is asked.
constexpr Row kTable[] = {
    {State::AfterGreeting, Verb::Mail, Act::BadSequence},
    {State::AfterGreeting, Verb::Rcpt, Act::BadSequence},
    {State::AfterGreeting, Verb::Data, Act::BadSequence},
    {State::AfterGreeting, Verb::Vrfy, Act::BadSequence},
    {State::AfterHelo, Verb::Mail, Act::Handle},
    {State::AfterHelo, Verb::Vrfy, Act::Handle},
    {State::AfterHelo, Verb::Rcpt, Act::BadSequence},
    {State::AfterHelo, Verb::Data, Act::BadSequence},
    {State::AfterMail, Verb::Rcpt, Act::Handle},
    {State::AfterMail, Verb::Vrfy, Act::Handle},
    {State::AfterMail, Verb::Mail, Act::BadSequence},
    {State::AfterMail, Verb::Data, Act::BadSequence},
    {State::AfterRcpt, Verb::Data, Act::Handle},
    {State::AfterRcpt, Verb::Rcpt, Act::Handle},
    {State::AfterRcpt, Verb::Vrfy, Act::Handle},
    {State::AfterRcpt, Verb::Mail, Act::BadSequence},
};

// The first matching row wins. A pair without a row falls back on the verb alone, so SEND gives
// 502 and an unknown word gives 500 in whatever command state the session is.
Act action_for(State state, Verb verb) {
    for (const Row& r : kTable)
        if (r.state == state && r.verb == verb) return r.act;
    return verb == Verb::Unimplemented ? Act::Unimplemented : Act::Unrecognized;
}

// Replies to pipelined commands are appended to one string, so each constant carries its own CR
// LF.
constexpr const char* kOk = "250 Ok\r\n";
constexpr const char* kBadSequence = "503 Bad command sequence\r\n";

// Stops at the first blank, so "mail from:<Bob@x>" becomes "MAIL from:<Bob@x>": the case of
// addresses and names survives, and the prefixes after the verb must be compared without regard to
// case.
std::string upper_first_word(std::string line) {
    for (char& c : line) {
        if (c == ' ') break;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return line;
}

// The text after a "FROM:" / "TO:" prefix that follows the verb, or nothing when the line
// does not have it (bounds-checked: "MAIL" alone has no argument at all).
std::optional<std::string> path_argument(const std::string& line, const char* prefix) {
    // For "MAIL FROM: <a@b>" the blank is at 4, the prefix starts at 5, pos moves to 10 and then
    // over the optional blank to 11, which leaves "<a@b>".
    std::size_t pos = line.find(' ');
    if (pos == std::string::npos) return std::nullopt;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t n = std::strlen(prefix);
    // The length is tested first, so the comparison starts inside the line and has enough
    // characters to match the whole prefix.
    if (line.size() < pos + n || strncasecmp(line.c_str() + pos, prefix, n) != 0) return std::nullopt;
    pos += n;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    return line.substr(pos);
}

// The address between '<' and '>' of a path argument (the null path "<>" gives "");
// without brackets, the first word. Parameters after it are returned in `rest`.
std::string path_address(const std::string& arg, std::string& rest) {
    if (!arg.empty() && arg[0] == '<') {
        const std::size_t close = arg.find('>');
        // With no closing bracket there is no telling where parameters begin, so the whole
        // argument goes to extract_address() and rest is emptied.
        if (close == std::string::npos) {
            rest.clear();
            return extract_address(arg);
        }
        rest = arg.substr(close + 1);
        return extract_address(arg.substr(1, close - 1));
    }
    const std::size_t blank = arg.find(' ');
    rest = blank == std::string::npos ? std::string() : arg.substr(blank);
    // When there is no blank, npos as the length makes substr() take the whole argument.
    return extract_address(arg.substr(0, blank));
}

// SIZE=n among the MAIL parameters; 0 when absent.
std::uint64_t declared_size(const std::string& params) {
    std::size_t pos = 0;
    while ((pos = params.find('=', pos)) != std::string::npos) {
        std::size_t start = params.rfind(' ', pos);
        start = start == std::string::npos ? 0 : start + 1;
        // The key must be exactly four characters long, so a SIZE= inside another parameter's
        // value, as in "X=SIZE=5", does not count.
        if (pos - start == 4 && strncasecmp(params.c_str() + start, "SIZE", 4) == 0) {
            std::uint64_t v = 0;
            for (std::size_t i = pos + 1; i < params.size() && std::isdigit(static_cast<unsigned char>(params[i])); ++i) {
                // Checked before multiplying, so v * 10 + 9 still fits. A longer number becomes
                // the largest value instead of wrapping round to a small one that on_mail() would
                // accept.
                if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
                v = v * 10 + static_cast<unsigned>(params[i] - '0');
            }
            return v;
        }
        ++pos;
    }
    return 0;
}

}  // namespace

std::string rfc5322_date(long when) {
    // Fixed tables keep the names English, as the format requires, whatever the process locale is.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Minutes east of UTC. The sign is printed once and labs() takes it off both parts: -12600
    // seconds is -210 minutes and prints as "-0330".
    const long offset = tm.tm_gmtoff / 60;
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return out;
}

// The name is the client's own text and goes into the Received line, so blanks, parentheses, angle
// brackets and the like are dropped: "mx (x)" becomes "mxx". At most 64 characters are kept, and a
// name with nothing left becomes "unknown".
std::string safe_helo_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::strchr(".-_:[]", c)) out.push_back(c);
        if (out.size() >= 64) break;
    }
    return out.empty() ? "unknown" : out;
}

Session::Session(SessionConfig config, Log log, OnDelivered on_delivered)
    : config_(std::move(config)), log_(std::move(log)), on_delivered_(std::move(on_delivered)) {}

// feed() does not send this. The session starts in AfterGreeting, so the caller sends the greeting
// before the first reply.
std::string Session::greeting() const {
    if (config_.host_name.empty()) return "220 SMTP server ready\r\n";
    return "220 " + config_.host_name + " SMTP server ready\r\n";
}

void Session::set_state(State s) {
    if (config_.debug && s != state_)
        log_("SMTP: state " + std::to_string(int(state_)) + " -> " + std::to_string(int(s)));
    state_ = s;
}

// Leaves state_ and helo_ alone, so callers set the state themselves. The size and header fields
// are not cleared here because on_data() restarts them for each message.
void Session::reset_transaction() {
    message_.discard();
    sender_.clear();
    recipients_.clear();
}

void Session::connection_lost() {
    // Logged only when a message was under way; a client that leaves between commands is not worth
    // a line.
    if (state_ == State::Data || state_ == State::Committing) log_("SMTP: connection closed unexpectedly");
    reset_transaction();
    pending_.clear();
}

void Session::tls_started() {
    // feed() takes no input while this is set, so clearing it is what lets the session go on.
    tls_requested_ = false;
    config_.encrypted = true;
    // EHLO no longer offers STARTTLS, and a second STARTTLS gets 502.
    config_.starttls = false;
    // RFC 3207: everything learned before TLS is forgotten; the client says EHLO again.
    reset_transaction();
    helo_.clear();
    set_state(State::AfterGreeting);
}

void Session::feed(const char* data, std::size_t size, std::string& replies) {
    std::size_t pos = 0;
    // The state is looked at again on each round, because one buffer may hold commands, a message
    // and more commands. After QUIT or STARTTLS the rest of the buffer is dropped.
    while (pos < size && state_ != State::Closing && !tls_requested_) {
        if (state_ == State::Committing) {
            // Pipelined commands wait for the message's reply.
            pending_.append(data + pos, size - pos);
            return;
        }
        if (state_ == State::Data) {
            // feed_data() stops right after the final dot line, so what follows in the same buffer
            // is read as commands.
            pos += feed_data(data + pos, size - pos, replies);
            continue;
        }
        const char* lf = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        const std::size_t end = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
        // Room for a line of kLineMax characters plus CR LF, 1035 bytes in all. If line_ holds
        // 1030 bytes and 10 more arrive, 5 are kept and the line is marked too long.
        const std::size_t room = kLineMax + 2 - std::min(line_.size(), kLineMax + 2);
        const std::size_t take = std::min(end - pos, room);
        line_.append(data + pos, take);
        if (take < end - pos) line_too_long_ = true;
        // Moves past the whole piece, including bytes that were not kept, so memory stays bounded
        // and an overlong line gets a single 500 once its LF arrives.
        pos = end;
        // The unfinished line stays in line_ and the next call continues it.
        if (!lf) break;
        std::string raw;
        // Leaves line_ empty for the next command before this one is handled.
        raw.swap(line_);
        if (line_too_long_) {
            line_too_long_ = false;
            replies += "500 5.5.2 Line too long\r\n";
            continue;
        }
        handle_line(raw, replies);
    }
}

void Session::handle_line(const std::string& raw, std::string& replies) {
    // raw ends with LF. SECURITY: only CR LF ends a command, and a command holding a bare CR
    // or NUL is refused: such lines are how one transaction hides inside another.
    if (raw.size() < 2 || raw[raw.size() - 2] != '\r' ||
        std::find(raw.begin(), raw.end() - 2, '\r') != raw.end() - 2 ||
        std::find(raw.begin(), raw.end(), '\0') != raw.end()) {
        replies += "500 5.5.2 Lines end with CR LF and hold no bare CR or NUL\r\n";
        return;
    }
    // Drops the CR LF, then trailing blanks and control characters. The unsigned comparison keeps
    // bytes above 127, which a signed char would make negative.
    std::string line = raw.substr(0, raw.size() - 2);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.pop_back();
    line = upper_first_word(line);
    if (config_.debug) log_("SMTP: " + line);
    handle_command(line, replies);
}

// The first switch answers the commands that bypass the table; the others go through action_for(),
// and only Act::Handle reaches the second switch.
void Session::handle_command(const std::string& line, std::string& replies) {
    const Verb verb = verb_of(line);
    switch (verb) {
    case Verb::Helo:
    case Verb::Ehlo: {
        const std::size_t blank = line.find(' ');
        on_helo(blank == std::string::npos ? std::string() : line.substr(blank + 1), verb == Verb::Ehlo, replies);
        return;
    }
    case Verb::Noop: replies += kOk; return;
    case Verb::Rset:
        reset_transaction();
        // Before HELO or EHLO the state stays as it is, so RSET cannot stand in for the greeting.
        if (state_ != State::AfterGreeting) set_state(State::AfterHelo);
        replies += kOk;
        return;
    case Verb::Quit: on_quit(replies); return;
    case Verb::StartTls:
        // Needs an EHLO session with no transaction open. When TLS is not on offer the reply is
        // 502 whatever the state.
        if (!config_.starttls || !extended_ || state_ != State::AfterHelo) {
            replies += config_.starttls ? kBadSequence : "502 Command unimplemented\r\n";
            return;
        }
        replies += "220 2.0.0 Ready to start TLS\r\n";
        // Ends the loop in feed() until the caller has called tls_started().
        tls_requested_ = true;
        return;
    default: break;
    }
    switch (action_for(state_, verb)) {
    case Act::BadSequence: replies += kBadSequence; return;
    case Act::Unimplemented:
        replies += "502 Command unimplemented\r\n";
        // A command that is not understood right after HELO takes the session back to
        // AfterGreeting, so MAIL then gets 503 until the client says HELO or EHLO again. An open
        // transaction is not disturbed.
        if (state_ == State::AfterHelo) set_state(State::AfterGreeting);
        return;
    case Act::Unrecognized:
        if (state_ == State::AfterGreeting) {
            replies += "500 Command unrecognized\r\n";
        } else {
            replies += "500 command unrecognized\r\n";
            if (state_ == State::AfterHelo) set_state(State::AfterGreeting);
        }
        return;
    case Act::Handle: break;
    }
    switch (verb) {
    case Verb::Mail: on_mail(line, replies); return;
    case Verb::Rcpt: on_rcpt(line, replies); return;
    case Verb::Data: on_data(replies); return;
    case Verb::Vrfy: on_vrfy(line, replies); return;
    default: return;
    }
}

void Session::on_helo(const std::string& arg, bool extended, std::string& replies) {
    // A repeated HELO or EHLO abandons the transaction in progress, as RSET does.
    reset_transaction();
    helo_ = safe_helo_name(arg);
    extended_ = extended;
    set_state(State::AfterHelo);
    const std::string host = config_.host_name.empty() ? "localhost" : config_.host_name;
    if (!extended) {
        replies += "250 " + host + "\r\n";
        return;
    }
    replies += "250-" + host + "\r\n250-PIPELINING\r\n250-8BITMIME\r\n";
    if (config_.starttls) replies += "250-STARTTLS\r\n";
    // The last line has a blank after 250 where the others have a hyphen; that ends the multi-line
    // reply, so new extensions go above it.
    replies += "250 SIZE " + std::to_string(config_.max_size) + "\r\n";
}

void Session::on_quit(std::string& replies) {
    const std::string host = config_.host_name;
    // The full stop depends on the state at the time of QUIT, so it is worked out before
    // set_state().
    const bool with_dot = state_ == State::AfterGreeting || state_ == State::AfterMail;
    replies += "221 " + host + (with_dot ? " Service closing.\r\n" : " Service closing\r\n");
    reset_transaction();
    set_state(State::Closing);
}

void Session::on_mail(const std::string& line, std::string& replies) {
    const auto arg = path_argument(line, "FROM:");
    if (!arg) {
        replies += "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
        return;
    }
    std::string params;
    const std::string sender = path_address(*arg, params);
    // A size equal to the limit passes, and so does a missing one (0); emit() enforces the limit
    // on the bytes that really arrive. Refusals here change nothing, so the client can send MAIL
    // again.
    if (declared_size(params) > config_.max_size) {
        replies += "552 5.3.4 Message size exceeds fixed maximum message size\r\n";
        return;
    }
    sender_ = sender;
    recipients_.clear();
    replies += kOk;
    set_state(State::AfterMail);
}

void Session::on_rcpt(const std::string& line, std::string& replies) {
    const auto arg = path_argument(line, "TO:");
    if (!arg) {
        replies += "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
        return;
    }
    // Tested before the lookup, so at the limit even a repeated address gets 452. As with the
    // other refusals below, the recipients already accepted stay.
    if (recipients_.size() >= config_.max_recipients) {
        replies += "452 4.5.3 Too many recipients\r\n";
        return;
    }
    std::string params;
    std::string address = path_address(*arg, params);
    // SECURITY: the server never relays: the domain is ignored and only a local mailbox
    // named by the local part is accepted.
    const std::string local = address.substr(0, address.find('@'));
    Recipient r = find_recipient(config_.save_dir, config_.data_dir, local);
    if (!r.refusal.empty()) {
        log_(r.refusal);
        // rfind() at position 0 is a "starts with" test. The reply depends on the wording of the
        // refusal, so changing that text in find_recipient() changes what the client sees.
        const bool no_mailbox = local.empty() || r.refusal.rfind("SMTP: no path", 0) == 0;
        replies += no_mailbox ? "550 No such mailbox\r\n" : "550 No such user\r\n";
        return;
    }
    PermissionSet rights = 0;
    // rights counts only when acl_check() succeeds, so a failed check refuses just like a missing
    // write permission.
    if (!acl_check(r.directory, r.name, rights) || !(rights & PERM_WRITE)) {
        // The access list decides who may write where, mail folders included.
        log_("SMTP: access list refuses delivery to '" + r.name + "'");
        replies += "550 No such user\r\n";
        return;
    }
    // bob@x and bob@y both look up "bob"; when the directory is the same, both get 250 but the
    // message is stored there once.
    const bool again = std::any_of(recipients_.begin(), recipients_.end(),
                                   [&](const Recipient& x) { return x.directory == r.directory; });
    if (!again) recipients_.push_back(std::move(r));
    replies += kOk;
    set_state(State::AfterRcpt);
}

void Session::on_vrfy(const std::string& line, std::string& replies) {
    const std::size_t blank = line.find(' ');
    const std::string name = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (name.empty()) {
        replies += "501 5.5.4 Syntax: VRFY <name>\r\n";
        return;
    }
    // Without an '@', find() gives npos and the whole name is used.
    const std::string local = name.substr(0, name.find('@'));
    if (!is_mailbox_name(local)) {
        replies += state_ == State::AfterHelo ? "550 string does not match anything\r\n" : "550 No such user\r\n";
        return;
    }
    // SECURITY: which mailboxes exist is nobody's business; every plain name gets 252.
    replies += "252 2.5.2 Cannot VRFY user, but will accept message and attempt delivery\r\n";
}

void Session::on_data(std::string& replies) {
    std::vector<std::string> dirs;
    // DATA is accepted only in AfterRcpt, which needs an accepted recipient, so dirs has at least
    // one entry and dirs.front() below is valid.
    for (const Recipient& r : recipients_) dirs.push_back(r.directory);
    // On failure the state stays AfterRcpt, and the client may try DATA again with the same
    // recipients.
    if (!message_.create(dirs)) {
        log_("SMTP: cannot create a message file in '" + dirs.front() + "'");
        replies += "451 4.3.0 Local error in processing\r\n";
        return;
    }
    size_ = 0;
    too_big_ = false;
    headers_.clear();
    headers_done_ = false;
    data_at_ = DataAt::LineStart;
    const std::string trace = trace_lines();
    // Written straight to the file and not through emit(), so the trace lines count neither
    // towards max_size nor as part of headers_.
    message_.write(trace.data(), trace.size());
    replies += "354 Ok Start mail input, end with <CRLF>.<CRLF>\r\n";
    set_state(State::Data);
}

std::string Session::trace_lines() const {
    // RFC 5321 4.4: the receiving server adds the return path and a trace line.
    std::string s = "Return-Path: <" + sender_ + ">\r\n";
    // The tab after CR LF continues the same header field. HELO is recorded as SMTP, EHLO as
    // ESMTP, and EHLO under TLS as ESMTPS.
    s += "Received: from " + helo_ + " ([" + config_.peer_address + "])\r\n\tby " +
         (config_.host_name.empty() ? std::string("localhost") : config_.host_name) + " with " +
         (extended_ ? (config_.encrypted ? "ESMTPS" : "ESMTP") : "SMTP") + "; " +
         rfc5322_date(static_cast<long>(std::time(nullptr))) + "\r\n";
    return s;
}

void Session::emit(const char* data, std::size_t size) {
    if (size == 0) return;
    // Counts the bytes after the dots are removed, and goes on counting past the limit.
    size_ += size;
    if (!headers_done_) {
        // Copies no more than fits in kHeaderMax + 4 bytes: with 65530 held and 100 arriving, 10
        // are added. Searching the collected text, not the new piece, finds a blank line that came
        // in several pieces.
        headers_.append(data, std::min(size, kHeaderMax + 4 - std::min(headers_.size(), kHeaderMax + 4)));
        const std::size_t end = headers_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Keeps the CR LF of the last header line and drops the blank line and any body after
            // it.
            headers_.resize(end + 2);
            headers_done_ = true;
        } else if (headers_.size() >= kHeaderMax) {
            headers_done_ = true;
        }
    }
    if (size_ > config_.max_size) {
        too_big_ = true;
        // Nothing more is written, but feed_data() still reads on to the final dot, so the rest of
        // the message is not taken for commands.
        return;
    }
    message_.write(data, size);
}

// data_at_ outlives the call, so the ending is recognised even when CR LF . CR LF is split over
// several reads. A branch that continues without ++i looks at the same byte again in the new
// state: in "..a" the first dot is dropped and the second goes out as data.
std::size_t Session::feed_data(const char* data, std::size_t size, std::string& replies) {
    std::size_t i = 0;
    while (i < size) {
        const char c = data[i];
        switch (data_at_) {
        case DataAt::LineStart:
            if (c == '.') {
                data_at_ = DataAt::Dot;
                ++i;
                continue;
            }
            data_at_ = DataAt::InLine;
            continue;
        case DataAt::Dot:
            // A line that starts with a dot: the dot is dropped (RFC 5321 4.5.2) unless the
            // line is the dot alone, which ends the message.
            if (c == '\r') {
                data_at_ = DataAt::DotCr;
                ++i;
                continue;
            }
            data_at_ = DataAt::InLine;
            continue;
        case DataAt::DotCr:
            if (c == '\n') {
                end_of_data(replies);
                return i + 1;
            }
            data_at_ = DataAt::AfterCr;  // ". CR x": the CR is data, x is looked at next
            continue;
        case DataAt::AfterCr:
            if (c == '\n') {
                emit("\r\n", 2);
                data_at_ = DataAt::LineStart;
                ++i;
                continue;
            }
            emit("\r", 1);  // a bare CR is kept as it came
            data_at_ = DataAt::InLine;
            continue;
        case DataAt::InLine: {
            const char* cr = static_cast<const char*>(std::memchr(data + i, '\r', size - i));
            // Everything up to the next CR goes out in one piece. A bare LF does not lead to
            // LineStart, so a dot after it is ordinary text.
            const std::size_t stop = cr ? static_cast<std::size_t>(cr - data) : size;
            emit(data + i, stop - i);  // bare LFs inside are data too
            i = stop;
            if (cr) {
                data_at_ = DataAt::AfterCr;
                ++i;
            }
            continue;
        }
        }
    }
    return i;
}

// Each path leaves the Data state before returning to feed(), which would otherwise read the
// following commands as message text.
void Session::end_of_data(std::string& replies) {
    if (too_big_) {
        message_.discard();
        set_state(State::AfterHelo);
        replies += "552 5.3.4 Message size exceeds fixed maximum message size\r\n";
        reset_transaction();
        return;
    }
    if (message_.failed() || !message_.name_all()) {
        reply_to_data(false, replies);
        return;
    }
    if (!config_.start_commit) {
        bool synced = true;
        // fsync() stands first in the expression, so the remaining descriptors are synced even
        // after one has failed.
        for (int fd : message_.durable()) synced = fsync(fd) == 0 && synced;
        reply_to_data(message_.finish(synced), replies);
        return;
    }
    // Set before the descriptors are handed over, because commit_done() ignores a result that
    // arrives in another state.
    set_state(State::Committing);
    config_.start_commit(message_.durable());
}

void Session::commit_done(bool ok, std::string& replies) {
    if (state_ != State::Committing) return;
    reply_to_data(message_.finish(ok), replies);
    std::string waiting;
    // Emptied before feeding: the waiting bytes may contain another whole message, which starts a
    // new commit and parks its own remainder in pending_.
    waiting.swap(pending_);
    feed(waiting.data(), waiting.size(), replies);
}

// Expects recipients_ still filled, since the failure log reads its first entry and the delivery
// report copies the list; both fields are cleared only at the end.
void Session::reply_to_data(bool stored, std::string& replies) {
    set_state(State::AfterHelo);
    if (!stored) {
        message_.discard();
        log_("SMTP: message not stored: cannot write to '" + recipients_.front().directory + "'");
        replies += "452 4.3.1 Insufficient system storage\r\n";
    } else {
        replies += kOk;
        for (const Recipient& r : recipients_) log_("SMTP: mail received for '" + r.name + "'");
        // Called only for a stored message, and optional: an empty callback is skipped.
        if (on_delivered_) on_delivered_(Delivered{sender_, recipients_, headers_});
    }
    sender_.clear();
    recipients_.clear();
}

}  // namespace smtpd
