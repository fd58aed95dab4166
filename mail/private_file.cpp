/*
 * Keeps small files whole by writing the new bytes to a temporary file in the same directory and
 * renaming it over the target only after the data is synced and the file closed. Reading is the
 * plain counterpart and loads a file into memory block by block.
 */
#include "mail/private_file.h"

#include "shell/file_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool replace_private_file(const std::string& path, const std::string& bytes, std::string& error) {
    const std::size_t slash = path.rfind('/');
    // The directory part of path: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // SECURITY: these files hold private addresses; 0600 whatever the umask.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(saved ? saved : errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename is a change to the directory, so that is synced too; a failure here is not
    // reported, since the new file is already in place.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[16384];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        bytes.append(block, static_cast<std::size_t>(n));
    }
}
