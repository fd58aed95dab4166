/*
 * Carries one request to the sound server and one reply back over a local socket, and turns both
 * into byte frames. A frame is a run of little-endian 32-bit fields, the last of them the payload
 * length, followed by the payload. call_server finds the socket path through the runtime directory
 * checks, confirms the peer's user id before sending, then polls until a reply or the deadline.
 * Failures come back as empty values, not exceptions or messages.
 */
#include "tunebox/tunebox_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace tunebox {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened to uint32_t before its shift; a plain uint8_t would promote to signed int,
// and a top byte of 0x80 or more would shift into the sign bit.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// SECURITY: the socket's directory must be ours and closed to others, or another local
// user could stand in for the sound server and read the names of our files.
bool private_directory(const std::string& dir) {
    // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR. Mode 0700
    // passes, 0750 fails.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

std::string runtime_directory(bool create) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        // A variable that is set but unusable gives an empty result and does not fall through to
        // /tmp.
        return private_directory(xdg) ? std::string(xdg) : std::string();
    }
    const std::string fallback = "/tmp/runtime-" + std::to_string(getuid());
    // The result is ignored because the directory may already exist; the check below decides
    // either way.
    if (create) mkdir(fallback.c_str(), 0700);
    return private_directory(fallback) ? fallback : std::string();
}

std::string server_socket_path(bool create_directory) {
    const std::string dir = runtime_directory(create_directory);
    if (dir.empty()) return {};
    std::string path = dir + "/tvsuite-tunehost";
    // The >= keeps a byte for the terminating null, which call_server copies along with the path.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
    return path;
}

std::vector<uint8_t> encode(const Request& r) {
    std::vector<uint8_t> out;
    put32(out, uint32_t(r.message));
    put32(out, uint32_t(r.wparam));
    put32(out, uint32_t(r.lparam));
    put32(out, uint32_t(r.payload.size()));
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    return out;
}

std::optional<Request> decode_request(const uint8_t* data, std::size_t size) {
    if (size < 16) return std::nullopt;
    Request r;
    r.message = int32_t(get32(data));
    r.wparam = int32_t(get32(data + 4));
    r.lparam = int32_t(get32(data + 8));
    const uint32_t n = get32(data + 12);
    // The length must match exactly: a 21-byte frame needs n == 5. The size check above keeps size
    // - 16 from wrapping.
    if (n > kMaxPayload || n != size - 16) return std::nullopt;
    r.payload.assign(data + 16, data + 16 + n);
    return r;
}

std::vector<uint8_t> encode(const Reply& r) {
    std::vector<uint8_t> out;
    put32(out, uint32_t(r.result));
    put32(out, uint32_t(r.payload.size()));
    out.insert(out.end(), r.payload.begin(), r.payload.end());
    return out;
}

std::optional<Reply> decode_reply(const uint8_t* data, std::size_t size) {
    if (size < 8) return std::nullopt;
    Reply r;
    r.result = int32_t(get32(data));
    const uint32_t n = get32(data + 4);
    if (n > kMaxPayload || n != size - 8) return std::nullopt;
    r.payload.assign(data + 8, data + 8 + n);
    return r;
}

long peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long>(cred.uid);
}

int request_timeout_ms() {
    if (const char* t = std::getenv("TUNEBOX_TIMEOUT_MS"); t && *t) {
        // atoi gives 0 for text that is not a number, which ends in the default.
        const int v = std::atoi(t);
        if (v > 0) return v;
    }
    return 3000;
}

std::optional<Reply> call_server(const Request& r, int timeout_ms) {
    const std::string path = server_socket_path();
    if (path.empty()) return std::nullopt;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<Reply> reply;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const long deadline = now_ms() + timeout_ms;
    const std::vector<uint8_t> frame = encode(r);
    // The largest valid reply is 8 + 512 = 520 bytes, so it fits; a longer one is cut to 528 and
    // decode_reply refuses it.
    uint8_t buf[kMaxPayload + 16];
    // SECURITY: only a server run by our own user gets our requests.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        peer_uid(fd) == static_cast<long>(getuid()) &&
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        for (;;) {
            // Recomputed on every pass, so interrupted waits do not extend the deadline.
            const long left = deadline - now_ms();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero bytes means the server closed without answering, and reply stays empty.
            if (got > 0) reply = decode_reply(buf, static_cast<std::size_t>(got));
            break;
        }
    }
    close(fd);
    return reply;
}

}  // namespace tunebox
