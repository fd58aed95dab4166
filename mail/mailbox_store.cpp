/*
 * Keeps each message as a file of its own and carries it from download through reading to removal.
 * MessageFileWriter collects a message in a hidden part file and publishes it under a free name;
 * moves end in the same exclusive publishing step, so two processes that pick one name cannot
 * overwrite each other. Loading turns a folder into a sorted, numbered table, and message_move and
 * mailbox_cleanup then work on that table through the state and file path of its entries. Cleanup
 * belongs at the end of a session, since it changes those paths and clears them for deleted files.
 */
#include "mail/mailbox_store.h"

#include "log/console_log.h"
#include "shell/file_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace {

// A threshold for flushing, not a limit on the buffer: a longer line is appended whole and written
// in one go. copy_into also reads in blocks of this size.
constexpr std::size_t kWriteBlock = 64 * 1024;

// An empty dir gives the bare name, which is relative to the working directory; "/" and "mbox"
// give "/mbox" without a doubled slash.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// stat follows symbolic links, so a link to a directory counts as a folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the name itself, so a link whose target is gone still exists here.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Successive calls walk the 65,536 names from a start that differs between processes.
std::string next_message_name() {
    // The multiplier is odd, so process ids that differ in their low 16 bits also start at
    // different names. The counter is atomic, so threads draw different values, and the mask below
    // wraps from FFFF to 0000.
    static std::atomic<unsigned> counter{static_cast<unsigned>(::getpid()) * 2654435761u};
    char name[16];
    std::snprintf(name, sizeof name, "~mai%04X.tmp", counter++ & 0xFFFFu);
    return name;
}

// Renames source to target only when target does not exist. 0, or errno.
int rename_no_replace(const std::string& source, const std::string& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the call or its flag is unsupported. The others are real answers:
    // publish_into tries another name on EEXIST, and move_message_file copies on EXDEV.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link is just as exclusive.
    if (::link(source.c_str(), target.c_str()) != 0) return errno;
    ::unlink(source.c_str());
    return 0;
}

// Publishes source under a free message name in folder, trying preferred first.
std::string publish_into(const std::string& source, const std::string& folder, const std::string& preferred,
                         int& error) {
    std::string name = preferred.empty() ? next_message_name() : preferred;
    // The preferred name gets one try; later rounds draw generated names. A moved "~mai00FF.tmp"
    // therefore keeps its name unless the folder already has one.
    for (int tries = 0; tries < 65536; ++tries, name = next_message_name()) {
        const std::string target = join(folder, name);
        error = rename_no_replace(source, target);
        if (error == 0) return target;
        // Only a taken name is worth another round, as a full disk or a different file system
        // would refuse the next name too. The caller finds the reason in error.
        if (error != EEXIST) return "";
    }
    error = EEXIST;
    return "";
}

// Syncing a file does not cover its directory entry; a new name can be lost in a crash until the
// folder itself is synced.
bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The kept copies reach the disk, data and names. Written together and synced together,
// they cost about one journal commit, and only our own files are flushed.
bool sync_kept_copies(const std::vector<MailEntry*>& entries, const std::string& folder) {
    // Entries without a local file need no sync, and when there are no files at all the folder is
    // not opened, so its absence is no failure.
    bool any = false;
    for (const MailEntry* e : entries) {
        if (e->file.empty()) continue;
        const int fd = ::open(e->file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
        any = true;
    }
    return !any || sync_folder(folder);
}

// Takes an unsigned char because a plain char may be signed: the bytes of a UTF-8 letter would
// then be negative and be refused as control characters.
bool bad_folder_character(unsigned char c) { return c < ' ' || c == 0x7F || c == '/'; }

}  // namespace

bool make_private_folder(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string built;
    std::size_t pos = 0;
    // Walks the path one level at a time. "/a//b" gives "", "/a", "/a/" and "/a//b"; the first and
    // third are skipped as they name no new level. Folders that exist already keep their mode.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        built = path.substr(0, slash);
        pos = slash + 1;
        if (built.empty() || built.back() == '/') continue;
        if (::mkdir(built.c_str(), 0700) == 0) {
            ::chmod(built.c_str(), 0700);  // whatever the umask said
        } else if (errno != EEXIST || !is_folder(built)) {
            // EEXIST here means that something other than a folder has the name, and ENOTDIR tells
            // the caller so.
            if (errno == EEXIST) errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

std::string mail_user_folder(const std::string& savedir, const std::string& user) {
    // SECURITY: the user name comes from the login dialog and mailbox.rc; it must name one
    // folder inside the save directory and nothing else.
    if (user.empty() || user == "." || user == ".." || user[0] == '.') return "";
    for (const char c : user)
        if (bad_folder_character(static_cast<unsigned char>(c))) return "";
    // The exact name is tried first, so "Ann" and "ann" stay separate users where both folders
    // exist.
    const std::string whole = join(savedir, user);
    if (is_folder(whole)) return whole;
    // A store carried over from a file system that ignored case, or that kept eight
    // characters of a name: the folder already there is the user's.
    const std::string short_name = user.substr(0, 8);
    std::string found_whole, found_short;
    std::error_code ec;
    // A missing or unreadable save directory sets ec and yields no entries, so the result is then
    // the exact path, which need not exist yet.
    for (const auto& e : std::filesystem::directory_iterator(savedir, ec)) {
        const std::string n = e.path().filename().string();
        if (!e.is_directory(ec)) continue;
        if (found_whole.empty() && strcasecmp(n.c_str(), user.c_str()) == 0) found_whole = n;
        if (found_short.empty() && user.size() > 8 && strcasecmp(n.c_str(), short_name.c_str()) == 0) found_short = n;
    }
    // A match on the full name beats one on eight characters: for "christopher", a folder
    // "CHRISTOPHER" is chosen even if "christop" was listed first.
    if (!found_whole.empty()) return join(savedir, found_whole);
    if (!found_short.empty()) return join(savedir, found_short);
    return whole;
}

std::string make_mail_user_folders(const std::string& savedir, const std::string& user) {
    const std::string folder = mail_user_folder(savedir, user);
    if (folder.empty()) return "";
    // Folders already there are passed over without a log line, so calling this at each login is
    // harmless. After a failure the folders made so far remain.
    for (const std::string& path : {folder, join(folder, "mbox"), join(folder, "newmail")}) {
        if (is_folder(path)) continue;
        if (!make_private_folder(path)) return "";
        console_log("mail: '" + path + "' created");
    }
    return folder;
}

// Matches "~mai0A1F.tmp" but not the part file ".~mai0A1F.tmp.part", which keeps unfinished
// messages out of listings. The copy supplies the terminating NUL that fnmatch needs.
bool is_message_file_name(std::string_view name) {
    const std::string n(name);
    return ::fnmatch("~MA*.TMP", n.c_str(), FNM_CASEFOLD) == 0;
}

std::vector<std::string> list_message_files(const std::string& folder) {
    std::vector<std::string> files;
    for (auto f = find_first_name(join(folder, "~MA*.TMP")); f; f = find_next_name())
        if (f->empty() || f->back() != '/') files.push_back(*f);
    return files;
}

// ---- writing one message ----

MessageFileWriter::~MessageFileWriter() { discard(); }

// Reopening drops an unpublished message and clears the earlier error, so one writer can serve
// several messages in turn.
bool MessageFileWriter::open(const std::string& folder) {
    discard();
    failed_ = false;
    error_.clear();
    folder_ = folder;
    for (int tries = 0; tries < 64; ++tries) {
        part_ = join(folder, "." + next_message_name() + ".part");
        // SECURITY: private mail: 0600 whatever the umask; never follow a planted link.
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // Must come before part_ is cleared, because the error text names that path and reads
        // errno.
        fail("create");
        part_.clear();
        return false;
    }
    return true;
}

// Keeps the first failure only, since later ones tend to follow from it. Call it straight after
// the failing call, while errno still holds the reason.
void MessageFileWriter::fail(const char* what) {
    if (!failed_) error_ = std::string(what) + " " + (part_.empty() ? folder_ : part_) + ": " + std::strerror(errno);
    failed_ = true;
}

bool MessageFileWriter::flush() {
    if (failed_ || fd_ < 0) return false;
    if (!buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size())) {
        fail("write");
        buffer_.clear();
        return false;
    }
    buffer_.clear();
    return true;
}

// True may mean just that the bytes are buffered; a disk error can surface in a later write or in
// publish, whose result decides.
bool MessageFileWriter::write_bytes(std::string_view bytes) {
    if (failed_ || fd_ < 0) return false;
    buffer_.append(bytes);
    return buffer_.size() < kWriteBlock || flush();
}

bool MessageFileWriter::write_line(std::string_view line) {
    if (failed_ || fd_ < 0) return false;
    buffer_.append(line);
    buffer_.append("\r\n", 2);
    return buffer_.size() < kWriteBlock || flush();
}

// Closes the writer whether it succeeds or not. An earlier write failure makes flush return false,
// so a truncated message is removed and never gets a message name.
std::string MessageFileWriter::publish(bool sync) {
    if (fd_ < 0) return "";
    bool ok = flush();
    if (ok && sync && ::fsync(fd_) != 0) {
        fail("sync");
        ok = false;
    }
    // Without a sync now, the disk starts writing at once: the sync before DELE then has
    // little left to wait for.
    if (ok && !sync) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    // close can report a delayed write error, on a network file system for instance, so it is
    // checked before the file gets its final name.
    if (::close(fd_) != 0 && ok) {
        fail("close");
        ok = false;
    }
    fd_ = -1;
    std::string target;
    if (ok) {
        int error = 0;
        target = publish_into(part_, folder_, "", error);
        if (target.empty()) {
            // publish_into hands back its error as a value, while fail reads errno.
            errno = error;
            fail("publish");
        } else if (sync) {
            sync_folder(folder_);
        }
    }
    if (target.empty()) ::unlink(part_.c_str());
    part_.clear();
    return target;
}

void MessageFileWriter::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
    buffer_.clear();
}

// ---- moves ----

namespace {

// A copy across file systems, published exclusively; the times follow the source.
std::string copy_into(const std::string& file, const std::string& folder) {
    // The early returns leave no part file behind: the destructor of out discards it.
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "";
    struct stat st {};
    ::fstat(in, &st);
    MessageFileWriter out;
    bool ok = out.open(folder);
    char block[kWriteBlock];
    while (ok) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = out.write_bytes(std::string_view(block, static_cast<std::size_t>(n)));
    }
    ::close(in);
    if (!ok) return "";
    // Synced at once, because move_message_file removes the source as soon as this returns a path.
    const std::string target = out.publish(true);
    if (!target.empty()) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    return target;
}

// Compares device and inode, so different spellings of a folder, or a link to it, count as the
// same one.
bool same_folder(const std::string& file, const std::string& folder) {
    const std::size_t slash = file.rfind('/');
    struct stat a {}, b {};
    return ::stat(slash == std::string::npos ? "." : file.substr(0, slash).c_str(), &a) == 0 &&
           ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string move_message_file(const std::string& file, const std::string& folder) {
    if (!is_folder(folder) || !exists(file)) return "";
    // Without this test the file would collide with its own name and be renamed to a fresh one.
    if (same_folder(file, folder)) return file;  // already there (a download into newmail)
    int error = 0;
    std::string target = publish_into(file, folder, name_of(file), error);
    if (!target.empty() || error != EXDEV) return target;
    target = copy_into(file, folder);
    if (!target.empty()) ::unlink(file.c_str());
    return target;
}

// For "mail/ann/newmail/" the slash is dropped and the result is "mail/ann/mbox", whether or not
// that folder exists; the caller creates it.
std::string mbox_sibling_of_newmail(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const std::string last = name_of(f);
    if (strcasecmp(last.c_str(), "newmail") != 0) return "";
    const std::string parent = f.size() > last.size() ? f.substr(0, f.size() - last.size() - 1) : ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent.empty() ? "/" : parent, ec)) {
        const std::string n = e.path().filename().string();
        if (strcasecmp(n.c_str(), "mbox") == 0 && e.is_directory(ec)) return join(parent, n);
    }
    return join(parent, "mbox");
}

// ---- loading ----

bool read_stored_header(const std::string& file, std::string& header) {
    header.clear();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    // The size is tested before a line is added, so a file without an empty line stops soon after
    // 256 KB instead of being read whole.
    while ((n = ::getline(&line, &cap, f)) > 0 && header.size() < 256 * 1024) {
        std::string_view l(line, static_cast<std::size_t>(n));
        // Removing LF and then CR lets files with either line ending produce the same CR LF
        // header.
        if (l.back() == '\n') l.remove_suffix(1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) break;
        header.append(l);
        header.append("\r\n");
    }
    std::free(line);
    std::fclose(f);
    return true;
}

long local_mailbox_load(const std::string& folder, std::vector<MailEntry>& table) {
    table.clear();
    if (!is_folder(folder)) return -1;
    for (const std::string& file : list_message_files(folder)) {
        MailEntry e;
        e.file = file;
        if (!read_stored_header(file, e.header)) continue;  // gone since the listing
        summarize_mail_header(e);
        table.push_back(std::move(e));
    }
    // File names say nothing about age, so numbering has to wait for the sort; number 1 is the
    // oldest message.
    sort_oldest_first(table, [](const MailEntry& e) { return e.when; });
    long n = 0;
    for (MailEntry& e : table) e.number = ++n;
    return n;
}

// ---- the end of a session ----

CleanupResult mailbox_cleanup(std::vector<MailEntry>& table, const CleanupPlan& plan,
                              const std::function<bool(MailEntry&)>& dele) {
    CleanupResult r;
    if (plan.remote) {
        const std::string target = join(plan.user_folder, plan.bulk ? "newmail" : "mbox");
        std::vector<MailEntry*> leaving;  // to be deleted on the server
        for (MailEntry& e : table) {
            // Without retention only messages marked deleted leave the server, and read ones stay
            // there.
            if (plan.retain_mode <= 0) {
                if (e.state == MAIL_DELETED) leaving.push_back(&e);
                continue;
            }
            if (e.state == MAIL_READ && !e.file.empty()) {
                const std::string moved = move_message_file(e.file, target);
                if (moved.empty()) {
                    // The only complete copy stays where it is, and so does the original.
                    r.errors.push_back("mail: cannot move '" + e.file + "' into '" + target + "': " +
                                       std::strerror(errno));
                    ++r.kept_on_server;
                    continue;
                }
                e.file = moved;
                ++r.moved;
            }
            if (e.state == MAIL_READ || e.state == MAIL_MOVED) {
                leaving.push_back(&e);
            } else if (e.state == MAIL_DELETED && !e.file.empty()) {
                delete_file(e.file);
                e.file.clear();
            }
        }
        // Once DELE is sent the server may drop its copy: ours must be on the disk first.
        if (!sync_kept_copies(leaving, target)) {
            r.errors.push_back("mail: cannot sync the copies in '" + target + "': " + std::strerror(errno));
            for (MailEntry* e : leaving)
                if (!e->file.empty()) ++r.kept_on_server;
            // Only entries that rely on an unsynced copy are held back; those without a local file
            // still go on to DELE.
            std::erase_if(leaving, [](const MailEntry* e) { return !e->file.empty(); });
        }
        for (MailEntry* e : leaving)
            if (e->number > 0 && dele(*e)) ++r.deleted_on_server;
        return r;
    }
    // Empty unless the mailbox is a newmail folder; read messages in other folders then stay where
    // they are.
    const std::string mbox = mbox_sibling_of_newmail(plan.local_folder);
    for (MailEntry& e : table) {
        if (e.file.empty()) continue;
        if (e.state == MAIL_READ && !mbox.empty()) {
            // Created on the first read message, so a session that read nothing makes no mbox.
            if (!make_private_folder(mbox)) {
                r.errors.push_back("mail: cannot create '" + mbox + "': " + std::strerror(errno));
                continue;
            }
            const std::string moved = move_message_file(e.file, mbox);
            if (moved.empty()) {
                r.errors.push_back("mail: cannot move '" + e.file + "' into '" + mbox + "'");
                continue;
            }
            e.file = moved;
            ++r.moved;
        } else if (e.state == MAIL_DELETED) {
            // The path is cleared only after the deletion worked, so a failed entry still points
            // at its file.
            if (delete_file(e.file)) e.file.clear();
            else r.errors.push_back("mail: cannot delete '" + e.file + "'");
        }
    }
    return r;
}

// NoEntry covers both an unknown number and an entry without a local file. On failure the entry
// keeps its path and state.
MoveResult message_move(std::vector<MailEntry>& table, long number, const std::string& destination) {
    if (!is_folder(destination)) return MoveResult::NoDestination;
    for (MailEntry& e : table) {
        if (e.number != number) continue;
        if (e.file.empty()) return MoveResult::NoEntry;
        const std::string moved = move_message_file(e.file, destination);
        if (moved.empty()) return MoveResult::Failed;
        e.file = moved;
        // With retention on, cleanup of a remote mailbox treats this state like a read message and
        // sends DELE, but does not move the file again; local cleanup leaves it alone.
        e.state = MAIL_MOVED;
        return MoveResult::Moved;
    }
    return MoveResult::NoEntry;
}
