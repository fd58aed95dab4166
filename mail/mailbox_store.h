// The local mailbox store: folders of one file per message ("~maiXXXX.tmp", the message's
// bytes with CR LF after every line), below the mail save directory.
//
// Nothing half-written is ever visible under a message name: a message is written to a
// hidden ".~maiXXXX.part" file in the folder where it will live and published by a rename
// that never replaces another file. Moves never overwrite a different message either.
// Folders are made 0700 and files 0600: they hold private mail.
#pragma once

#include "mail/mail_entry.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Creates every missing level of path with mode 0700. False (errno set) when one fails.
bool make_private_folder(const std::string& path);

// The folder name of a POP3 user below the save directory, or "" when the name would not
// stay one plain folder there (empty, ".", "..", a leading '.', '/', control characters).
// A folder already there whose name differs only in case, or holds only the first eight
// characters (a carried-over store), is the user's. The SMTP server resolves recipients
// with the same function, so mail delivered to a user is where that user's login looks.
std::string mail_user_folder(const std::string& savedir, const std::string& user);
// Creates the user folder with its mbox and newmail folders, logging each one made
// ("mail: '%s' created"). The user folder's path, or "" when it cannot be made.
std::string make_mail_user_folders(const std::string& savedir, const std::string& user);

// True for the names of stored messages ("~MA*.TMP" without regard to case).
bool is_message_file_name(std::string_view name);
// The message files of a folder, in byte order of their names.
std::vector<std::string> list_message_files(const std::string& folder);

// Writes one message into a folder.
class MessageFileWriter {
public:
    MessageFileWriter() = default;
    ~MessageFileWriter();
    MessageFileWriter(const MessageFileWriter&) = delete;
    MessageFileWriter& operator=(const MessageFileWriter&) = delete;

    // Creates the hidden part file in folder. False (error() says why) when it cannot.
    bool open(const std::string& folder);
    bool is_open() const { return fd_ >= 0; }
    // Appends the line and CR LF. False once any write failed (later lines are dropped).
    bool write_line(std::string_view line);
    // Appends bytes as they are.
    bool write_bytes(std::string_view bytes);
    // Writes what is buffered, closes the file and renames it to a free message name in
    // the folder; with sync, the file reaches the disk first. The new path, or "" after a
    // failure (the part file is then gone).
    std::string publish(bool sync);
    // Removes the part file.
    void discard();
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    bool flush();
    void fail(const char* what);
    int fd_ = -1;
    std::string folder_;
    std::string part_;
    std::string buffer_;
    bool failed_ = false;
    std::string error_;
};

// Moves a message file into folder under its own name, or under a fresh message name
// when that one is taken (never replacing a file); the file keeps its times. The new
// path, or "" when the move failed (the source is then untouched).
std::string move_message_file(const std::string& file, const std::string& folder);

// The sibling "mbox" folder of a folder whose last part is "newmail" (without regard to
// case; an existing sibling spelt "MBOX" is used as it is), or "" for any other folder.
std::string mbox_sibling_of_newmail(const std::string& folder);

// Loads the message files of folder into table (header read, summarized, sorted oldest
// first, numbered 1..n). The count, or -1 when the folder is missing.
long local_mailbox_load(const std::string& folder, std::vector<MailEntry>& table);

// The header section of a stored file (lines up to the first empty one, CR LF after
// each); false when the file cannot be read.
bool read_stored_header(const std::string& file, std::string& header);

// The end of a session: moves, deletions on the server and on disk, by the entries' states.
struct CleanupPlan {
    bool remote = false;
    int retain_mode = 0;  // remote: above 0 keeps local copies
    bool bulk = false;    // a background download: read copies go to newmail, not mbox
    std::string user_folder;   // remote: the user's folder (mbox and newmail inside)
    std::string local_folder;  // local: the mailbox's folder
};
struct CleanupResult {
    int moved = 0;              // local copies moved into mbox or newmail
    int deleted_on_server = 0;  // positive DELE replies
    int kept_on_server = 0;     // read messages left on the server because their copy failed
    std::vector<std::string> errors;  // one line per failure, for the log
};
// dele(entry) sends DELE for the entry and says whether the server accepted it.
CleanupResult mailbox_cleanup(std::vector<MailEntry>& table, const CleanupPlan& plan,
                              const std::function<bool(MailEntry&)>& dele);

// Moves a displayed message into another local mailbox's folder ("Store Message").
enum class MoveResult { Moved, NoDestination, NoEntry, Failed };
MoveResult message_move(std::vector<MailEntry>& table, long number, const std::string& destination);
