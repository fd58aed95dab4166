// One-way password hashes of the servers' password file: crypt(3) strings made with
// libcrypt's preferred method (yescrypt "$y$" on current systems, else SHA-512 "$6$").
//
// The file holds "user:hash" lines; the FTP server checks a login against them and the
// tvpasswd tool writes them. No password is ever stored or compared in the clear.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A fresh hash of password with a random salt; nothing when libcrypt cannot make one.
std::optional<std::string> make_password_hash(const std::string& password);

// True when password hashes to stored. A stored text that is not a crypt(3) hash (empty,
// "*", "!...", a clear-text password) never matches.
bool password_matches(const std::string& password, const std::string& stored);

// A user name the file can hold: not empty, at most 63 bytes, no ':' and no blanks or
// control characters.
bool valid_password_user(const std::string& user);

// The lines of a password file with user's line set to "user:hash": the first line whose
// name equals user (compared without regard to ASCII case) is replaced, or the line is
// appended. Other lines are kept as they are.
std::vector<std::string> set_password_line(std::vector<std::string> lines, const std::string& user,
                                           const std::string& hash);

// The user part of a password-file line ("" when the line has no ':').
std::string password_line_user(const std::string& line);
