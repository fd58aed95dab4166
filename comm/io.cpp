// Reads that return at once, writes that wait for buffer space while messages keep
// flowing, and the address queries of a slot.
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

std::uint32_t g_write_timeout_ms = 300000;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool connected_slot(int slot) { return ISSOCKET(slot) && SGETSOCKETSTATUS(slot) == SLOT_CONNECTED; }

bool readable_now(int fd) { return comm_internal::poll_now(fd, POLLIN) & (POLLIN | POLLHUP | POLLERR); }

// A handler run by the pump may have closed the slot; the descriptor is then no longer ours.
bool still_holds(int slot, int fd) { return SGETSOCKETSD(slot) == fd; }

// Lets other windows run, then sleeps until the socket drains or something else happens.
void wait_for_buffer_space(int slot, int fd, std::uint32_t deadline, short events = POLLOUT) {
    pump_messages();
    if (!still_holds(slot, fd) || tick_reached(deadline)) return;
    wait_for_fd(fd, events, static_cast<int>(deadline - get_tick_count()));
}

// A send on the socket, or through TLS on an encrypted slot (which may wait to read).
ssize_t send_some(int slot, int fd, const char* buffer, int length, short& wait) {
    wait = POLLOUT;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::send(slot, buffer, length, wait);
    return ::send(fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
}

// The result of a read: n > 0, 0 for nothing now, -1 for the end of the connection.
int read_result(ssize_t n, const char* error_line) {
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (would_block(errno)) return 0;
    if (errno == ECONNRESET) return -1;
    console_logf(error_line, errno);
    return -1;
}

bool socket_address(int fd, bool peer, sockaddr_in& a) {
    socklen_t length = sizeof a;
    auto* as_sockaddr = reinterpret_cast<sockaddr*>(&a);
    const int rc = peer ? ::getpeername(fd, as_sockaddr, &length) : ::getsockname(fd, as_sockaddr, &length);
    return rc == 0 && a.sin_family == AF_INET;
}

}  // namespace

int comm_read(int slot, char* buffer, int length) {
    if (slot < 0) return -1;
    if (!connected_slot(slot) || length <= 0) return 0;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::read(slot, buffer, length);
    const int fd = SGETSOCKETSD(slot);
    comm_internal::notify_after_recv(fd);
    // The socket is non-blocking: a receive with nothing waiting answers would-block, which
    // is the "not readable" of a zero-time-out select without the extra system call.
    return read_result(::recv(fd, buffer, static_cast<std::size_t>(length), 0), "comm_read: recv() error %d");
}

int comm_read_urgent(int slot, char* buffer, int length) {
    if (!connected_slot(slot) || length <= 0) return 0;
    const int fd = SGETSOCKETSD(slot);
    comm_internal::notify_after_urgent_recv(fd);
    if (!(comm_internal::poll_now(fd, POLLPRI) & POLLPRI)) return 0;
    return read_result(::recv(fd, buffer, static_cast<std::size_t>(length), MSG_OOB),
                       "comm_read_urgent: recv() error %d");
}

int comm_peek(int slot, char* buffer, int length) {
    if (!connected_slot(slot) || length <= 0) return 0;
    if (!comm_writable(slot)) return -1;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::peek(slot, buffer, length);
    const int fd = SGETSOCKETSD(slot);
    comm_internal::notify_after_recv(fd);
    if (!readable_now(fd)) return 0;
    const ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(length), MSG_PEEK);
    if (n >= 0) return static_cast<int>(n);
    if (would_block(errno)) return 0;
    console_logf("comm_peek: recv() error %d", errno);
    return -1;
}

int comm_write_char(int slot, char byte) {
    if (!connected_slot(slot)) return -1;
    if (comm_tls_internal::on(slot)) return comm_write_blk(slot, &byte, 1) == 1 ? 1 : -1;
    const int fd = SGETSOCKETSD(slot);
    const std::uint32_t deadline = get_tick_count() + g_write_timeout_ms;
    for (;;) {
        if (tick_reached(deadline)) {
            console_log("comm_write_char: timeout");
            return -1;
        }
        if (!still_holds(slot, fd)) {
            console_logf("comm_write_char: send() error %d", EBADF);
            return -1;
        }
        const ssize_t sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
        if (sent > 0) return 1;
        if (sent < 0 && !would_block(errno)) {
            console_logf("comm_write_char: send() error %d", errno);
            return -1;
        }
        comm_internal::notify_after_blocked_send(fd);
        wait_for_buffer_space(slot, fd, deadline);
    }
}

int comm_write_blk(int slot, const char* buffer, int length) {
    if (!connected_slot(slot)) return -1;
    const int fd = SGETSOCKETSD(slot);
    int total = 0;
    for (;;) {
        // The time-out counts from the last progress.
        const std::uint32_t deadline = get_tick_count() + g_write_timeout_ms;
        ssize_t sent = 0;
        for (;;) {
            if (tick_reached(deadline)) {
                console_log("comm_write_blk: timeout");
                return -1;
            }
            if (!still_holds(slot, fd)) {
                console_logf("comm_write_blk: send error %d", EBADF);
                return -1;
            }
            // Non-blocking send: would-block stands for "not writable" (no select first).
            short wait = POLLOUT;
            sent = send_some(slot, fd, buffer + total, length - total, wait);
            if (sent >= 0) break;
            if (!would_block(errno)) {
                console_logf("comm_write_blk: send error %d", errno);
                return -1;
            }
            comm_internal::notify_after_blocked_send(fd);
            wait_for_buffer_space(slot, fd, deadline, wait);
        }
        total += static_cast<int>(sent);
        if (total >= length) return total;
        pump_messages();
    }
}

int comm_get_endpoints(int slot, int out[8]) {
    if (!ISSOCKET(slot)) return 0;
    const int fd = SGETSOCKETSD(slot);
    sockaddr_in peer{}, local{};
    if (!socket_address(fd, true, peer) || !socket_address(fd, false, local)) return 0;
    unsigned char address[4];
    std::memcpy(address, &peer.sin_addr.s_addr, sizeof address);
    const unsigned peer_port = ntohs(peer.sin_port);
    const unsigned local_port = ntohs(local.sin_port);
    for (int i = 0; i < 4; ++i) out[i] = address[i];
    out[4] = static_cast<int>(peer_port >> 8);
    out[5] = static_cast<int>(peer_port & 0xFF);
    out[6] = static_cast<int>(local_port >> 8);
    out[7] = static_cast<int>(local_port & 0xFF);
    return 1;
}

int comm_local_address(int slot, unsigned char out[4]) {
    if (!ISSOCKET(slot)) return 0;
    sockaddr_in local{};
    if (!socket_address(SGETSOCKETSD(slot), false, local)) return 0;
    std::memcpy(out, &local.sin_addr.s_addr, 4);
    return 1;
}

void comm_set_write_timeout_for_tests(std::uint32_t ms) { g_write_timeout_ms = ms; }
