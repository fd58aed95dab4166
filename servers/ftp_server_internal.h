// The FTP server's session and the calls its three parts share: the control connection
// and login (ftp_server.cpp), the commands of a logged-in client (ftp_server_commands.cpp)
// and the data connections (ftp_server_data.cpp).
#pragma once

#include "platform/window.h"
#include "servers/stream_reader.h"

#include <array>
#include <cstdint>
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
    bool on = false;        // switched on
    int control_slot = -1;  // the listener, then the client's control connection
    int data_slot = -1;
    State state = State::Listening;
    State next_state = State::AwaitUser;  // entered when a line is complete
    StreamReader reader;
    std::string line;  // the complete command line being handled
    std::string user;
    bool anonymous = false;
    bool binary = false;
    std::array<unsigned, 4> data_address{};
    unsigned data_port = 0;
    std::array<std::uint8_t, 4> client{};
    bool has_client = false;
    int file = -1;
    bool file_created = false;  // STOR made the file (removed again when no data came)
    std::string file_path;
    Transfer transfer = Transfer::None;
    std::uint64_t remaining = 0;
    std::vector<std::string> listing;  // entries of a LIST/NLST still to send
    std::string cwd;                   // the client's current directory, always resolved
    std::string anonymous_root;        // resolved [servers] anonftp_dir of a guest
    bool busy = false;                 // the control handler runs
    bool data_busy = false;            // the data handler runs
    unsigned session_id = 0;           // changes when a session ends or the server is switched
    unsigned transfer_id = 0;          // changes when a transfer ends
    Hwnd control_window = 0;
    Hwnd data_window = 0;
};

Session& session();

constexpr std::size_t kLineMax = 1033;
constexpr std::size_t kUserMax = 63;
// A control connection without a command for this long is ended.
extern unsigned g_idle_limit_ms;

// ---- ftp_server.cpp ----
// Sends string-table reply number / a built reply on the control connection. False when the
// session ended meanwhile or the write failed (the session is then ended).
bool reply(int number);
bool reply_text(const std::string& text);
// The next command line is read; when complete it is handled in state next.
void read_next_line(State next);
void end_session();
// Closes the control connection after "221" once the client has gone (or after a while).
void begin_closing();
void handle_user(const std::string& arg);
bool debug_on();
// Sends the lines of the greeting file, each with CR LF.
bool send_text_file(const std::string& path);
// The lines of a text file that others may have written, as the continuation lines of a
// multi-line reply with this code: "ccc-" before the first, a blank before any that
// begins with a digit (so none can pass for the reply's last line), control characters
// dropped. "" when the file has no line to show.
std::string continuation_lines(const char* code, const std::string& path);

// ---- ftp_server_commands.cpp ----
void handle_logged_in_line();

// ---- ftp_server_data.cpp ----
LResult data_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);
// Connects to the data address; false when the connection could not be started.
bool open_data_connection();
// Closes the file and the data connection of a running transfer, without a reply.
void abort_transfer();

}  // namespace ftpd
