// The RCP/RSH server's session and the calls its two parts share: the rsh set-up and the
// rcp command (rcp_server.cpp), and the copies in both directions (rcp_server_copy.cpp).
#pragma once

#include "platform/window.h"
#include "servers/access.h"
#include "servers/stream_reader.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rcpd {

enum class State {
    Waiting = 199,
    Start = 0,
    GotPort = 1,
    GotUser1 = 2,
    GotUser2 = 3,
    GotCommand = 4,
    Ended = 5,
    SinkHeader = 20,
    SinkData = 21,
    SinkDone = 22,
    SourceFile = 30,
    SourceData = 31,
    SourceEnd = 32,
    ReadString = 50,
    Refused = 51
};

struct Session {
    bool on = false;
    int slot = -1;  // the listener, then the client's connection
    State state = State::Waiting;
    State next_state = State::Start;  // entered when a string is complete
    StreamReader reader;
    std::string first_user;   // the client-side account (a claim)
    std::string second_user;  // the account asked for here (a claim)
    std::string target;       // a directory ending in '/', or a file
    bool target_is_directory = false;
    PermissionSet permissions = 0;
    int file = -1;
    std::string file_path;
    std::uint64_t remaining = 0;
    std::uint64_t offset = 0;  // of the next byte of a sent file
    std::string held;          // received bytes not yet written to the file
    std::string out;           // bytes for the client that the socket did not take yet
    bool write_failed = false;
    std::string source_dir;  // the resolved directory the access list allowed for "-f"
    std::vector<std::string> sources;
    std::size_t source_next = 0;
    std::string cwd;
    std::array<std::uint8_t, 4> client{};
    bool has_client = false;
    bool hosts_looked_up = false;  // the names of the hosts file were looked up for this connection
    bool hosts_pending = false;    // ... and the answers are not in yet
    bool busy = false;
    unsigned connection_id = 0;  // changes when a connection ends or the server is switched
    Hwnd window = 0;
};

Session& session();

constexpr std::size_t kStringMax = 1033;

// Error replies (0x01, the text, a line feed).
inline constexpr const char* kNoDir = " No dir found ";
inline constexpr const char* kDenied = " Permission denied ";
inline constexpr const char* kNotFound = " File not found ";
inline constexpr const char* kBadName = " Problem with file name ";
inline constexpr const char* kCannotWrite = " Cannot open file for write ";
inline constexpr const char* kNoSpace = " No space left on device ";
extern unsigned g_idle_limit_ms;

// ---- rcp_server.cpp ----
bool debug_on();
// The next string, ended by terminator, is read; when complete it is handled in state next.
void read_string_then(char terminator, State next);
// One byte 0x00 for the client; false when the connection is gone (and ended). Bytes the
// socket does not take at once go out as it drains; the handler never waits.
bool send_ack();
bool send_bytes(const std::string& bytes);
// Sends what waits for the client; false when the connection is gone (and ended).
bool flush_output();
// The next step of a copy waits its turn in the queue.
void post_step();
// Sends the error reply and ends the connection once the client has read it.
void fail(const char* text);
void end_connection();
void restart_idle_timer();

// ---- rcp_server_copy.cpp ----
// "C<mode> <size> <name>": the size and the name, or nothing.
std::optional<std::uint64_t> parse_header(const std::string& line, std::string& name);
// A header's file name stays in the target directory.
bool acceptable_file_name(const std::string& name);
void sink_header();
void sink_data();
void sink_done();
void source_file();
void source_data();
// A copy into a file broke off: what arrived is written, then the file removed.
void abandon_received_file();

}  // namespace rcpd
