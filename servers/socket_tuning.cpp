#include "servers/socket_tuning.h"

#include "socktbl/socktbl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
constexpr int kBulkBuffer = 1024 * 1024;  // the system caps it at its own maximum
}

void widen_socket_buffers(int slot) {
    const int fd = SGETSOCKETSD(slot);
    if (fd < 0) return;
    const int size = kBulkBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The receive window was fixed small when the connection was made; let it grow.
    ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &size, sizeof size);
}
