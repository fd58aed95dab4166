// The communications layer: TCP connections named by socket slots (socktbl), over the
// POSIX sockets of the C library. Sockets are non-blocking; events reach the owner window
// as WM_COMM_* messages, either from comm_poll (sync dispatch, the console's 60 ms timer)
// or from WM_SOCKET_NOTIFY notifications (async dispatch) that the owner hands to
// comm_translate_notify. Failures are one console_log line and a -1 result.
//
// Single thread: every call comes from the program's main thread.
#pragma once

#include "platform/window.h"

#include <array>
#include <cstdint>
#include <string>

// Private messages to owner windows: wParam = slot, lParam = 0.
enum : unsigned {
    WM_COMM_CONNECTED = WM_USER + 512,  // 1536: connected or accepted; status is now 1
    WM_COMM_READABLE = WM_USER + 513,   // 1537: data or the end of the stream can be read
    WM_COMM_URGENT = WM_USER + 514,     // 1538: out-of-band data waits
    WM_COMM_FAILED = WM_USER + 515,     // 1539: connect failed; descriptor is -1, comm_close the slot
    WM_COMM_CLOSED = WM_USER + 516,     // 1540: posted by owners to themselves
    WM_SOCKET_NOTIFY = WM_USER + 527,   // 1551: wParam = descriptor, lParam = event | error << 16
};

// Event bits of comm_async_select and WM_SOCKET_NOTIFY.
enum : long { FD_READ = 1, FD_WRITE = 2, FD_OOB = 4, FD_ACCEPT = 8, FD_CONNECT = 16, FD_CLOSE = 32 };

// The parts of a WM_SOCKET_NOTIFY lParam.
inline LParam comm_notify_lparam(unsigned event, unsigned error) {
    return static_cast<LParam>(((error & 0xFFFFu) << 16) | (event & 0xFFFFu));
}
inline unsigned comm_notify_event(LParam lparam) { return static_cast<unsigned>(lparam) & 0xFFFFu; }
inline unsigned comm_notify_error(LParam lparam) { return (static_cast<unsigned>(lparam) >> 16) & 0xFFFFu; }

// ---- start-up, state ----

// [console] dispatch: set by start-up before comm_startup.
void comm_set_async(bool async);
bool comm_async_mode();
// Logs the dispatch mode, learns the host name, empties the slot table. 1, or 0.
int comm_startup();
// Closes every slot, frees the host cache.
void comm_shutdown();
// This machine's host name (empty if unknown).
const std::string& comm_local_host_name();
// This machine's address as seen on the first completed outgoing connection;
// 0.0.0.0 until comm_local_ip_known().
std::array<std::uint8_t, 4> comm_local_ip();
bool comm_local_ip_known();

// ---- connections ----

// Outgoing connection to host (name or dotted address) : port, from local_port (0: any).
// The slot, or -1. The result comes later as WM_COMM_CONNECTED / WM_COMM_FAILED (sync) or
// the FD_CONNECT notification (async).
int comm_open(Hwnd window, const std::string& host, int port, int local_port);
// Listening socket on port (0: any port) for window. The slot, or -1.
int comm_listen(int port, Hwnd window);
// Accepts the waiting call; the slot becomes that connection (the listener is closed), or,
// on a listener that keeps listening, a new slot does. 0 / -1.
int comm_accept(int slot);
// Only a call from this address is accepted on the listening slot (an FTP client's data
// port takes the server's call, not anyone's); other calls are closed and logged, and the
// slot keeps listening. The filter ends with the slot.
void comm_accept_only_from(int slot, const std::array<std::uint8_t, 4>& address);
// Completes an outgoing connection: status 1, WM_COMM_CONNECTED. 0.
int comm_connected(int slot);
// 1 if the socket can be written now, else 0.
int comm_writable(int slot);
// Bytes waiting to be read, or -1.
int comm_bytes_ready(int slot);
// Sync-mode event scan of every slot.
void comm_poll();

// ---- asynchronous notification ----

// Registers the slot's socket for WM_SOCKET_NOTIFY to window with the FD_* bits of mask;
// 0 cancels. Works in both dispatch modes. Each event is posted once and re-enabled by the
// call that consumes it: FD_READ by a read or peek, FD_OOB by comm_read_urgent, FD_WRITE by
// a send that would block, FD_ACCEPT by accept. 0, or -1 when the slot has no socket.
int comm_async_select(int slot, Hwnd window, long mask);
// What an owner does with a WM_SOCKET_NOTIFY for its slot: completes a connect or accept
// itself (also the failed connect, which closes the socket) and returns the WM_COMM_*
// message to handle as if it had arrived, or 0. Owners find the slot by wParam.
unsigned comm_translate_notify(int slot, LParam lparam);

// ---- data ----

// n > 0 bytes read; 0: nothing now (or not a connected slot); -1: the connection ended
// (and for slot < 0).
int comm_read(int slot, char* buffer, int length);
// The same for out-of-band data; slot < 0 gives 0.
int comm_read_urgent(int slot, char* buffer, int length);
// Bytes copied without consuming them (0: none, or the peer closed); -1 when the socket is
// not writable or on error.
int comm_peek(int slot, char* buffer, int length);
// Writes wait (messages keep flowing) until everything is sent; -1 after an error or
// after the write timeout without progress.
int comm_write_char(int slot, char byte);
int comm_write_blk(int slot, const char* buffer, int length);
// 1 if a slot was closed, 0 if the slot was not a socket.
int comm_close(int slot);
// out: peer address bytes, peer port high/low, local port high/low. Non-zero on success.
int comm_get_endpoints(int slot, int out[8]);
// out: the socket's local address bytes. Non-zero on success.
int comm_local_address(int slot, unsigned char out[4]);
// Write time-out without progress, 300000 ms unless a test sets a shorter one.
void comm_set_write_timeout_for_tests(std::uint32_t ms);

// ---- socket tuning beyond the classic options ----

// The servers' listening ports: besides 21, 25 and 514 these get SO_REUSEADDR, so a server
// moved to another port ([servers] ftp_port, rcp_port, smtp_port) can listen again at once
// after closing a connection (TIME_WAIT).
void comm_add_server_port(int port);
// Fixed bulk buffers for a connection that carries files. Sockets otherwise keep the
// kernel's sizes, which grow with the connection (autotuning) and are usually the faster.
void comm_widen_buffers(int slot);
// Request-reply exchanges of small writes (lpr jobs) go out at once (no Nagle delay).
void comm_set_no_delay(int slot);

// ---- servers: listeners for many clients, data moves that never wait ----

// The listening slot stays open: every accepted call gets a slot of its own, announced to
// the owner as WM_COMM_CONNECTED with the new slot (the listener's own events are
// delivered as notifications in both dispatch modes).
void comm_keep_listening(int slot);
// A listener on one local address and port (0: any port); no line is logged when the port
// is taken. The slot, or -1.
int comm_listen_on(const std::array<std::uint8_t, 4>& address, int port, Hwnd window);
// The slot's local port, or 0.
int comm_local_port(int slot);
// An outgoing connection to an address (no name lookup, no host-cache entry) from
// local_port when the process may bind it (else from any port), with the kernel's own
// buffer sizing for bulk data. Completion as for comm_open, also notified in both modes.
int comm_open_address(Hwnd window, const std::array<std::uint8_t, 4>& address, int port, int local_port);
// Reads what is there now: n > 0; 0 for nothing now; -1 at the orderly end of the stream;
// -2 when the connection broke (reset, or a TLS error; a TLS stream that ends with an orderly
// TCP close but no close_notify counts as ended).
int comm_read_some(int slot, char* buffer, int length);
// Sends what fits now: n >= 0 bytes (0: the socket is full, FD_WRITE follows when it
// drains, for an owner registered for it); -1 when the connection is gone.
int comm_write_some(int slot, const char* buffer, int length);
// The same from a file (sendfile), from offset, which advances.
int comm_send_file(int slot, int file, std::uint64_t& offset, std::size_t count);
// Moves what has arrived, up to count bytes, into the file at its position without a copy
// through the program (splice, through the caller's pipe, which is empty again after the
// call): results as comm_read_some, or kReceiveFailedWrite when the file took no more (a
// full disk). The pipe is opened once (true when it is there) and closed by its owner.
constexpr int kReceiveFailedWrite = -3;
bool comm_open_splice_pipe(int (&pipe)[2]);
void comm_close_splice_pipe(int (&pipe)[2]);
int comm_receive_to_file(int slot, int file, std::size_t count, const int (&pipe)[2]);

// ---- message pump of wait loops ----

// At top level handles at most one waiting message; inside a handler that it dispatched,
// handles every waiting message until the queue is empty.
void pump_messages();
