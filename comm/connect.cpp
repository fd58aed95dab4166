// Opening, accepting, completing and closing connections.
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"
#include "platform/event_watch.h"
#include "socktbl/socktbl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr int kListenBacklog = 2;
constexpr std::uint32_t kConnectAlarmMs = 30000;
constexpr int kSlotMode = 1;

int lowest_free_slot() {
    for (int slot = 0; slot < NPORTS; ++slot)
        if (!ISSOCKET(slot)) return slot;
    return -1;
}

int new_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool set_int_option(int fd, int option, int value) {
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

sockaddr_in inet_address(std::uint32_t address_net, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_net;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

bool bind_any_address(int fd, int port) {
    const sockaddr_in a = inet_address(htonl(INADDR_ANY), port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

void copy_host_name(HostEntry* entry, const char* name) {
    const std::size_t n = std::min<std::size_t>(std::strlen(name), HOST_NAME_SIZE - 1);
    std::memcpy(entry->name, name, n);
    entry->name[n] = '\0';
}

// A cache entry still named by its dotted address takes the official name when the
// reverse look-up answers, so host lists show names. The look-up runs on a worker thread
// (a slow resolver must not freeze the program), one at a time per address; its answer
// renames the entry when it comes. The cache is freed at shutdown: a later answer is dropped.
std::set<std::uint32_t> g_lookups_running;
unsigned g_cache_generation = 0;

std::string reverse_lookup(std::uint32_t address_net) {
    const sockaddr_in a = inet_address(address_net, 0);
    char name[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return {};
    return name;
}

void take_reverse_answer(const std::string& dotted, std::uint32_t address_net, unsigned generation,
                         const std::string& name) {
    if (generation != g_cache_generation) return;
    g_lookups_running.erase(address_net);
    if (name.empty()) return;
    HostEntry* entry = SHOSTADD(dotted.c_str());  // the entry of that address
    unsigned char parts[4];
    if (entry && PARSE_IPADDR(entry->name, parts) == 4) copy_host_name(entry, name.c_str());
}

void name_by_address(const HostEntry* entry, std::uint32_t address_net) {
    unsigned char parts[4];
    if (PARSE_IPADDR(entry->name, parts) != 4 || !g_lookups_running.insert(address_net).second) return;
    const std::string dotted = entry->name;
    const unsigned generation = g_cache_generation;
    run_in_background([dotted, address_net, generation] {
        const std::string name = reverse_lookup(address_net);
        return std::function<void()>(
            [dotted, address_net, generation, name] { take_reverse_answer(dotted, address_net, generation, name); });
    });
}

// Blocking name lookup; the first IPv4 address goes into the entry.
bool resolve_name(HostEntry* entry) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(entry->name, nullptr, &hints, &found) != 0 || !found) return false;
    entry->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    entry->state = HOST_RESOLVED;
    ::freeaddrinfo(found);
    return true;
}

// The remote address through the host cache (each name is resolved once), or nothing
// after the failure was logged.
std::optional<std::uint32_t> host_address(const std::string& host, HostEntry*& entry) {
    unsigned char parts[4];
    const bool dotted = PARSE_IPADDR(host.c_str(), parts) == 4;
    entry = SHOSTADD(host.c_str());
    if (!entry) {
        console_log("comm_open: ShostAdd() failure!");
        return std::nullopt;
    }
    if (dotted) {
        std::uint32_t address;
        std::memcpy(&address, parts, sizeof address);
        name_by_address(entry, address);
        return address;
    }
    if (entry->state != HOST_RESOLVED && !resolve_name(entry)) {
        console_logf("comm_open: unable to obtain IP address for '%s'", host.c_str());
        return std::nullopt;
    }
    return entry->address;
}

// Binds the local port asked for. Without the privilege for a port below 1024 the
// connection goes out from any port (bound_port 0). False after a logged failure.
bool bind_local_port(int fd, int local_port, int& bound_port) {
    if (!set_int_option(fd, SO_REUSEADDR, 1)) {
        console_logf("comm_open: setsockopt(REUSEADDR) error %d", errno);
        return false;
    }
    if (bind_any_address(fd, local_port)) return true;
    if (errno == EACCES || errno == EPERM) {
        console_logf("comm_open: cannot bind local port %d (errno=%d); using any port", local_port, errno);
        bound_port = 0;
        return true;
    }
    console_logf("comm_open: bind() error %d", errno);
    return false;
}

bool connect_started(int fd, std::uint32_t address_net, int port) {
    const sockaddr_in to = inet_address(address_net, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    return errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK;
}

std::set<int>& server_ports() {
    static std::set<int> ports = {21, 25, 514};
    return ports;
}

bool reuse_address_port(int port) { return server_ports().count(port) != 0; }

// The listening socket, or -1 after a logged failure.
int open_listener(int port) {
    const int fd = new_stream_socket();
    if (fd < 0) {
        console_logf("comm_listen: unable to create socket (errno=%d)", errno);
        return -1;
    }
    // Buffer sizes are left to the kernel, which grows them with the connection's needs.
    const char* failed = nullptr;
    if (!set_non_blocking(fd))
        failed = "comm_listen: ioctlsocket() error %d";
    else if (reuse_address_port(port) && !set_int_option(fd, SO_REUSEADDR, 1))
        failed = "comm_listen: setsockopt(REUSEADDR) error %d";
    else if (!bind_any_address(fd, port))
        failed = "comm_listen: bind() error %d";
    else if (::listen(fd, kListenBacklog) != 0)
        failed = "comm_listen: listen() error %d";
    if (!failed) return fd;
    console_logf(failed, errno);
    comm_internal::close_socket(fd);
    return -1;
}

void post_connected(int slot) {
    const Hwnd window = SGETSOCKETWINDOW(slot);
    if (!is_window(window)) return;
    SSETSOCKETSTATUS(slot, SLOT_CONNECTED);
    post_message(window, WM_COMM_CONNECTED, static_cast<WParam>(slot), 0);
}

}  // namespace

int comm_open(Hwnd window, const std::string& host, int port, int local_port) {
    const int slot = lowest_free_slot();
    if (slot < 0) {
        console_log("comm_open: no sockets available!");
        return -1;
    }
    if (!is_window(window)) {
        console_log("comm_open: invalid window!");
        return -1;
    }
    const int fd = new_stream_socket();
    if (fd < 0) {
        console_logf("comm_open: unable to create socket (%d)", errno);
        return -1;
    }
    HostEntry* entry = nullptr;
    const std::optional<std::uint32_t> address = host_address(host, entry);
    if (!address) {
        comm_internal::close_socket(fd);
        return -1;
    }
    int bound_port = local_port;
    if (local_port != 0 && !bind_local_port(fd, local_port, bound_port)) {
        comm_internal::close_socket(fd);
        return -1;
    }
    if (!set_non_blocking(fd)) {
        console_log("comm_open: ioctlsocket() error");
        comm_internal::close_socket(fd);
        return -1;
    }
    if (!SCREATESOCKET(slot, window, entry, 0, SLOT_OUTGOING, bound_port, fd, kSlotMode)) {
        console_log("comm_open: ScreateSocket() failure");
        comm_internal::close_socket(fd);
        return -1;
    }
    if (!connect_started(fd, *address, port)) {
        console_logf("comm_open: connect() error %d", errno);
        comm_internal::close_socket(fd);
        SDESTROYSOCKET(slot);
        return -1;
    }
    SSETSOCKETALRM(slot, get_tick_count() + kConnectAlarmMs);
    if (comm_async_mode()) comm_async_select(slot, window, FD_OOB | FD_CONNECT | FD_CLOSE);
    return slot;
}

int comm_listen(int port, Hwnd window) {
    const int slot = lowest_free_slot();
    if (slot < 0) {
        console_log("comm_listen: no sockets available!");
        return -1;
    }
    if (!is_window(window)) {
        console_log("comm_listen: Invalid window");
        return -1;
    }
    const int fd = open_listener(port);
    if (fd < 0) return -1;
    if (!SCREATESOCKET(slot, window, nullptr, 0, SLOT_LISTENING, port, fd, kSlotMode)) {
        console_log("comm_listen: ScreateSocket() failure!");
        comm_internal::close_socket(fd);
        return -1;
    }
    if (comm_async_mode()) comm_async_select(slot, window, FD_ACCEPT);
    return slot;
}

namespace {

std::map<int, std::array<std::uint8_t, 4>>& accept_filters() {
    static std::map<int, std::array<std::uint8_t, 4>> filters;
    return filters;
}

// SECURITY: a listener with a filter takes calls only from the peer it waits for.
bool caller_allowed(int slot, const sockaddr_in& caller) {
    const auto it = accept_filters().find(slot);
    if (it == accept_filters().end()) return true;
    std::array<std::uint8_t, 4> from{};
    std::memcpy(from.data(), &caller.sin_addr.s_addr, from.size());
    if (from == it->second) return true;
    console_logf("comm_accept: refused a call from %u.%u.%u.%u", from[0], from[1], from[2], from[3]);
    return false;
}

// A failed accept: the cause is logged once (a listener out of descriptors would otherwise
// log on every poll), and an asynchronous listener is registered again, at once after a
// call that went away before it was taken, after a pause that grows to a second while the
// system lacks resources; without that it would never hear another call.
struct AcceptTrouble {
    int logged_error = 0;
    unsigned pause_ms = 0;
    std::uint32_t rearm_call = 0;
};

constexpr unsigned kFirstAcceptPauseMs = 10;
constexpr unsigned kLongestAcceptPauseMs = 1000;

std::map<int, AcceptTrouble>& accept_troubles() {
    static std::map<int, AcceptTrouble> troubles;
    return troubles;
}

void forget_accept_trouble(int slot) {
    const auto it = accept_troubles().find(slot);
    if (it == accept_troubles().end()) return;
    cancel_call(it->second.rearm_call);
    accept_troubles().erase(it);
}

bool caller_went_away(int error) {
    return error == ECONNABORTED || error == EPROTO || error == EPERM || error == EINTR || error == EAGAIN ||
           error == EWOULDBLOCK;
}

void listen_again(int slot, int listener) {
    if (SGETSOCKETSD(slot) == listener && SGETSOCKETSTATUS(slot) != SLOT_CONNECTED)
        comm_async_select(slot, SGETSOCKETWINDOW(slot), FD_ACCEPT);
}

void accept_failed(int slot, int listener, int error) {
    AcceptTrouble& t = accept_troubles()[slot];
    if (t.logged_error != error) {
        console_logf("comm_accept: accept() error %d", error);
        t.logged_error = error;
    }
    if (!comm_async_mode()) return;  // the next poll tries again
    if (caller_went_away(error)) {
        listen_again(slot, listener);
        return;
    }
    t.pause_ms = t.pause_ms == 0 ? kFirstAcceptPauseMs : std::min(t.pause_ms * 2, kLongestAcceptPauseMs);
    cancel_call(t.rearm_call);
    t.rearm_call = call_later(t.pause_ms, [slot, listener] {
        accept_troubles()[slot].rearm_call = 0;
        listen_again(slot, listener);
    });
}

}  // namespace

void comm_accept_only_from(int slot, const std::array<std::uint8_t, 4>& address) {
    if (ISSOCKET(slot)) accept_filters()[slot] = address;
}

int comm_accept(int slot) {
    if (comm_internal::keeps_listening(slot)) return comm_internal::accept_into_new_slot(slot);
    const int listener = SGETSOCKETSD(slot);
    comm_internal::notify_forget(listener);
    // Accepted sockets inherit the buffer sizes; non-blocking mode has to be asked for.
    sockaddr_in caller{};
    socklen_t caller_size = sizeof caller;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&caller), &caller_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        accept_failed(slot, listener, errno);
        return -1;
    }
    forget_accept_trouble(slot);
    if (!caller_allowed(slot, caller)) {
        ::close(fd);
        if (comm_async_mode()) comm_async_select(slot, SGETSOCKETWINDOW(slot), FD_ACCEPT);
        return -1;
    }
    accept_filters().erase(slot);
    SSETSOCKETSD(slot, fd);
    comm_internal::close_socket(listener);
    post_connected(slot);
    if (comm_async_mode()) comm_async_select(slot, SGETSOCKETWINDOW(slot), FD_READ | FD_CLOSE);
    return 0;
}

int comm_connected(int slot) {
    if (!ISSOCKET(slot)) return 0;
    if (comm_async_mode()) comm_async_select(slot, 0, 0);
    if (!comm_local_ip_known()) {
        unsigned char local[4];
        if (comm_local_address(slot, local)) comm_internal::note_local_address({local[0], local[1], local[2], local[3]});
    }
    post_connected(slot);
    return 0;
}

int comm_close(int slot) {
    if (!ISSOCKET(slot)) return 0;
    accept_filters().erase(slot);
    comm_internal::forget_listening(slot);
    forget_accept_trouble(slot);
    comm_tls_internal::close(slot);
    const int fd = SGETSOCKETSD(slot);
    if (fd != -1) {
        SSETSOCKETSD(slot, -1);
        comm_internal::close_socket(fd);
    }
    SDESTROYSOCKET(slot);
    return 1;
}

namespace comm_internal {

void forget_host_lookups() {
    ++g_cache_generation;
    g_lookups_running.clear();
}

void close_socket(int fd) {
    if (fd < 0) return;
    notify_forget(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void fail_outgoing(int slot) {
    close_socket(SGETSOCKETSD(slot));
    SSETSOCKETSD(slot, -1);
}

}  // namespace comm_internal

void comm_add_server_port(int port) {
    if (port > 0) server_ports().insert(port);
}

void comm_widen_buffers(int slot) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return;
    const int size = 1024 * 1024;  // the system caps it at its own maximum
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The receive window was fixed small when the connection was made; let it grow.
    ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &size, sizeof size);
}

void comm_set_no_delay(int slot) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
