// RCP/RSH server: the copies. As sink ("rcp -t") the server takes "C" headers and file
// data from the client; as source ("rcp -f") it sends its files with their headers.
//
// A copy never loops inside the handler: each socket event takes one bounded step (until
// the socket would block, or a share of bytes is moved), and a step that stopped at its
// share posts the next one behind whatever else waits in the queue. Files are sent with
// sendfile; received bytes are written to the file in large blocks.
#include "servers/rcp_server_internal.h"

#include "comm/comm.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "log/console_log.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace rcpd {

namespace {

constexpr std::size_t kBlock = 1u << 20;       // one receive, and one write to the file
constexpr std::size_t kStepShare = 8u << 20;  // bytes one step moves at most
constexpr mode_t kReceivedFileMode = 0644;
constexpr int kCannotOpen = -1;
constexpr int kMayNotReplace = -2;

// SECURITY: received files are new plain files or, with the 'o' right, replaced plain
// files; a symbolic link is not written through, a FIFO cannot stall the server and
// nothing becomes executable.
int open_target(const std::string& path, PermissionSet permissions) {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !(permissions & PERM_OVERWRITE)) return kMayNotReplace;
    if (exists && !S_ISREG(st.st_mode)) return kCannotOpen;
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exists ? O_TRUNC : O_CREAT | O_EXCL);
    const int fd = ::open(path.c_str(), flags, kReceivedFileMode);
    if (fd < 0) return kCannotOpen;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kCannotOpen;
    }
    if (exists && (st.st_mode & 0111)) ::fchmod(fd, st.st_mode & 0666);
    return fd;
}

void write_error() {
    Session& s = session();
    console_log("RCP: write error!");
    if (s.file >= 0) ::close(s.file);
    s.file = -1;
    s.write_failed = true;
}

// Writes what is held; a failure is remembered and later data is only consumed.
void flush_to_file(std::string& held) {
    Session& s = session();
    if (!s.write_failed && !held.empty() && !write_all(s.file, held.data(), held.size())) write_error();
    held.clear();
}

// Bytes an unprivileged writer may still put on the file system that holds path's directory
// (the directory's own when the file does not exist yet); the maximum when unknown.
std::uint64_t free_space_for(const std::string& path) {
    struct statvfs fs {};
    if (::statvfs(directory_part(path).c_str(), &fs) != 0) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    struct stat st {};
    // A file that is replaced gives its blocks back.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) room += static_cast<std::uint64_t>(st.st_blocks) * 512;
    return room;
}

std::string with_user(const char* word) {
    const Session& s = session();
    return s.second_user.empty() ? std::string() : word + s.second_user;
}

}  // namespace

// A header's file name stays in the target directory.
bool acceptable_file_name(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return false;
    return name.find_first_not_of('.') != std::string::npos;
}

// "C<mode> <size> <name>": the size and the name, or nothing.
std::optional<std::uint64_t> parse_header(const std::string& line, std::string& name) {
    if (line.size() < 6 || line[0] != 'C' || line[5] != ' ') return std::nullopt;
    std::size_t pos = line.find_first_not_of(' ', 5);
    if (pos == std::string::npos) return std::nullopt;
    std::uint64_t size = 0;
    const std::size_t digits_start = pos;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
        const unsigned digit = static_cast<unsigned>(line[pos] - '0');
        if (size > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        size = size * 10 + digit;
    }
    if (pos == digits_start || pos >= line.size() || line[pos] != ' ') return std::nullopt;
    name = line.substr(pos + 1);
    return size;
}

void sink_header() {
    Session& s = session();
    const std::string line = s.reader.text();
    if (debug_on()) console_log(line);
    std::string name;
    const std::optional<std::uint64_t> size = parse_header(line, name);
    if (!size || !acceptable_file_name(name)) {
        fail(kBadName);
        return;
    }
    s.file_path = s.target_is_directory ? s.target + name : s.target;
    if (debug_on()) console_log(s.file_path);
    // A size the disk cannot hold is refused before anything is written.
    if (*size > free_space_for(s.file_path)) {
        console_logf("RCP: no room for '%s' (%llu bytes)", s.file_path.c_str(), static_cast<unsigned long long>(*size));
        fail(kNoSpace);
        return;
    }
    const int fd = open_target(s.file_path, s.permissions);
    if (fd < 0) {
        if (fd == kCannotOpen) console_log("RCP: unable to open local file");
        fail(kCannotWrite);
        return;
    }
    s.file = fd;
    s.remaining = *size;
    s.write_failed = false;
    if (!send_ack()) return;
    console_log(
        format_text("RCP: copying '%s' (%llu bytes)", s.file_path.c_str(), static_cast<unsigned long long>(*size)) +
        with_user(" from "));
    s.state = State::SinkData;
    post_message(s.window, WM_COMM_READABLE, static_cast<WParam>(s.slot), 0);
}

void sink_data() {
    Session& s = session();
    static std::vector<char> buffer(kBlock);
    std::size_t moved = 0;
    while (s.remaining > 0 && moved < kStepShare) {
        const int want = static_cast<int>(std::min<std::uint64_t>(s.remaining, kBlock));
        const int n = s.reader.read_raw(s.slot, buffer.data(), want);
        if (n < 0) {
            console_log("RCP: lost connection");
            abandon_received_file();
            end_connection();
            return;
        }
        if (n == 0) break;
        s.remaining -= static_cast<std::uint64_t>(n);
        moved += static_cast<std::size_t>(n);
        if (!s.write_failed) s.held.append(buffer.data(), static_cast<std::size_t>(n));
        if (s.held.size() >= kBlock) flush_to_file(s.held);
    }
    if (moved > 0) restart_idle_timer();
    if (s.remaining > 0) {
        if (moved >= kStepShare) post_step();
        return;
    }
    flush_to_file(s.held);
    if (s.file >= 0) {
        const int fd = s.file;
        s.file = -1;
        if (::close(fd) != 0) write_error();
    }
    if (!s.write_failed) console_logf("RCP: '%s' copied OK", s.file_path.c_str());
    read_string_then('\0', State::SinkDone);
}

void sink_done() {
    // A copy that could not be written completely is reported, not acknowledged.
    if (session().write_failed) {
        fail(kCannotWrite);
        return;
    }
    if (send_ack()) read_string_then('\n', State::SinkHeader);
}

void source_file() {
    Session& s = session();
    const std::string entry = s.sources[s.source_next++];
    const std::optional<std::string> real = real_path(entry);
    const int fd = real ? ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        console_logf("RCP: file '%s' not found", entry.c_str());
        fail(kNotFound);
        return;
    }
    PermissionSet p = 0;
    // SECURITY: a link to a file elsewhere needs 'r' where the file really is.
    const std::string real_dir = directory_part(*real);
    if (real_dir != s.source_dir && (!acl_check(real_dir, s.first_user, p) || !(p & PERM_READ))) {
        ::close(fd);
        console_logf("RCP Access Control: request for '%s' refused", entry.c_str());
        fail(kDenied);
        return;
    }
    s.file = fd;
    s.file_path = entry;
    s.offset = 0;
    s.remaining = static_cast<std::uint64_t>(st.st_size);
    const auto size = static_cast<unsigned long long>(st.st_size);
    console_log(format_text("RCP: copying '%s'", entry.c_str()) + with_user(" to ") +
                format_text(" (%llu bytes)", size));
    // Mode 0644 whatever the file's own: a copy never arrives executable.
    if (!send_bytes(format_text("C0644 %llu %s\n", size, name_part(entry).c_str()))) return;
    s.state = State::SourceData;
    post_step();
}

// One step of the file being sent; at its end the client's acknowledgement is awaited.
void source_data() {
    Session& s = session();
    std::size_t moved = 0;
    int sent = 1;
    while (s.remaining > 0 && moved < kStepShare) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, kStepShare - moved));
        sent = comm_send_file(s.slot, s.file, s.offset, want);
        if (sent <= 0) break;
        s.remaining -= static_cast<std::uint64_t>(sent);
        moved += static_cast<std::size_t>(sent);
    }
    if (moved > 0) restart_idle_timer();
    const bool failed = sent < 0;
    if (!failed && s.remaining > 0) {
        if (sent > 0) post_step();  // share used up; a full socket reports FD_WRITE
        return;
    }
    ::close(s.file);
    s.file = -1;
    if (!failed) console_logf("RCP: '%s' copied OK", s.file_path.c_str());
    const bool more = !failed && s.source_next < s.sources.size();
    read_string_then('\0', more ? State::SourceFile : State::SourceEnd);
    send_ack();  // the end-of-file byte
}

void abandon_received_file() {
    Session& s = session();
    flush_to_file(s.held);
    if (s.file >= 0) ::close(s.file);
    s.file = -1;
    ::unlink(s.file_path.c_str());
}

}  // namespace rcpd
