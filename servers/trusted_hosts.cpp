/*
 * Decides whether a client address and claimed user name are vouched for by the rhosts file. The
 * file is read afresh for each question, while resolved names live in a process-wide cache.
 * Because host_trusted consults only that cache, a caller first asks trusted_names_to_look_up,
 * passes the result to look_up_trusted_names, and calls host_trusted from done. The resolver runs
 * on a worker, but the cache is changed only in the completion step.
 */
#include "servers/trusted_hosts.h"

#include "servers/server_paths.h"
#include "log/console_log.h"
#include "platform/event_watch.h"
#include "platform/window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace {

constexpr std::size_t kFileMax = 64 * 1024;

// The file's text when it may be trusted, else "".
std::string read_guarded_file(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which then
    // reads as an empty file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    // The checks use the open descriptor rather than the path, so the file examined is the very
    // one read below, even if the path is replaced meanwhile.
    struct stat st {};
    // SECURITY: a hosts file another user could have written (or that is not a plain file
    // of ours) grants nothing.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        console_logf("RCP: ignoring '%s' (not a private file of this user)", path.c_str());
    } else {
        char buf[4096];
        ssize_t n;
        // The limit is tested before each read, so the text can pass kFileMax by less than one
        // buffer.
        while (text.size() < kFileMax && (n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool has_wildcard(const std::string& word) { return word.find_first_of("*?+[@") != std::string::npos; }

using Address = std::array<std::uint8_t, 4>;

constexpr std::uint32_t kAnswerLifetimeMs = 60000;

struct Answer {
    std::vector<Address> addresses;
    std::uint32_t tick = 0;
};

std::map<std::string, Answer>& answers() {
    static std::map<std::string, Answer> cache;
    return cache;
}

bool fresh(const std::string& name) {
    const auto it = answers().find(name);
    // An answer 59999 ms old is fresh, one of 60000 ms is not.
    return it != answers().end() && get_tick_count() - it->second.tick < kAnswerLifetimeMs;
}

// Blocking: runs on a worker thread only.
std::vector<Address> resolve(const std::string& host) {
    addrinfo hints{};
    // Only IPv4 is asked for, which is what makes the sockaddr_in cast and the 4-byte copy below
    // valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<Address> out;
    // A failed look-up gives an empty list; it is cached like any other answer, so the name
    // matches no client and is not asked for again for a minute.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Address address{};
        std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

bool is_literal(const std::string& host, Address& address) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) != 1) return false;
    std::memcpy(address.data(), &literal, 4);
    return true;
}

bool name_resolves_to(const std::string& host, const Address& client) {
    Address literal{};
    if (is_literal(host, literal)) return literal == client;
    const auto it = answers().find(host);
    // The age of the answer plays no part here; fresh() only decides which names are looked up
    // again.
    if (it == answers().end()) return false;
    const std::vector<Address>& known = it->second.addresses;
    return std::find(known.begin(), known.end(), client) != known.end();
}

std::vector<std::string> words_of(std::string line) {
    // The comment goes before the split, so "alpha bob # note" gives the two words "alpha" and
    // "bob".
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::string trusted_hosts_path() { return data_file_path("rhosts"); }

namespace {

// The host words of the lines that may speak for user.
std::vector<std::string> hosts_for(const std::string& user) {
    std::vector<std::string> hosts;
    std::istringstream lines(read_guarded_file(trusted_hosts_path()));
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = words_of(line);
        // A line that breaks the format is skipped whole instead of being read in part, so "alpha
        // +" does not shrink to "alpha", which would trust every user there.
        if (w.empty() || w.size() > 2 || has_wildcard(w[0]) || (w.size() == 2 && has_wildcard(w[1]))) continue;
        // SECURITY: the client's user name is only a claim; it counts because this file,
        // written by the owner of the program, vouches for that user at that host.
        if (w.size() == 2 && w[1] != user) continue;
        hosts.push_back(w[0]);
    }
    return hosts;
}

}  // namespace

bool host_trusted(const std::array<std::uint8_t, 4>& client, const std::string& user) {
    const std::vector<std::string> hosts = hosts_for(user);
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return name_resolves_to(h, client); });
}

std::vector<std::string> trusted_names_to_look_up(const std::string& user) {
    std::vector<std::string> names;
    for (const std::string& h : hosts_for(user)) {
        Address literal{};
        // Literal addresses need no resolver, and a host listed on several lines is asked for
        // once.
        if (!is_literal(h, literal) && !fresh(h) && std::find(names.begin(), names.end(), h) == names.end())
            names.push_back(h);
    }
    return names;
}

void look_up_trusted_names(const std::vector<std::string>& names, std::function<void()> done) {
    run_in_background([names, done = std::move(done)] {
        std::vector<std::vector<Address>> found;
        for (const std::string& n : names) found.push_back(resolve(n));
        // The worker touches only its own copies; the function it returns stores the answers on
        // the main thread, so the cache needs no lock. found[i] belongs to names[i] because both
        // are filled in the same order.
        return std::function<void()>([names, found, done] {
            for (std::size_t i = 0; i < names.size(); ++i) answers()[names[i]] = Answer{found[i], get_tick_count()};
            done();
        });
    });
}
