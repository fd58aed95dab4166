// Where the SMTP server puts a message: the recipient's folder, and files that appear whole.
//
// A message is written into an unnamed file of the delivery directory (or under a hidden
// name the mailbox loader does not list), and only when it is whole is it given its
// "~maiXXXX.tmp" name and flushed to disk, so no reader ever sees a half-written message and
// nothing that got "250" is lost in a crash.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace smtpd {

// A recipient's local part that names a folder directly below the save directory: not
// empty, not dots only, no '/', '\\' or ':', no control character or NUL.
bool is_mailbox_name(const std::string& name);

// The directory a recipient's mail goes to, or why there is none.
struct Recipient {
    std::string name;       // the local part as the client sent it
    std::string directory;  // the delivery directory (exists when delivering)
    std::string folder;     // the user folder (vacation.msg lives there); empty for mailbox.rc
    std::string refusal;    // empty when found; else the log line
};

// mailbox.rc first (a "local" line whose first field is the name, exactly), then the user
// folder below save_dir: the whole name, or a carried-over 8-character folder, either found
// without regard to case. No user folder is ever created; only its "newmail" folder, 0700.
Recipient find_recipient(const std::string& save_dir, const std::string& data_dir,
                         const std::string& name);

// The user folder of a mail account below save_dir (the same rule for the mail client's
// login and the server's delivery); empty when there is none.
std::string user_folder(const std::string& save_dir, const std::string& user);

// A message being written into one or more delivery directories.
class MessageFile {
public:
    MessageFile() = default;
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;
    ~MessageFile();

    // The part file in the first directory. False when it cannot be created.
    bool create(const std::vector<std::string>& directories);
    // Buffered; a failed write is remembered (failed()) and makes name_all() fail.
    void write(const char* data, std::size_t size);
    bool failed() const { return failed_; }
    // Publishing in two steps, so the waiting for the disk can happen elsewhere: name the
    // message in every directory (false: nothing left behind), then, once the descriptors of
    // durable() are synced, finish(ok). finish(false) removes what was named.
    bool name_all();
    const std::vector<int>& durable() const { return sync_fds_; }
    bool finish(bool synced);
    // Removes what was written.
    void discard();

private:
    bool flush();
    int copy_to(const std::string& directory, std::string& part);

    std::vector<std::string> directories_;
    std::string part_;
    int fd_ = -1;
    std::string buffer_;
    bool failed_ = false;
    std::vector<std::string> published_;
    std::vector<int> sync_fds_;
    std::vector<std::string> sync_dirs_;  // directories of hidden part files, synced too
};

// A fresh "~maiXXXX.tmp" in dir that no file has yet, given to the written file (fd, or its
// hidden name `part` where the file system has no unnamed files) by a link, so an existing
// message is never replaced. The final path, or empty.
std::string publish_as_message(int fd, const std::string& part, const std::string& dir);

}  // namespace smtpd
