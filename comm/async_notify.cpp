// Asynchronous notification: WM_SOCKET_NOTIFY from descriptor watches on the event loop.
//
// A watch is level-triggered: it fires for as long as data waits. Each event is
// therefore posted once and its watch switched off until the call that consumes it
// (a recv for FD_READ, an out-of-band recv for FD_OOB, a blocked send for FD_WRITE), so an
// idle socket with unread data costs one message, not a busy loop.
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "platform/event_watch.h"
#include "socktbl/socktbl.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>

namespace {

struct Registration {
    Hwnd window = 0;
    long mask = 0;
    FdWatch read;    // FD_READ, FD_CLOSE, FD_ACCEPT
    FdWatch write;   // FD_CONNECT, FD_WRITE
    FdWatch urgent;  // FD_OOB
    bool connect_pending = false;  // the read side waits until FD_CONNECT was reported
    bool stream_ended = false;     // end of stream or error reported: the read side stays off
};

std::map<int, Registration> g_registrations;

Registration* registration_of(int fd) {
    auto it = g_registrations.find(fd);
    return it == g_registrations.end() ? nullptr : &it->second;
}

void post_event(int fd, const Registration& r, long event, int error) {
    post_message(r.window, WM_SOCKET_NOTIFY, static_cast<WParam>(fd),
                 comm_notify_lparam(static_cast<unsigned>(event), static_cast<unsigned>(error)));
}

void enable(const FdWatch& w, bool on) { w.set_enabled(on); }

void arm_read_side(Registration& r) {
    enable(r.read, !r.stream_ended);
    enable(r.urgent, true);
}

void on_readable(int fd) {
    Registration* r = registration_of(fd);
    if (!r) return;
    r->read.set_enabled(false);
    if (r->mask & FD_ACCEPT) {
        post_event(fd, *r, FD_ACCEPT, 0);
        return;
    }
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        if (r->mask & FD_READ) post_event(fd, *r, FD_READ, 0);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    const int error = n == 0 ? 0 : errno;
    r->stream_ended = true;
    if (r->mask & FD_CLOSE)
        post_event(fd, *r, FD_CLOSE, error);
    else if (r->mask & FD_READ)
        post_event(fd, *r, FD_READ, error);  // the owner's read then sees the end
}

void on_writable(int fd) {
    Registration* r = registration_of(fd);
    if (!r) return;
    r->write.set_enabled(false);
    if (!r->connect_pending) {
        if (r->mask & FD_WRITE) post_event(fd, *r, FD_WRITE, 0);
        return;
    }
    r->connect_pending = false;
    const int error = comm_internal::socket_error(fd);
    if (r->mask & FD_CONNECT) post_event(fd, *r, FD_CONNECT, error);
    if (error != 0) return;
    arm_read_side(*r);
    if (r->mask & FD_WRITE) post_event(fd, *r, FD_WRITE, 0);
}

void on_urgent(int fd) {
    Registration* r = registration_of(fd);
    if (!r) return;
    r->urgent.set_enabled(false);
    post_event(fd, *r, FD_OOB, 0);
}

FdWatch make_watch(int fd, FdReady what, void (*handler)(int)) {
    return FdWatch(fd, what, [fd, handler] { handler(fd); });
}

}  // namespace

int comm_async_select(int slot, Hwnd window, long mask) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return -1;
    comm_internal::notify_forget(fd);
    if (mask == 0) return 0;

    Registration& r = g_registrations[fd];
    r.window = window;
    r.mask = mask;
    r.connect_pending = (mask & FD_CONNECT) != 0;
    if (mask & (FD_READ | FD_CLOSE | FD_ACCEPT)) r.read = make_watch(fd, FdReady::readable, on_readable);
    if (mask & (FD_CONNECT | FD_WRITE)) r.write = make_watch(fd, FdReady::writable, on_writable);
    if (mask & FD_OOB) r.urgent = make_watch(fd, FdReady::urgent, on_urgent);
    if (r.connect_pending) {
        enable(r.read, false);
        enable(r.urgent, false);
    }
    return 0;
}

unsigned comm_translate_notify(int slot, LParam lparam) {
    if (!ISSOCKET(slot)) return 0;
    const bool has_socket = SGETSOCKETSD(slot) != -1;
    const bool connected = SGETSOCKETSTATUS(slot) == SLOT_CONNECTED;
    switch (comm_notify_event(lparam)) {
    case FD_CLOSE:
        return WM_COMM_CLOSED;
    case FD_READ:
        SSETSOCKETDPFLAG(slot, 1);
        return WM_COMM_READABLE;
    case FD_OOB:
        return WM_COMM_URGENT;
    case FD_CONNECT:
        // A late notification for a slot that is already connected or failed is stale.
        if (!has_socket || connected || SGETSOCKETORIGIN(slot) != SLOT_OUTGOING) return 0;
        if (comm_notify_error(lparam) == 0) {
            comm_connected(slot);
            return 0;
        }
        comm_internal::fail_outgoing(slot);
        return WM_COMM_FAILED;
    case FD_ACCEPT:
        if (has_socket && !connected && SGETSOCKETORIGIN(slot) == SLOT_LISTENING) comm_accept(slot);
        return 0;
    default:
        return 0;
    }
}

namespace comm_internal {

void notify_after_recv(int fd) {
    Registration* r = registration_of(fd);
    if (!r || r->connect_pending || (r->mask & FD_ACCEPT)) return;
    enable(r->read, !r->stream_ended);
}

void notify_after_urgent_recv(int fd) {
    Registration* r = registration_of(fd);
    if (!r || r->connect_pending) return;
    enable(r->urgent, true);
    notify_after_recv(fd);  // a read notification held back by the out-of-band byte
}

void notify_after_blocked_send(int fd) {
    Registration* r = registration_of(fd);
    if (!r || r->connect_pending || !(r->mask & FD_WRITE)) return;
    enable(r->write, true);
}

void notify_post_read(int fd) {
    const Registration* r = registration_of(fd);
    if (r && !r->connect_pending && (r->mask & FD_READ)) post_event(fd, *r, FD_READ, 0);
}

void notify_forget(int fd) { g_registrations.erase(fd); }

void notify_forget_all() { g_registrations.clear(); }

}  // namespace comm_internal
