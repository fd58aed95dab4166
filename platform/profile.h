// Private-profile files (inet.ini): sections in square brackets, "key=value" lines, read and
// written one key at a time, the file always named by its full path.
//
// Reading rules:
// - section and key names are compared without regard to case;
// - a line whose first non-blank character is ';' or '#' is a comment; a line that is neither
//   a section header ("[name]") nor contains '=' is ignored, as are keys before any section;
// - the value is the text after the first '=', surrounding blanks trimmed and one pair of
//   enclosing double quotes removed;
// - when a section appears more than once, its parts are searched in file order and the first
//   line naming the key wins;
// - a missing or unreadable file behaves like an empty one.
//
// Parsed files are cached by path and by (device, inode, size, mtime, ctime), so the many reads
// at start-up parse the file once; a write through this module drops the cached copy.
//
// This header has no Qt types.
#pragma once

#include <cstddef>
#include <string>

// The value of [section] key, or default_value when the file, the section or the key is
// missing. A key present with an empty value gives "". The result is cut to max_chars bytes
// (never inside a UTF-8 sequence).
std::string get_profile_string(const std::string& section, const std::string& key,
                               const std::string& default_value, const std::string& file,
                               std::size_t max_chars = 255);

// The value's leading decimal number (an optional '-' and digits), pulled into the range of
// int. A missing key or an empty value gives default_value; a value that does not start with a
// number gives 0, as the classic call does.
int get_profile_int(const std::string& section, const std::string& key, int default_value,
                    const std::string& file);

// True when [section] key is present (with any value, empty included).
bool profile_has_key(const std::string& section, const std::string& key, const std::string& file);

// Sets [section] key to value. Every other byte of the file is kept: comments, blank lines,
// unknown sections and keys, their order and their line ends. An existing key gets its value
// replaced in place; a missing key is added after the last key line of its section; a missing
// section is added at the end of the file; a missing file is created (mode 0600). A value with
// blanks at either end, or enclosed in double quotes, is written inside double quotes so that
// it reads back unchanged. The file is replaced atomically (temporary file in the same
// directory, then rename) and keeps its permissions; a symbolic link is followed.
// Returns false, leaving the file untouched, when the write fails or when a name or the value
// could not be read back as written (line breaks or NUL anywhere; '=' or ']' or a leading ';',
// '#' or '[' in a name; empty names).
bool write_profile_string(const std::string& section, const std::string& key,
                          const std::string& value, const std::string& file);

// Removes every line that sets [section] key; the rest of the file is kept byte for byte.
// Returns true when the key is absent afterwards.
bool delete_profile_key(const std::string& section, const std::string& key, const std::string& file);
