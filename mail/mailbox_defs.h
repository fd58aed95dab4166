// mailbox.rc: the mailbox definitions, one line each, "name,kind,location,user,password,
// address" with kind "local" or "remote".
//
// Passwords live in the desktop keyring, so the password field is always written as " ".
// A field carried over from an old file (a scrambled password) is read once so that it
// can be moved into the keyring. The address is the rest of the line (it may hold commas)
// and is kept for local mailboxes too; name, location and user may not hold commas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum : int { MAILBOX_LOCAL = 1, MAILBOX_REMOTE = 2 };

struct MailboxDef {
    std::string name;      // 32: the key of [msgs] and of [pop] mailbox
    int kind = MAILBOX_REMOTE;
    std::string location;  // 259: folder (local) or POP3 host (remote)
    std::string user;      // 32
    std::string address;   // 127: return address, may be empty
    // A password found scrambled in the file (memory only; the keyring takes it).
    std::string legacy_password;
};

// The start of the old scrambler's key (any value works when reading and writing agree).
constexpr unsigned char kMailboxScrambleKey = 0x5A;
std::string unscramble_mailbox_password(std::string_view stored);

// Lines of a mailbox.rc (LF or CR LF). Lines without name, kind and location are skipped.
std::vector<MailboxDef> parse_mailbox_definitions(std::string_view text);
std::string format_mailbox_definitions(const std::vector<MailboxDef>& defs);

// Why a definition cannot be written faithfully ("" when it can): a comma in name,
// location or user, a line break or NUL anywhere, an empty name or location, a name that
// cannot be an inet.ini key ('=', '[', ']', ';', '#', outer blanks).
std::string mailbox_definition_problem(const MailboxDef& def);

// "%s/mailbox.rc" of the data directory.
std::string mailbox_rc_path(const std::string& data_dir);
// Reads the file; a missing file gives no definitions.
std::vector<MailboxDef> mailboxes_load(const std::string& path);
// Replaces the file (temporary file and rename). False with error set, the old file
// intact, when a definition has a problem or the write fails.
bool mailboxes_save(const std::string& path, const std::vector<MailboxDef>& defs, std::string& error);

// Index of the definition with exactly this name, or -1.
int mailbox_find(const std::vector<MailboxDef>& defs, const std::string& name);
