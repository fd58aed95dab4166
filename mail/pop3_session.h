// The POP3 session engine: one connection to a mailbox on a POP3 server, the commands and
// their replies, the message table built from LIST, UIDL and TOP, retrieval through a
// line sink (the message line processor) with an optional local copy, and deletion.
//
// Every wait pumps the program's messages, so windows, timers and servers keep running;
// nothing here needs a window: the session makes a hidden one for its connection's
// notifications. Messages are named by their unique ids whenever the server offers UIDL,
// so a reconnection never reads or deletes by a number of the dead connection.
#pragma once

#include "mail/mail_entry.h"
#include "mail/pop3_reply.h"
#include "platform/window.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct SeenIds;

// Results of the waits, the classic codes.
enum : int { POP_OK = 0, POP_NEGATIVE = -1, POP_GONE = -3, POP_TIMEOUT = -7 };

struct Pop3Account {
    std::string name;  // the mailbox definition's name
    std::string host;
    int port = 110;
    std::string user;
    std::string password;
    // [pop] security: "none" (plain POP3), "starttls" (STLS) or "tls" (POP3S, port 995).
    std::string security = "none";
};

// The lines of a multi-line answer, unstuffed and without CR LF, exactly as sent.
using Pop3LineSink = std::function<void(std::string_view line)>;

struct Pop3Session {
    Pop3Session();
    ~Pop3Session();
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;

    Pop3Account account;
    Hwnd window = 0;  // the hidden owner of the connection's notifications
    int slot = -1;
    bool connected = false;
    bool quitting = false;         // we close the connection ourselves: no reconnection
    bool busy = false;             // a reply is awaited
    bool close_requested = false;  // set by the window being closed: every wait ends
    Pop3Capabilities caps;
    long message_count = -1;  // STAT's count, -1 unknown
    std::vector<MailEntry> table;
    // False after a reconnection found the mailbox changed and the server has no UIDL:
    // then no command names a message by number until the mailbox is listed again.
    bool numbers_valid = true;
    long listed_total = 0;  // LIST lines of the last listing
    int logins = 0;  // successful logins of this session (2 and more: reconnections)
    std::string reply_line;  // the last status line, without CR LF
    // The last failure: the string-table number of its message and the argument.
    int error_id = 0;
    std::string error_arg;
    Pop3LineReader reader;
    std::size_t outstanding = 0;  // pipelined commands whose replies are not read yet
    std::uint32_t reply_timeout_ms = 60000;
    std::uint32_t connect_timeout_ms = 60000;
    // Told when the connection signals something (data, or its end) to the hidden window;
    // the owner may then look with pop_idle_check.
    std::function<void()> on_notice;
};

// Connects to account's server and logs in: greeting, CAPA, USER, PASS. POP_OK, or a
// negative result with error_id set (307 no connection, 308 login refused).
int pop_connect(Pop3Session& s);

// Sends one command line (the first four characters folded to upper case, CR LF added).
// A connection found gone is made again first (unless we closed it). 1 sent, 0 not.
int pop_send(Pop3Session& s, const std::string& command);
// The next status line: POP_OK for "+", POP_NEGATIVE for anything else or a read error,
// POP_GONE when the connection ended or a close was requested, POP_TIMEOUT.
int pop_reply(Pop3Session& s);
// pop_send and pop_reply.
int pop_command(Pop3Session& s, const std::string& command);
// The rest of a multi-line answer, line by line into sink. 1 when its "." line came, 0
// when the connection failed, fell silent or a line passed kPop3MaxLine.
int pop_receive(Pop3Session& s, const Pop3LineSink& sink);

struct Pop3ListOptions {
    bool summaries = true;        // TOP n 0 for each listed message (the message list)
    bool new_only = false;        // only messages that are new
    long previous_count = -1;     // by the classic rule: numbers above the last count
    const SeenIds* seen = nullptr;  // with UIDL: messages whose id was not seen yet
};
// STAT, LIST, UIDL and (with summaries) the TOP commands, pipelined when the server
// announced PIPELINING. Fills table and message_count. POP_OK, or a negative result with
// error_id 309 (STAT), 310 (LIST), 311 (TOP refused), 312 (TOP answer broken).
int pop_list(Pop3Session& s, const Pop3ListOptions& options);

// RETR of the entry into sink; with copy_folder, also a local copy published there. The
// entry becomes read (and names its copy) only when the whole message arrived and the
// copy was written: a dropped connection or a full disk leaves it untouched, so it is
// never deleted on the server. POP_OK, or negative with error_id 314.
int pop_retrieve(Pop3Session& s, MailEntry& entry, const Pop3LineSink& sink, const std::string& copy_folder);

// The background download: every untouched entry (whose id is not in seen, when given)
// straight into folder, pipelined when the server allows. The count stored; entries
// become read with their file. Stops at the first failure (error_id set).
long pop_download(Pop3Session& s, const std::string& folder, SeenIds* seen);

// DELE of the entry by its current number; true on a positive reply (the count drops).
bool pop_delete(Pop3Session& s, MailEntry& entry);
// DELE for each entry, pipelined when the server allows; the number accepted.
long pop_delete_all(Pop3Session& s, const std::vector<MailEntry*>& entries);
// RSET; POP_OK, or negative with error_id 316. Undeleted on the server, every entry is
// untouched again; with drop_copies (retain mode) the local copies of read ones go.
int pop_reset(Pop3Session& s, bool drop_copies);
// QUIT and its reply, then the connection is closed.
void pop_quit(Pop3Session& s);
// Closes the connection without a word (quitting is set).
void pop_close(Pop3Session& s);
// Between commands (nothing asked, no reply due): drops what the server sent unasked and
// tells whether the connection is still there. A connection found closed is let go
// without quitting, so the next command connects again. True while it stands.
bool pop_idle_check(Pop3Session& s);

// Shortens the waits (tests only; 0 restores 60 s).
void pop_set_timeouts_for_tests(Pop3Session& s, std::uint32_t reply_ms, std::uint32_t connect_ms);
