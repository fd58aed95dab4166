#include "servers/trusted_hosts.h"

#include "servers/server_paths.h"
#include "log/console_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

constexpr std::size_t kFileMax = 64 * 1024;

// The file's text when it may be trusted, else "".
std::string read_guarded_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    // SECURITY: a hosts file another user could have written (or that is not a plain file
    // of ours) grants nothing.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        console_logf("RCP: ignoring '%s' (not a private file of this user)", path.c_str());
    } else {
        char buf[4096];
        ssize_t n;
        while (text.size() < kFileMax && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool has_wildcard(const std::string& word) { return word.find_first_of("*?+[@") != std::string::npos; }

bool name_resolves_to(const std::string& host, const std::array<std::uint8_t, 4>& client) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return std::memcmp(&literal, client.data(), 4) == 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool match = false;
    for (const addrinfo* a = found; a && !match; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        match = std::memcmp(&in->sin_addr, client.data(), 4) == 0;
    }
    ::freeaddrinfo(found);
    return match;
}

std::vector<std::string> words_of(std::string line) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::string trusted_hosts_path() { return data_file_path("rhosts"); }

bool host_trusted(const std::array<std::uint8_t, 4>& client, const std::string& user) {
    std::istringstream lines(read_guarded_file(trusted_hosts_path()));
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || w.size() > 2 || has_wildcard(w[0]) || (w.size() == 2 && has_wildcard(w[1]))) continue;
        // SECURITY: the client's user name is only a claim; it counts because this file,
        // written by the owner of the program, vouches for that user at that host.
        if (w.size() == 2 && w[1] != user) continue;
        if (name_resolves_to(w[0], client)) return true;
    }
    return false;
}
