/*
 * Does the services' file work on POSIX descriptors and directory calls, reporting by bool, 0/-1
 * or an optional string. Copy and append share one path: open_source opens and examines the
 * source, same_file compares it with the destination before that is opened for writing,
 * copy_blocks moves the data, and a failed transfer is followed by removing or shortening what was
 * written. A search reads and sorts the whole directory into g_search at the first call; later
 * calls only step through that snapshot. The search and the temporary-name counter are
 * process-wide state.
 */
#include "shell/file_helpers.h"

#include "shell/dialog_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kErrorCreateDirectory = 384;
constexpr std::size_t kCopyBlock = 64000;

// ---- temporary names -----------------------------------------------------------------

std::string temp_base(const std::string& prefix, unsigned number) {
    // Room for four digits and the terminating zero; the 16-bit mask keeps the number within them.
    // Prefix "ab" and 0x1A2B give "~ab1A2B.tmp".
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", number & 0xFFFFu);
    return "~" + prefix + hex + ".tmp";
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Successive calls walk on from a start that differs between processes.
unsigned next_temp_number() {
    static unsigned counter = static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid());
    // Unsigned arithmetic wraps, so 0xFFFF is followed by 0 and 65536 calls in a row yield each
    // number once.
    return counter++ & 0xFFFFu;
}

// ---- file descriptors ----------------------------------------------------------------

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { close_now(); }
    // The descriptor has one owner; a copy would close the same number twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    bool ok() const { return fd >= 0; }
    // Reports a failed close: with NFS or a full disk the last write may fail only here.
    bool close_now() {
        if (fd < 0) return true;
        const int rc = ::close(fd);
        // Cleared even when close fails, so the destructor cannot close a number the system has
        // since given to another file.
        fd = -1;
        return rc == 0;
    }
};

// The caller owns the returned descriptor. The check uses fstat on the open file, so st describes
// the very file that will be read, even if the path is renamed meanwhile.
int open_source(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}


// Copies until the end of in; true when every block was written completely.
bool copy_blocks(int in, int out) {
    std::vector<char> block(kCopyBlock);
    for (;;) {
        const ssize_t n = ::read(in, block.data(), block.size());
        // A signal interrupted the read before any data came; nothing is lost by reading again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, block.data(), static_cast<std::size_t>(n))) return false;
    }
}

// A destination that does not exist is not the same file. stat follows symbolic links, so a link
// to the source counts as the source.
bool same_file(const struct stat& a, const std::string& other) {
    struct stat b {};
    return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- directory search ----------------------------------------------------------------

struct FoundEntry {
    std::string name;
    bool directory = false;
    long size = 0;
    std::time_t changed = 0;
};

struct Search {
    std::string dir_part;  // the mask up to and including its last '/'
    std::vector<FoundEntry> entries;
    // Index of the entry handed out next; equal to entries.size() once the search is exhausted.
    std::size_t next = 0;
};

Search g_search;

bool name_matches(const std::string& pattern, const std::string& name) {
    if (name == "." || name == "..") return false;
    if (name[0] == '.' && pattern[0] != '.') return false;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    // "*.*" and "name.*" also stand for names without an extension.
    const bool dot_star = pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
    if (!dot_star || name.find('.') != std::string::npos) return false;
    // For "readme.*" and the name "README" the stem is "readme", which matches because case is
    // folded.
    const std::string stem = pattern.substr(0, pattern.size() - 2);
    return ::fnmatch(stem.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// An entry that vanished after readdir returned it keeps the defaults: not a directory, size 0,
// time 0.
FoundEntry describe(const std::string& dir, const std::string& name) {
    FoundEntry e;
    e.name = name;
    const std::string path = join_path(dir, name);
    struct stat st {};
    // A symbolic link counts as what it points to; a dangling one as itself.
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) return e;
    e.directory = S_ISDIR(st.st_mode);
    e.size = e.directory ? 0 : static_cast<long>(st.st_size);
    e.changed = st.st_mtime;
    return e;
}

void start_search(const std::string& mask) {
    // Reset before the directory is opened, so a failed opendir leaves an empty result instead of
    // the previous search's entries.
    g_search = Search{};
    const std::size_t slash = mask.rfind('/');
    g_search.dir_part = slash == std::string::npos ? std::string() : mask.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
    if (pattern.empty()) pattern.push_back('*');
    // The "." serves only to open the directory; dir_part stays empty, so names found by "*.txt"
    // carry no "./".
    const std::string dir = g_search.dir_part.empty() ? "." : g_search.dir_part;

    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name_matches(pattern, name)) g_search.entries.push_back(describe(dir, name));
    }
    ::closedir(d);
    std::sort(g_search.entries.begin(), g_search.entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
}

// The pointer leads into g_search.entries and is valid only until the next start_search.
const FoundEntry* next_entry() {
    if (g_search.next >= g_search.entries.size()) return nullptr;
    return &g_search.entries[g_search.next++];
}

std::optional<std::string> next_name() {
    const FoundEntry* e = next_entry();
    if (!e) return std::nullopt;
    return g_search.dir_part + e->name + (e->directory ? "/" : "");
}

std::optional<std::string> next_listing() {
    const FoundEntry* e = next_entry();
    if (!e) return std::nullopt;
    std::tm tm {};
    ::localtime_r(&e->changed, &tm);
    const std::string shown = e->name + (e->directory ? "/" : "");
    char line[128];
    // The name is padded to 20 bytes and cut there. tm_mon counts from 0 and tm_year from 1900,
    // hence the additions.
    std::snprintf(line, sizeof line, "%-20.20s %12ld  %02d-%02d-%4d %02d:%02d", shown.c_str(), e->size,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return std::string(line);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool make_temp_name(const std::string& dir, const std::string& prefix, std::string& out) {
    const std::string where = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
    // 65536 tries, enough to test each four-digit number once.
    for (unsigned tries = 0; tries <= 0xFFFFu; ++tries) {
        const std::string path = join_path(where, temp_base(prefix, next_temp_number()));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another number; a missing directory or lacking permission
            // would fail for the others too. out is left alone on failure.
            if (errno == EEXIST) continue;
            return false;
        }
        ::close(fd);
        ::unlink(path.c_str());
        out = path;
        return true;
    }
    return false;
}

bool copy_file(const std::string& source, const std::string& destination) {
    if (source == destination) return true;
    struct stat st {};
    Fd in(open_source(source, st));
    if (!in.ok()) return false;
    // Must precede the open below: O_TRUNC would empty the source if both names lead to one file.
    if (same_file(st, destination)) return true;

    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    struct stat target {};
    if (!out.ok() || ::fstat(out.fd, &target) != 0) return false;
    // futimens expects access time first, then modification time. Both were taken before the first
    // read, which may itself change the access time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const bool regular = S_ISREG(target.st_mode);
    // The times are set after the last write, since writing would renew the modification time.
    const bool copied = copy_blocks(in.fd, out.fd) && (!regular || ::futimens(out.fd, times) == 0);
    // close_now stands first so that it runs even after a failed copy, and its own failure also
    // counts.
    if (out.close_now() && copied) return true;
    // Only a file of our making is removed, never a device or pipe named as destination.
    if (regular) ::unlink(destination.c_str());
    return false;
}

bool append_file(const std::string& source, const std::string& destination) {
    struct stat st {};
    Fd in(open_source(source, st));
    // A file appended to itself would keep growing ahead of the reader, and copy_blocks would not
    // reach its end.
    if (!in.ok() || same_file(st, destination)) return false;

    struct stat old {};
    // Must be asked before the open, because O_CREAT makes the file exist. The later fstat
    // refreshes old with the length to which a failed append is cut back.
    const bool existed = ::stat(destination.c_str(), &old) == 0;
    Fd out(::open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!out.ok() || ::fstat(out.fd, &old) != 0) return false;
    if (copy_blocks(in.fd, out.fd)) return out.close_now();
    // Take back the partial tail, or the file this call created.
    if (!existed) {
        ::unlink(destination.c_str());
    } else if (::ftruncate(out.fd, old.st_size) != 0) {
        // Nothing more can be done; the caller hears of the failure.
    }
    return false;
}

// The verdict comes from lstat, not unlink: a file that was already missing counts as deleted,
// while a directory or a refused removal gives false.
bool delete_file(const std::string& path) {
    ::unlink(path.c_str());
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// "/a//b/" creates "/a" and "/a/b" and leaves path as "/a/b". Levels made before a failure stay.
bool make_directory_path(std::string& path) {
    std::string built = !path.empty() && path[0] == '/' ? "/" : "";
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) {
            if (!built.empty() && built.back() != '/') built += '/';
            built.append(path, pos, end - pos);
            // The second is_directory accepts a level that another process created between the
            // first check and mkdir.
            if (!is_directory(built) && ::mkdir(built.c_str(), 0777) != 0 && !is_directory(built)) {
                show_error(0, false, kErrorCreateDirectory, built);
                return false;
            }
        }
        pos = end + 1;
    }
    path = built;
    return true;
}

std::optional<std::string> find_first_name(const std::string& mask) {
    start_search(mask);
    return next_name();
}

std::optional<std::string> find_next_name() { return next_name(); }

std::optional<std::string> find_first_listing(const std::string& mask) {
    start_search(mask);
    return next_listing();
}

std::optional<std::string> find_next_listing() { return next_listing(); }

int change_directory(const std::string& path) {
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being skipped. A
    // space is not skipped.
    std::size_t start = 0;
    while (start < path.size() && static_cast<unsigned char>(path[start]) < ' ') ++start;
    if (start == path.size()) return -1;
    return ::chdir(path.c_str() + start) == 0 ? 0 : -1;
}

int check_directory_argument(std::string& path) {
    if (path.empty() || path == ".") {
        path.clear();
        return 0;
    }
    if (path == "/") return 0;
    if (path.find_first_of("*?") != std::string::npos) return -1;
    return is_directory(path) ? 0 : -1;
}

// "archive.tar.gz;2" loses ";2", becomes "archive-tar.gz" and ends as "archive-.gz". Lengths are
// counted in bytes.
void to_short_name(std::string& name) {
    const std::size_t last_semicolon = name.rfind(';');
    if (last_semicolon != std::string::npos) {
        name.resize(last_semicolon);
        std::replace(name.begin(), name.end(), ';', '-');
    }
    const std::size_t last_dot = name.rfind('.');
    if (last_dot == std::string::npos) {
        if (name.size() > 8) name.resize(8);
        return;
    }
    std::replace(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(last_dot), '.', '-');
    const std::string base = name.substr(0, std::min<std::size_t>(last_dot, 8));
    const std::string extension = name.substr(last_dot + 1, 3);
    name = base + "." + extension;
}

bool directory_keeps_short_names(const std::string& dir) {
    // pathconf gives -1 on error or when there is no limit; both count as long names. 12 is 8 + 1
    // + 3.
    const long longest = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return longest >= 0 && longest < 12;
}

