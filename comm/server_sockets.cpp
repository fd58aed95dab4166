// Server-side sockets: listeners that stay open and give every call a slot of its own,
// listeners bound to one local address, and data moves that never wait (a server steps
// its transfers on socket events instead of looping inside a handler).
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <csignal>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr int kSlotMode = 1;
constexpr long kListenerEvents = FD_ACCEPT;

std::set<int>& keep_listening_slots() {
    static std::set<int> slots;
    return slots;
}

int free_slot() {
    for (int slot = 0; slot < NPORTS; ++slot)
        if (!ISSOCKET(slot)) return slot;
    return -1;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool connected_slot(int slot) { return ISSOCKET(slot) && SGETSOCKETSTATUS(slot) == SLOT_CONNECTED; }

// A lasting accept failure (no descriptors left) is logged once, not on every poll.
void log_accept_failure(int error) {
    static int last_error = 0;
    if (error == last_error) return;
    last_error = error;
    console_logf("comm_accept: accept() error %d", error);
}

// The result of a send or sendfile: n, 0 when the socket is full (the owner hears FD_WRITE
// when it drains), -1 when the connection is gone.
int send_result(int fd, ssize_t n, const char* error_line) {
    if (n >= 0) return static_cast<int>(n);
    if (would_block(errno)) {
        comm_internal::notify_after_blocked_send(fd);
        return 0;
    }
    if (errno != EPIPE && errno != ECONNRESET) console_logf(error_line, errno);
    return -1;
}

// sendfile has no MSG_NOSIGNAL: a peer that has gone would end the program with SIGPIPE.
// The signal is held back for this call and a pending one taken, so the call just fails.
ssize_t sendfile_without_sigpipe(int socket, int file, off_t& at, std::size_t count) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t n = ::sendfile(socket, file, &at, count);
    const int error = errno;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

}  // namespace

void comm_keep_listening(int slot) {
    if (!ISSOCKET(slot) || SGETSOCKETORIGIN(slot) != SLOT_LISTENING) return;
    keep_listening_slots().insert(slot);
    // Several clients may call at the same moment.
    ::listen(SGETSOCKETSD(slot), SOMAXCONN);
    comm_async_select(slot, SGETSOCKETWINDOW(slot), kListenerEvents);
}

int comm_listen_on(const std::array<std::uint8_t, 4>& address, int port, Hwnd window) {
    const int slot = free_slot();
    if (slot < 0) {
        console_log("comm_listen: no sockets available!");
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        console_logf("comm_listen: unable to create socket (errno=%d)", errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, address.data(), 4);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A port whose last connection is in TIME_WAIT may listen again at once (another
    // listener on it still makes the bind fail).
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A port in use is no failure worth a line: the caller tries the next one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        if (errno != EADDRINUSE) console_logf("comm_listen: bind() error %d", errno);
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (!SCREATESOCKET(slot, window, nullptr, 0, SLOT_LISTENING, ntohs(a.sin_port), fd, kSlotMode)) {
        console_log("comm_listen: ScreateSocket() failure!");
        ::close(fd);
        return -1;
    }
    comm_async_select(slot, window, kListenerEvents);
    return slot;
}

int comm_open_address(Hwnd window, const std::array<std::uint8_t, 4>& address, int port, int local_port) {
    const int slot = free_slot();
    if (slot < 0) {
        console_log("comm_open: no sockets available!");
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        console_logf("comm_open: unable to create socket (%d)", errno);
        return -1;
    }
    int bound_port = local_port;
    if (local_port != 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(local_port));
        // Without the privilege for a low port the connection goes out from any port.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) bound_port = 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr.s_addr, address.data(), 4);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        console_logf("comm_open: connect() error %d", errno);
        ::close(fd);
        return -1;
    }
    if (!SCREATESOCKET(slot, window, nullptr, 0, SLOT_OUTGOING, bound_port, fd, kSlotMode)) {
        console_log("comm_open: ScreateSocket() failure");
        ::close(fd);
        return -1;
    }
    comm_async_select(slot, window, FD_CONNECT | FD_CLOSE);
    return slot;
}

int comm_local_port(int slot) {
    if (!ISSOCKET(slot)) return 0;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(SGETSOCKETSD(slot), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

int comm_read_some(int slot, char* buffer, int length) {
    if (!connected_slot(slot) || length <= 0) return 0;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::read_some(slot, buffer, length);
    const int fd = SGETSOCKETSD(slot);
    comm_internal::notify_after_recv(fd);
    const ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (would_block(errno)) return 0;
    return -2;
}

int comm_write_some(int slot, const char* buffer, int length) {
    if (!connected_slot(slot)) return -1;
    if (length <= 0) return 0;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::write_some(slot, buffer, length);
    const int fd = SGETSOCKETSD(slot);
    return send_result(fd, ::send(fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT),
                       "comm_write_some: send error %d");
}

int comm_send_file(int slot, int file, std::uint64_t& offset, std::size_t count) {
    if (!connected_slot(slot)) return -1;
    if (count == 0) return 0;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::send_file(slot, file, offset, count);
    const int fd = SGETSOCKETSD(slot);
    off_t at = static_cast<off_t>(offset);
    const int sent = send_result(fd, sendfile_without_sigpipe(fd, file, at, count), "comm_send_file: sendfile error %d");
    if (sent > 0) offset = static_cast<std::uint64_t>(at);
    return sent;
}

namespace {

// Moves count bytes from the pipe to the file; false when the file takes no more.
bool pipe_to_file(int pipe, int file, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::splice(pipe, nullptr, file, nullptr, count, SPLICE_F_MOVE);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void drain_pipe(int pipe) {
    char drop[4096];
    const int flags = ::fcntl(pipe, F_GETFL);
    ::fcntl(pipe, F_SETFL, flags | O_NONBLOCK);
    while (::read(pipe, drop, sizeof drop) > 0) {
    }
    ::fcntl(pipe, F_SETFL, flags);
}

}  // namespace

bool comm_open_splice_pipe(int (&pipe)[2]) {
    if (pipe[0] >= 0) return true;
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        pipe[0] = pipe[1] = -1;
        return false;
    }
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);  // the system may keep it smaller
    return true;
}

void comm_close_splice_pipe(int (&pipe)[2]) {
    for (int& end : pipe) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

int comm_receive_to_file(int slot, int file, std::size_t count, const int (&pipe)[2]) {
    if (!connected_slot(slot) || count == 0) return 0;
    if (comm_tls_internal::on(slot)) return comm_tls_internal::receive_to_file(slot, file, count);
    const int fd = SGETSOCKETSD(slot);
    comm_internal::notify_after_recv(fd);
    const ssize_t n = ::splice(fd, nullptr, pipe[1], nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return -1;
    if (n < 0) return would_block(errno) ? 0 : -2;
    if (!pipe_to_file(pipe[0], file, static_cast<std::size_t>(n))) {
        drain_pipe(pipe[0]);
        return kReceiveFailedWrite;
    }
    return static_cast<int>(n);
}

namespace comm_internal {

bool keeps_listening(int slot) { return keep_listening_slots().count(slot) != 0; }

void forget_listening(int slot) { keep_listening_slots().erase(slot); }

int accept_into_new_slot(int slot) {
    const int listener = SGETSOCKETSD(slot);
    const Hwnd window = SGETSOCKETWINDOW(slot);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Nothing waits (the poll and a notification both saw the same call), or a
        // lasting failure: the owner re-arms the listener on its own timer then.
        if (!would_block(errno) && errno != ECONNABORTED) {
            log_accept_failure(errno);
            return -1;
        }
        comm_async_select(slot, window, kListenerEvents);
        return -1;
    }
    comm_async_select(slot, window, kListenerEvents);
    const int accepted = free_slot();
    if (accepted < 0 || !SCREATESOCKET(accepted, window, nullptr, 0, SLOT_LISTENING, SGETSOCKETPORTNUM(slot), fd,
                                       kSlotMode)) {
        console_log("comm_accept: no sockets available!");
        ::close(fd);
        return -1;
    }
    SSETSOCKETSTATUS(accepted, SLOT_CONNECTED);
    if (comm_async_mode()) comm_async_select(accepted, window, FD_READ | FD_CLOSE);
    post_message(window, WM_COMM_CONNECTED, static_cast<WParam>(accepted), 0);
    return 0;
}

}  // namespace comm_internal
