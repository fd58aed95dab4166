// The FTP session engine: the one control connection, commands and their replies, the data
// listener (active mode: the server connects to us) and the transfer state machine.
//
// There is at most one session and one FTP console window in the process. Every wait is a
// loop that pumps messages, so other windows, sessions and servers keep running meanwhile.
#pragma once

#include "ftp/ftp_reply.h"
#include "platform/window.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Private messages of the FTP window.
enum : unsigned {
    WM_FTP_IGNORED = 1626,
    WM_FTP_TAKE_STEP = 1628,
    WM_FTP_LOGIN = 1632,
};

// Timers: the connection attempt (FTP window) and the data connection (data window).
enum : unsigned { FTP_CONNECT_TIMER = 4, FTP_DATA_TIMER = 10 };
constexpr unsigned kFtpConnectTimeoutMs = 60000;
constexpr unsigned kFtpDataTimeoutMs = 60000;

// Transfer states: the first step of each transfer, then its active state.
enum : int {
    FTP_XFER_NONE = 0,
    FTP_XFER_SEND = 20,
    FTP_XFER_SENDING = 21,
    FTP_XFER_RECEIVE = 30,
    FTP_XFER_RECEIVING = 31,
    FTP_XFER_LIST = 40,
    FTP_XFER_LISTING = 41,
    FTP_XFER_CLIP = 50,
    FTP_XFER_CLIPPING = 51,
};

// What reply_wait waits for.
enum : int { FTP_WAIT_NONE = 0, FTP_WAIT_GREETING = 1, FTP_WAIT_REPLY = 2 };

constexpr std::size_t kFtpReplyLineMax = 132;
constexpr std::size_t kFtpCaptureMax = 8191;  // characters a listing may put in the capture buffer
// A transfer step moves up to this much, then the message queue has its turn.
constexpr int kFtpStepBytes = 256 << 10;
constexpr long kFtpHashBytes = 8192;
// After ABOR the data connection is read to its end, but a server that keeps it open does
// not hold the window longer than this (a second Ctrl-C ends it at once).
constexpr std::uint32_t kFtpAbortDrainMs = 10000;

// The switches kept while the program runs and exchanged with the FTP settings dialog.
struct FtpOptions {
    int x = 0;  // window position; 0,0 = default
    int y = 0;
    bool binary = false;
    bool hash = false;
    bool verbose = true;
    bool prompting = true;
    bool bell = false;
};

struct FtpSession {
    Hwnd window = 0;       // the FTP console window
    Hwnd data_window = 0;  // its hidden child that owns the data slot
    int control = -1;
    int data = -1;
    bool connected = false;
    bool close_expected = false;
    bool close_pending = false;
    bool quit_requested = false;
    bool prompt_active = false;
    bool no_prompt = false;
    bool type_pending = false;
    int reply_wait = FTP_WAIT_NONE;
    int transfer_state = FTP_XFER_NONE;
    bool data_flowing = false;
    bool final_deferred = false;
    int abort = 0;  // 0 none, 1 requested, 2 carried out
    int reply_code = -1;
    FtpReplyReader reply;  // the reply line being assembled and the multi-line reply it is in
    // Control bytes read ahead of the reply line: a reply is read in blocks, not by bytes.
    std::string control_in;
    std::size_t control_in_pos = 0;
    std::string status_line;
    // Transfer I/O: the step being sent, and the bytes just read from the data connection
    // (ASCII, listings, draining); work_note holds the "remote file: ..." line afterwards.
    std::string work;
    std::string wire;
    std::string work_note;
    int buffer_offset = 0;
    int buffer_length = 0;
    int step_result = 0;
    long bytes = 0;
    long remaining = 0;
    std::uint32_t start_tick = 0;
    int local_file = -1;
    // Received bytes not yet written to the local file, or (sending) the file read ahead.
    std::string file_buffer;
    std::size_t file_buffer_pos = 0;
    bool local_file_receives = false;  // the local file is being written
    bool held_cr = false;              // ASCII receive: a CR whose next byte has not come yet
    // The local side of the transfer failed (a write or the close of the received file):
    // the command fails whatever the server answers.
    bool transfer_failed = false;
    bool transfer_completed = false;  // the data ended normally; reported once the reply is good
    // Draining the data connection after ABOR: how long at most, and a second interrupt.
    std::uint32_t abort_drain_ms = kFtpAbortDrainMs;
    bool draining = false;
    bool stop_draining = false;
    bool clipboard_open = false;
    std::string clipboard_text;
    std::size_t clipboard_pos = 0;
    bool step_comm_error = false;
    bool local_open_failed = false;  // the last preparation failed on the local file
    std::string unused_local_file;   // created for a receive that has not started yet
    // PORT opens the listener before it is sent (some servers connect as soon as they read
    // it); the listener then waits for the transfer command, and a connection that came
    // before that command has its first step run by the command.
    bool listener_awaits_command = false;
    bool data_connected_early = false;
    // Passive mode: the client connects to the server for data (EPSV, else PASV); what this
    // connection's server has refused is not asked again, and the fall back to PORT is said once.
    bool passive = true;
    bool passive_connection = false;  // the data connection of the next transfer is ours to make
    bool epsv_refused = false;
    bool pasv_refused = false;
    bool passive_refusal_said = false;
    std::string remote_name;
    std::string local_name;
    std::string host;
    std::uint16_t default_port = 21;
    std::string login_user;
    std::string login_password;
    std::uint16_t data_port = 0;
    std::uint16_t port_counter = 0;
    bool local_ip_known = false;
    unsigned char local_ip[4] = {};
    std::FILE* take_file = nullptr;
    bool take_active = false;
    std::string take_line;  // the take-file line being read
    std::FILE* log_file = nullptr;
    bool logging = false;
    bool capture_mode = false;
    bool capture_overflow = false;
    // The names a multiple-file command works on are all kept: a list cut at the buffer's
    // size would end in half a name and leave the rest of the files out.
    bool capture_whole = false;
    std::string capture;  // CR LF separated names collected by listings
    // Options.
    bool binary = false;
    bool hash = false;
    bool verbose = true;
    bool prompting = true;
    bool bell = false;
    bool glob = true;
    bool sendport = true;
    bool slashflip = true;
    // The close protocol: the deadline after which a pending close goes on anyway.
    bool close_deadline_set = false;
    std::uint32_t close_deadline = 0;
};

FtpSession& ftp_session();

void ftp_set_options(const FtpOptions& options);
FtpOptions ftp_get_options();

Hwnd ftp_window();
bool ftp_is_open();
bool ftp_is_connected();
// A reply or a transfer is awaited.
bool ftp_is_waiting();
// A transfer was prepared by the command being run.
bool ftp_transfer_prepared();

// Opens (or finds) the FTP window; with a take file name, runs "take NAME". The window.
Hwnd ftp_open_window(bool minimized, const std::string& take_file);

// Prepares the transfer the verb implies, opens the data listener for it, sends the line.
// 1, or -1 when the preparation failed and nothing was sent.
int ftp_command(std::string line);
// The data port for the next transfer; sends PORT unless sendport is off (then 20).
int ftp_port();
// Passive mode: EPSV, else PASV, and the connection to the port the reply names. 1 started,
// 0 failed, -1 when the server refuses passive mode (the caller goes on with PORT).
int ftp_passive();
void ftp_send(const std::string& line);
// Reads reply bytes; -1 when the wait must end (error reply, unreadable or lost), else 0.
int ftp_read_reply();
// Every reply line read from now on is added to lines (nullptr stops).
void ftp_capture_reply_lines(std::vector<std::string>* lines);
// Forgets control input read ahead of the reply lines taken so far; the bytes dropped.
std::size_t ftp_drop_control_input();
// 1 for 2xx, -4 for 3xx, 0 for 4xx, -1 for 5xx, unreadable, lost or abandoned.
int ftp_wait_reply();
// The same with a deadline (tick count) after which the wait is abandoned.
int ftp_wait_reply_until(std::uint32_t deadline);
void ftp_transfer_step();
// Shows what the server sent unasked; false when the control connection has ended.
bool ftp_drain();
// Picks a free name for a received file ("readme.txt" -> "readme.t~1"); false when none was
// free (the name is then as given and the file is overwritten).
bool ftp_unique_name(std::string& name);

// Menu check marks and items follow the session; the FTP window's view shows them.
void ftp_update_option_marks();
void ftp_set_connected_items(bool connected);
void ftp_show_command_prompt();

// Closing: the data connection and local file of a transfer.
void ftp_close_data();
void ftp_close_local_file();
// Writes what the receive has buffered; false when a write failed (errno tells why).
bool ftp_flush_local_file();
