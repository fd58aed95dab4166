#include "tests/support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test {
namespace {

std::string g_error = "the private namespaces were not set up";

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs before main, while the process still has one thread (unshare of the mount
// namespace refuses a process with several).
std::string enter_private_namespaces() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) return failure("unshare(mount, net, uts)");
    // Bind mounts made here must not reach the machine's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("mount --make-rprivate /");
    if (!loopback_up()) return failure("ip link set lo up");
    return {};
}

[[maybe_unused]] const bool g_entered = [] {
    g_error = enter_private_namespaces();
    return g_error.empty();
}();

}  // namespace

const std::string& private_network_error() { return g_error; }

bool set_host_name(const std::string& name) { return ::sethostname(name.data(), name.size()) == 0; }

}  // namespace test
