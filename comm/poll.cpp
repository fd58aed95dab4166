// Sync dispatch: the console's timer scans every slot with a zero-time-out poll and posts
// the WM_COMM_* messages; also the readiness queries of single slots.
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "comm/tls_internal.h"
#include "socktbl/socktbl.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <vector>

namespace {

// Finds out which slots are ready without waiting, and turns that into messages for each slot's
// owner window or into direct connect and accept steps. A scan gathers the slots that have a live
// window and a descriptor, polls them in one call, then handles each result according to the
// slot's status and origin. The single-slot queries work outside the scan and answer from the
// descriptor's state at that moment.
bool watched(int slot) { return ISSOCKET(slot) && is_window(SGETSOCKETWINDOW(slot)) && SGETSOCKETSD(slot) != -1; }

short events_of(int slot) {
    const bool connected = SGETSOCKETSTATUS(slot) == SLOT_CONNECTED;
    const bool listening = SGETSOCKETORIGIN(slot) == SLOT_LISTENING;
    return static_cast<short>(POLLPRI | (connected || listening ? POLLIN : POLLOUT));
}

void post_to_owner(int slot, unsigned message) {
    post_message(SGETSOCKETWINDOW(slot), message, static_cast<WParam>(slot), 0);
}

void handle_ready(int slot, short revents) {
    const int fd = SGETSOCKETSD(slot);
    // Status is tested before origin because an accepted slot also has the origin SLOT_LISTENING;
    // tested the other way round, its data would be taken for a new call.
    if (SGETSOCKETSTATUS(slot) == SLOT_CONNECTED) {
        // When urgent and ordinary data are both there, only the urgent message is posted; unread
        // ordinary data shows up again in the next scan.
        if (revents & POLLPRI) {
            post_to_owner(slot, WM_COMM_URGENT);
        } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
            SSETSOCKETDPFLAG(slot, 1);
            post_to_owner(slot, WM_COMM_READABLE);
        }
        return;
    }
    if (SGETSOCKETORIGIN(slot) == SLOT_OUTGOING) {
        if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
        // A finished connect is writable; a refused one also reports an error.
        if ((revents & (POLLERR | POLLHUP)) || comm_internal::socket_error(fd) != 0) {
            comm_internal::fail_outgoing(slot);
            post_to_owner(slot, WM_COMM_FAILED);
        } else {
            comm_connected(slot);
        }
        return;
    }
    if (revents & POLLIN) comm_accept(slot);
}

}  // namespace

void comm_poll() {
    static bool running = false;  // a nested loop inside a handler must not scan again
    if (running) return;
    running = true;
    std::vector<pollfd> fds;
    std::vector<int> slots;
    for (int slot = 0; slot < NPORTS; ++slot) {
        if (!watched(slot)) continue;
        // Both vectors grow together, so index i names the same slot in each.
        fds.push_back({SGETSOCKETSD(slot), events_of(slot), 0});
        slots.push_back(slot);
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const int slot = slots[i];
            // Handling an earlier entry may have closed or refilled this slot. If slot 3 was
            // polled with descriptor 12 and now holds 15, the result is dropped.
            if (fds[i].revents != 0 && watched(slot) && SGETSOCKETSD(slot) == fds[i].fd)
                handle_ready(slot, fds[i].revents);
        }
    }
    running = false;
}

int comm_writable(int slot) {
    if (!ISSOCKET(slot)) return 0;
    return (comm_internal::poll_now(SGETSOCKETSD(slot), POLLOUT) & POLLOUT) ? 1 : 0;
}

int comm_bytes_ready(int slot) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return -1;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::pending(slot);
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

namespace comm_internal {

short poll_now(int fd, short events) {
    // The result can hold POLLERR, POLLHUP or POLLNVAL even when not asked for, so callers mask
    // the bits they want.
    if (fd < 0) return 0;
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call would report 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace comm_internal
