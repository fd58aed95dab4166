// File-system helpers shared by every service: temporary names, copy, append, delete,
// directory creation and listing, current directory, 8.3 short names.
//
// Paths use '/'. Names come back as they are on disk; patterns match without regard to case.
#pragma once

#include "platform/file_io.h"  // write_all, used with these helpers

#include <optional>
#include <string>

// A fresh name "~" + prefix + four upper-case hex digits + ".tmp", in dir or, when dir is
// empty, in the system's temporary directory; out = that directory + "/" + name. The name
// is claimed by creating the file exclusively and the file is deleted again; a process-wide
// counter makes successive calls give different names. False when no name could be made.
bool make_temp_name(const std::string& dir, const std::string& prefix, std::string& out);

// Copies a regular file; the destination gets the source's access and modification times
// (and, when created, its permission bits). The same file under two names (equal text, or
// same device and inode) succeeds at once without touching it. On failure no destination
// is left behind.
bool copy_file(const std::string& source, const std::string& destination);

// Appends source to destination (created when missing); the destination keeps its own
// times. On failure the destination is cut back to its old length. Appending a file to
// itself fails.
bool append_file(const std::string& source, const std::string& destination);

// Removes a file; true when it does not exist afterwards.
bool delete_file(const std::string& path);

// Creates every missing level of path (relative paths start at the current directory).
// On success path becomes the built path (empty parts dropped) and the result is true; when
// a level cannot be created, error box 384 names the path built so far and the result is
// false (path unchanged).
bool make_directory_path(std::string& path);

// Directory search. The mask's last part is a pattern (fnmatch, case-blind; a pattern ending
// in ".*" also matches names without a dot, as "*.*" did); an empty last part means "*".
// "." and "..", and names starting with '.' unless the pattern does, are skipped.
// Results come in byte order of the names. Both pairs share one search; a first call
// abandons the previous one.
//
// find_*_name: the mask's directory part + the name, with "/" appended for a directory.
std::optional<std::string> find_first_name(const std::string& mask);
std::optional<std::string> find_next_name();
// find_*_listing: "%-20.20s %12ld  %02d-%02d-%4d %02d:%02d" with the name ("/" appended
// for a directory), the size in bytes (0 for a directory) and the month, day, year, hours
// and minutes of the last change in local time.
std::optional<std::string> find_first_listing(const std::string& mask);
std::optional<std::string> find_next_listing();

// Skips leading control characters and changes the current directory: 0, or -1 when the
// rest is empty or the change fails.
int change_directory(const std::string& path);

// A directory argument of a remote copy: "." or empty becomes "" (the current directory),
// "/" is the root; anything else must be an existing directory without '*' or '?'.
// 0 acceptable, -1 not.
int check_directory_argument(std::string& path);

// Turns a name into 8.3 form in place: a version suffix after the last ';' is cut off and
// earlier ';' become '-'; all but the last '.' become '-'; the base is cut to 8 characters
// when longer than 8 and the extension to 3; without a '.', the name is cut to 8.
void to_short_name(std::string& name);

// True when names in dir are limited to 8.3 length (the file system's longest name is
// below 12 characters); only there is to_short_name applied.
bool directory_keeps_short_names(const std::string& dir);

