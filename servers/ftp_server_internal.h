// The FTP server's sessions and the calls their three parts share: the listener, the
// control connections and login (ftp_server.cpp), the commands of a logged-in client
// (ftp_server_commands.cpp) and the data connections (ftp_server_data.cpp).
//
// Several clients at once: the listener stays open, and each accepted call gets a session
// of its own. Handlers never wait: a reply that does not fit the socket waits in the
// session's output, and transfers take one step per socket event. The handler of an
// event makes its session the current one (session()), so the commands speak of "the"
// session as the protocol does.
#pragma once

#include "platform/window.h"
#include "servers/stream_reader.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ftpd {

enum class State {
    Listening = 0,
    Greeting = 1,
    AwaitUser = 3,
    AwaitPass = 4,
    LoggedIn = 5,
    ReadLine = 50,
    Closing = 60,
    Ended = 100
};
enum class Transfer { None = 0, Sending = 20, Receiving = 30, Listing = 40 };

struct Session {
    unsigned number = 0;    // small and unique among the running sessions: names its timers
    int control_slot = -1;  // the client's control connection
    int data_slot = -1;     // the data connection (active, or accepted on the passive port)
    int passive_slot = -1;  // the passive listener, until its call is accepted
    bool data_connected = false;
    State state = State::Greeting;
    State next_state = State::AwaitUser;  // entered when a line is complete
    StreamReader reader;
    std::string line;  // the complete command line being handled
    std::string user;
    bool anonymous = false;
    bool binary = false;
    std::array<unsigned, 4> data_address{};
    unsigned data_port = 0;
    std::array<std::uint8_t, 4> client{};
    std::array<std::uint8_t, 4> local{};  // this end of the control connection
    bool has_client = false;
    std::string control_out;  // reply bytes the socket did not take yet
    int file = -1;
    bool file_created = false;  // STOR made the file
    std::string file_path;
    Transfer transfer = Transfer::None;
    std::uint64_t offset = 0;     // where the next byte of a sent file is read
    std::uint64_t remaining = 0;  // bytes of the file still to send
    std::string data_out;         // converted bytes, or the listing, still to send
    std::size_t data_out_sent = 0;  // of data_out, the bytes already sent
    int splice_pipe[2] = {-1, -1};  // carries received binary data into the file
    bool after_cr = false;        // ASCII sending: the last byte was CR
    bool step_posted = false;     // a step of the transfer waits in the queue
    bool listing_announced = false;  // the listing's 150 reply has been sent
    std::string cwd;              // the client's current directory, always resolved
    std::string anonymous_root;   // resolved [servers] anonftp_dir of a guest
    bool busy = false;            // an event of this session is being handled
    unsigned transfer_id = 0;     // changes when a transfer ends
    bool data_private = false;    // PROT P: data connections are TLS
    bool data_tls_checked = false;  // this data connection's TLS was found sound
};

struct Server {
    bool on = false;
    int listen_slot = -1;
    Hwnd control_window = 0;
    Hwnd data_window = 0;
    std::vector<std::unique_ptr<Session>> sessions;
};

Server& server();
// The session whose event is being handled.
Session& session();

constexpr std::size_t kLineMax = 1033;
constexpr std::size_t kUserMax = 63;
// A control connection without a command for this long is ended.
extern unsigned g_idle_limit_ms;

// ---- ftp_server.cpp ----
// Makes s the current session for the length of a scope (the handlers of its events).
class CurrentSession {
public:
    explicit CurrentSession(Session& s);
    ~CurrentSession();
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;

private:
    Session* previous_;
};
// The running session with this control, data or passive slot, or null.
Session* session_with_slot(int slot);
bool session_alive(const Session& s);
// Session timers: a base plus the session's number, on the control or the data window.
constexpr unsigned kSessionTimerSpan = 1000;
constexpr unsigned kIdleTimerBase = 1000;
constexpr unsigned kClosingTimerBase = 2000;
constexpr unsigned kDataTimerBase = 3000;
// Queues string-table reply number / a built reply on the control connection. False when
// the session has ended (the connection broke).
bool reply(int number);
bool reply_text(const std::string& text);
// The next command line is read; when complete it is handled in state next.
void read_next_line(State next);
void end_session();
// Closes the control connection after "221" once the client has gone (or after a while).
void begin_closing();
void handle_user(const std::string& arg);
bool debug_on();
std::string client_text();
// What follows the command word and its blank ("" when nothing does).
std::string argument_of(const std::string& line);
// Sends the lines of the greeting file, each with CR LF.
bool send_text_file(const std::string& path);
// The lines of a text file that others may have written, as the continuation lines of a
// multi-line reply with this code: "ccc-" before the first, a blank before any that
// begins with a digit (so none can pass for the reply's last line), control characters
// dropped. "" when the file has no line to show.
std::string continuation_lines(const char* code, const std::string& path);

// What a client sends, made plain: Telnet commands out, trailing blanks and control
// characters off, the command word upper-cased.
std::string command_line_from(std::string text);
// A client's name as far as it is printable, at most kUserMax bytes.
std::string user_name_from(const std::string& arg);

// ---- ftp_server_commands.cpp ----
void handle_logged_in_line();
// PORT's six numbers of 0-255 (in_range false when one is outside); false when the
// argument is not six comma-separated numbers.
bool parse_port_numbers(const std::string& arg, unsigned (&n)[6], bool& in_range);

// ---- ftp_server_data.cpp ----
LResult data_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);
// Connects to the data address (or waits for the client on the passive port); false
// when that could not be started.
bool open_data_connection();
// A passive listener for the session on this end of the control connection; its port,
// or 0 (a reply has not been sent).
int open_passive_listener();
// Closes the file and the data connection of a running transfer, without a reply.
void abort_transfer();
// Closes the passive listener or its accepted connection when no transfer uses it.
void close_passive();

}  // namespace ftpd
