// Access control shared by the FTP and RCP servers: the access list INET.ACL of the data
// directory, which grants users rights on directories, and the FTP password file.
//
// Both files are read afresh on every check, so an edit takes effect at once.
//
// INET.ACL: a line is a rule when it begins with an absolute path ('/'); every other line
// is a comment. A rule is "path user[:letters],user[:letters]...". A path ending in '*'
// is a prefix ("/srv/pub/*" covers everything below /srv/pub); otherwise the target must
// equal the path. Paths and user names are compared exactly (Linux names are
// case-sensitive). Letters are l r w o d; "all" or none grants all five.
#pragma once

#include <string>

enum : unsigned char {
    PERM_LIST = 1,
    PERM_READ = 2,
    PERM_WRITE = 4,
    PERM_OVERWRITE = 8,
    PERM_DELETE = 16,
    PERM_ALL = 31,
};
using PermissionSet = unsigned char;

// The access list of the data directory.
std::string acl_file_path();

// Whether user may reach target, with the rights of the rule that decided in permissions
// (always written). A relative target is taken below current_dir. The first rule that
// matches the target and names the user decides; without one (or without the file) every
// right is given and the result is [servers] acl_default (allow when the file is missing).
bool acl_check(const std::string& target, const std::string& user, PermissionSet& permissions,
               const std::string& current_dir);
// The same with the process's current directory for relative targets.
bool acl_check(const std::string& target, const std::string& user, PermissionSet& permissions);

// The letters of a rule entry as a permission set ("" and "all" give every right).
PermissionSet permissions_from_letters(const std::string& letters);

// True when [servers] passfile has a line for user (name compared without regard to ASCII
// case; the first such line decides) whose crypt(3) hash the password matches. On success
// spelled (when given) is the name as the file writes it: the access list compares names
// exactly, so a login must go on under that spelling, not the client's.
bool password_check(const std::string& user, const std::string& password, std::string* spelled = nullptr);
