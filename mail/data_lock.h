// One copy of the program per data directory: two desktop sessions of one user (or an ssh
// session beside the desktop) must not run the mail store and the servers on the same
// files. The lock is an flock on ".tvsuite.lock" in the data directory, released when the
// holder ends (even by a crash).
#pragma once

#include <string>

struct DataDirLock {
    DataDirLock() = default;
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    int fd = -1;
    bool held() const { return fd >= 0; }
};

// Takes the lock without waiting. False (error names the reason) when another copy holds
// it or the file cannot be made.
bool lock_data_directory(DataDirLock& lock, const std::string& data_dir, std::string& error);
void unlock_data_directory(DataDirLock& lock);

// The program's own lock, held until it ends: the mail window and the SMTP server call
// this before they touch the store and refuse to start when it fails. Taken once; later
// calls for the same directory succeed at once.
bool hold_data_directory(const std::string& data_dir, std::string& error);
// Lets the program's lock go (tests that run a store in one throwaway directory after another).
void release_data_directory();
