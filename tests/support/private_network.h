// Tests that need the machine's fixed ports or paths run in namespaces of their own: port 515,
// port 53 and the reserved local ports are then theirs alone, fixed paths (LPRng's
// configuration, /etc/resolv.conf) can be bind-mounted, and the host
// name can be set. Linking private_network.cpp moves the test process into fresh mount,
// network and host-name namespaces (unshare(2), as `unshare -m -n -u` would) before main,
// with the loopback interface up. Needs root, like the peers themselves.
#pragma once

#include <string>

namespace test {

// Empty when the process runs in its private namespaces; else why it does not.
const std::string& private_network_error();

// Sets this namespace's host name (the name the lpr client learns at comm_startup).
bool set_host_name(const std::string& name);

}  // namespace test
