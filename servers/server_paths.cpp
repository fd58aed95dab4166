/*
 * Joins, resolves, compares and splits path strings. Only real_path and real_directory ask the
 * file system; the rest work on the text alone, so ".." or a symbolic link passes through them
 * unchanged.
 */
#include "servers/server_paths.h"

#include "shell/config.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

std::string data_file_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return join_path(settings().data_dir.empty() ? "." : settings().data_dir, path);
}

std::string path_from(const std::string& base, const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    if (path.empty()) return base;
    return join_path(base, path);
}

std::optional<std::string> real_path(const std::string& path) {
    // c_str() would end at an embedded NUL, and a shorter path than the one given would be
    // resolved.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer realpath allocates its result, which must go back through free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> real_directory(const std::string& path) {
    std::optional<std::string> resolved = real_path(path);
    struct stat st {};
    if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return resolved;
}

bool path_within(const std::string& root, const std::string& path) {
    // The root already ends in '/', so the separator test below would fail: in "/etc" index 1
    // holds 'e'.
    if (root == "/") return !path.empty() && path[0] == '/';
    if (path == root) return true;
    // The separator keeps siblings out: for root "/srv/a", "/srv/a/b" has '/' at index 6 and
    // passes, "/srv/ab" has 'b' and fails.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string directory_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}
