/*
 * Locks a data directory through an open descriptor that DataDirLock owns; -1 means not held, and
 * closing the descriptor releases the lock. One program-wide lock is kept together with the
 * directory it was taken for.
 */
#include "mail/data_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DataDirLock::~DataDirLock() { unlock_data_directory(*this); }

bool lock_data_directory(DataDirLock& lock, const std::string& data_dir, std::string& error) {
    // Succeeds for a held lock whatever the directory, which is why hold_data_directory compares
    // directories first.
    if (lock.held()) return true;
    const std::string path = data_dir + "/.tvsuite.lock";
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold
    // the lock on.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another copy of the program uses " + data_dir
                                     : "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    lock.fd = fd;
    return true;
}

void unlock_data_directory(DataDirLock& lock) {
    if (lock.fd >= 0) ::close(lock.fd);
    lock.fd = -1;
}

namespace {
DataDirLock g_program_lock;
std::string g_held_dir;
}  // namespace

bool hold_data_directory(const std::string& data_dir, std::string& error) {
    DataDirLock& lock = g_program_lock;
    std::string& held_dir = g_held_dir;
    if (lock.held()) {
        if (held_dir == data_dir) return true;
        // The old lock goes before the new one is tried, so a failure leaves none held.
        unlock_data_directory(lock);
    }
    if (!lock_data_directory(lock, data_dir, error)) return false;
    held_dir = data_dir;
    return true;
}

void release_data_directory() {
    unlock_data_directory(g_program_lock);
    g_held_dir.clear();
}
