// Paths named by a peer, made safe before they reach the disk: every directory is resolved
// with realpath (so "..", "." and symbolic links are gone) before the access check or a
// confinement test looks at it, and file names are single names inside such a directory.
#pragma once

#include <optional>
#include <string>

// A setting's path: absolute as it is, relative to the data directory otherwise.
std::string data_file_path(const std::string& path);

// path if absolute, else base + "/" + path; not resolved.
std::string path_from(const std::string& base, const std::string& path);

// The resolved form of an existing directory; nothing when it is missing or not a directory.
std::optional<std::string> real_directory(const std::string& path);

// The resolved form of an existing path (file or directory), or nothing.
std::optional<std::string> real_path(const std::string& path);

// True when path is root or lies below it (both resolved).
bool path_within(const std::string& root, const std::string& path);

// A name that stays in its directory: not empty, not "." or "..", no '/' and no NUL.
bool is_plain_name(const std::string& name);

// The part before the last '/' ("/" when that is the first character, "" when there is
// none) and the part after it.
std::string directory_part(const std::string& path);
std::string name_part(const std::string& path);

// dir + "/" + name without doubling the slash of the root.
std::string join_path(const std::string& dir, const std::string& name);
