#include "servers/smtp_delivery.h"

#include "mail/mailbox_defs.h"
#include "mail/mailbox_store.h"
#include "platform/file_io.h"
#include "servers/server_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

namespace smtpd {
namespace {

constexpr std::size_t kWriteBlock = 256 * 1024;

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of dir equal to name without regard to case, as it is spelled on disk.
std::string find_entry_nocase(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            if (found == name) break;  // the exact spelling wins over a case twin
        }
    }
    closedir(d);
    return found;
}

unsigned random_hex4() {
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<unsigned>(0, 0xFFFF)(generator);
}

// A local mailbox of mailbox.rc named exactly so (the mail client's own reading of the file).
std::optional<std::string> mailbox_rc_location(const std::string& data_dir, const std::string& name) {
    const auto defs = mailboxes_load(mailbox_rc_path(data_dir));
    const int i = mailbox_find(defs, name);
    if (i < 0 || defs[static_cast<std::size_t>(i)].kind != MAILBOX_LOCAL) return std::nullopt;
    return defs[static_cast<std::size_t>(i)].location;
}

bool sync_directory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// An unnamed file in dir (O_TMPFILE): nothing a reader could list exists until it is linked
// into place, and a crash leaves nothing behind. path stays empty. Where the file system has
// no unnamed files, a hidden ".~mai....part" name stands in.
int create_part(const std::string& dir, std::string& path) {
    path.clear();
    const int unnamed = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        fchmod(unnamed, 0600);
        return unnamed;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".~mai%04X%04X.part", random_hex4(), random_hex4());
        path = join_path(dir, name);
        // SECURITY: private mail: 0600 whatever the umask; O_EXCL so no existing file or link
        // is ever written through.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}


}  // namespace

bool is_mailbox_name(const std::string& name) {
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < ' ' || c == 0x7F;
    });
}

std::string user_folder(const std::string& save_dir, const std::string& user) {
    if (!is_mailbox_name(user)) return {};
    // The folder the user's login reads (the mail client's rule); never made here.
    const std::string folder = mail_user_folder(save_dir, user);
    return !folder.empty() && is_directory(folder) ? folder : std::string();
}

Recipient find_recipient(const std::string& save_dir, const std::string& data_dir, const std::string& name) {
    Recipient r;
    r.name = name;
    if (name.empty()) {
        r.refusal = "SMTP: error, no recipient specified";
        return r;
    }
    if (!is_mailbox_name(name)) {
        r.refusal = "SMTP: no mailbox for recipient '" + name + "'";
        return r;
    }
    if (auto location = mailbox_rc_location(data_dir, name)) {
        if (!is_directory(*location)) {
            r.refusal = "SMTP: no path to mailbox '" + *location + "'";
            return r;
        }
        r.directory = *location;
        return r;
    }
    r.folder = user_folder(save_dir, name);
    if (r.folder.empty()) {
        r.refusal = "SMTP: no mailbox for recipient '" + name + "'";
        return r;
    }
    std::string newmail = find_entry_nocase(r.folder, "newmail");
    if (newmail.empty()) newmail = "newmail";
    r.directory = join_path(r.folder, newmail);
    if (!is_directory(r.directory) && mkdir(r.directory.c_str(), 0700) != 0 && !is_directory(r.directory)) {
        r.refusal = "SMTP: no path to mailbox '" + r.directory + "'";
        r.directory.clear();
    }
    return r;
}

std::string publish_as_message(int fd, const std::string& part, const std::string& dir) {
    // The unnamed file is linked through its /proc entry, which needs no privilege.
    const std::string source = part.empty() ? "/proc/self/fd/" + std::to_string(fd) : part;
    for (int attempt = 0; attempt < 256; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "~mai%04X.tmp", random_hex4());
        const std::string final_path = join_path(dir, name);
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, final_path.c_str(), part.empty() ? AT_SYMLINK_FOLLOW : 0) == 0)
            return final_path;
        if (errno != EEXIST) return {};
    }
    return {};
}

MessageFile::~MessageFile() { discard(); }

bool MessageFile::create(const std::vector<std::string>& directories) {
    discard();
    published_.clear();  // the last message's names are its own now
    directories_ = directories;
    failed_ = false;
    if (directories_.empty()) return false;
    fd_ = create_part(directories_.front(), part_);
    return fd_ >= 0;
}

void MessageFile::write(const char* data, std::size_t size) {
    if (failed_ || fd_ < 0) return;
    buffer_.append(data, size);
    if (buffer_.size() >= kWriteBlock) flush();
}

bool MessageFile::flush() {
    if (!failed_ && !buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    return !failed_;
}

// Another recipient's copy, unnamed (or hidden) in its own directory.
int MessageFile::copy_to(const std::string& directory, std::string& part) {
    const int out = create_part(directory, part);
    if (out < 0) return -1;
    bool ok = lseek(fd_, 0, SEEK_SET) == 0;
    char buf[64 * 1024];
    while (ok) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out, buf, static_cast<std::size_t>(n));
    }
    if (ok) return out;
    close(out);
    if (!part.empty()) unlink(part.c_str());
    return -1;
}

bool MessageFile::name_all() {
    if (fd_ < 0 || !flush()) return false;
    std::vector<std::pair<int, std::string>> copies{{fd_, part_}};
    bool ok = true;
    for (std::size_t i = 1; ok && i < directories_.size(); ++i) {
        std::string part;
        const int fd = copy_to(directories_[i], part);
        ok = fd >= 0;
        if (ok) copies.emplace_back(fd, part);
    }
    for (std::size_t i = 0; ok && i < copies.size(); ++i) {
        const std::string final_path = publish_as_message(copies[i].first, copies[i].second, directories_[i]);
        ok = !final_path.empty();
        if (ok) published_.push_back(final_path);
        if (ok && !copies[i].second.empty()) sync_dirs_.push_back(directories_[i]);
    }
    for (const auto& [fd, part] : copies) {
        if (!part.empty()) unlink(part.c_str());
        sync_fds_.push_back(fd);
    }
    fd_ = -1;
    part_.clear();
    if (!ok) finish(false);
    return ok;
}

bool MessageFile::finish(bool synced) {
    bool ok = synced;
    // On a journaling file system the file's fsync commits its new directory entry with it;
    // a hidden part file's directory is synced on its own.
    for (const std::string& dir : sync_dirs_) ok = sync_directory(dir) && ok;
    for (int fd : sync_fds_)
        if (close(fd) != 0) ok = false;
    sync_fds_.clear();
    sync_dirs_.clear();
    if (!ok) {
        for (const std::string& p : published_) unlink(p.c_str());
        published_.clear();
    }
    return ok;
}


void MessageFile::discard() {
    if (!sync_fds_.empty()) finish(false);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!part_.empty()) unlink(part_.c_str());
    part_.clear();
    buffer_.clear();
}

}  // namespace smtpd
