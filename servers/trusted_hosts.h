// The RCP server's trusted hosts: the file "rhosts" of the data directory, in the manner
// of ~/.rhosts. Lines are "host [user]"; '#' starts a comment. A host alone trusts every
// user of that host; with a user, only that client-side account. Hosts are dotted IPv4
// addresses or names (a name is trusted for the addresses it resolves to). No wildcards,
// no '+'.
//
// The file counts only when it is a regular file owned by the user running the program
// that nobody else may write; otherwise (and when it is missing) no host is trusted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

std::string trusted_hosts_path();

// True when the hosts file lists the client's address (or a name that resolves to it)
// together with user, or alone. Names count by what the last look-up answered (a name not
// looked up yet resolves to nothing); nothing here waits for a resolver.
bool host_trusted(const std::array<std::uint8_t, 4>& client, const std::string& user);

// The names of lines for user whose addresses are not known or older than a minute.
std::vector<std::string> trusted_names_to_look_up(const std::string& user);
// Looks the names up on a worker thread; done runs on the main thread once the answers
// are in (a slow resolver holds only the request that waits for it).
void look_up_trusted_names(const std::vector<std::string>& names, std::function<void()> done);
