// Group directories of the news store.
#include "news/news_store_paths.h"

#include "shell/file_helpers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Turns a group name into a directory below the save directory and looks after the article files
// in it. Removal and expiry both get their directory from make_newsgroup_path, which refuses one
// whose marker names another group. Within it only files with all-digit names are handled as
// articles, so the marker and other files are passed over. The time of the last expiry is kept by
// the caller, which hands it to expiry_due as text and stores the new one through a callback.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The added '.' ends the last part, and empty parts are dropped: "comp..lang.c++" gives comp, lang
// and c~~. As dots split and '/' becomes '~', no part can be ".." or lead out of the save
// directory.
std::vector<std::string> components_of(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : name + ".") {
        if (c == '.') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        part += std::isalnum(u) || c == '-' ? c : '~';
    }
    return parts;
}

// Line ends are stripped because write_marker adds one; otherwise the comparison with the group
// name would fail.
std::optional<std::string> marker_of(const std::string& dir) {
    std::ifstream in(dir + "/" + kGroupMarker, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string name = text.str();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

bool write_marker(const std::string& dir, const std::string& name) {
    std::ofstream out(dir + "/" + kGroupMarker, std::ios::binary | std::ios::trunc);
    out << name << '\n';
    // Flushed here so that a write error shows in the result, not unnoticed when the stream
    // closes.
    return static_cast<bool>(out.flush());
}

}  // namespace

std::optional<std::string> make_newsgroup_path(const std::string& savedir, const std::string& name, bool create) {
    const std::vector<std::string> parts = components_of(name);
    // A name such as "..." has no parts; going on would yield the save directory itself as the
    // group's directory.
    if (parts.empty() || savedir.empty()) return std::nullopt;
    std::string path = savedir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A copy of each part, since it may be cut: "announcements" and "announcer" both become
    // "announce", and the marker then decides who owns the directory.
    for (std::string part : parts) {
        // Long names are kept where the file system keeps them; only a short-name file
        // system gets the 8-character levels.
        if (directory_keeps_short_names(path) && part.size() > 8) part.resize(8);
        path += "/" + part;
        if (is_directory(path)) continue;
        if (!create) return std::nullopt;
        // Another process may create the level between the test and mkdir; that counts as success
        // if it is a directory.
        if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && is_directory(path))) return std::nullopt;
    }
    // SECURITY: the names are the server's; a directory claimed by another group is never
    // shared, so one group's files are not shown, skipped or deleted for another's.
    const std::optional<std::string> owner = marker_of(path);
    if (owner) return *owner == name ? std::optional<std::string>(path) : std::nullopt;
    // An unmarked directory is accepted, but only create claims it.
    if (create && !write_marker(path, name)) return std::nullopt;
    return path;
}

bool is_article_file_name(const std::string& name) {
    // 18 digits always fit a signed 64-bit number.
    if (name.empty() || name.size() > 18) return false;
    for (char c : name)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string article_file_path(const std::string& group_dir, std::int64_t number) {
    return group_dir + "/" + std::to_string(number);
}

namespace {

template <typename F>
void for_each_article_file(const std::string& dir, F f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are collected and the directory closed before f runs, because f may delete files and
    // that must not disturb the scan.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (is_article_file_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) f(dir + "/" + n);
}

}  // namespace

void remove_group_files(const std::string& savedir, const std::string& name) {
    const std::optional<std::string> dir = make_newsgroup_path(savedir, name, false);
    if (!dir) return;
    for_each_article_file(*dir, [](const std::string& p) { ::unlink(p.c_str()); });
    // The marker has to go first, as rmdir removes only an empty directory. Removing comp.lang
    // while comp.lang.c is stored leaves the level c, so rmdir fails and the marker is written
    // again.
    const std::string marker = *dir + "/" + kGroupMarker;
    ::unlink(marker.c_str());
    if (::rmdir(dir->c_str()) != 0) write_marker(*dir, name);  // other files stay; so does the claim
}

bool expiry_due(const std::string& last_expire, const std::function<void(const std::string&)>& write_last, long now) {
    const long last = std::strtol(last_expire.c_str(), nullptr, 10);
    // Empty or non-numeric text reads as 0 and only records the time. With last 1000000, a call at
    // 1086399 is too early and one at 1086400 is due.
    if (last != 0 && now - last < 86400) return false;
    write_last(std::to_string(now));
    return last != 0;
}

int expire_group(const std::string& savedir, const std::string& name, int days, long now) {
    const std::optional<std::string> dir = make_newsgroup_path(savedir, name, false);
    if (!dir) return 0;
    // Widened before multiplying, since 30000 days are 2592000000 seconds, more than a 32-bit int
    // holds.
    const long limit = static_cast<long>(days) * 86400;
    int deleted = 0;
    for_each_article_file(*dir, [&](const std::string& p) {
        struct stat st {};
        // At 7 days the limit is 604800 seconds, and a file exactly that old stays. A file with
        // time 0 is kept, and only successful deletions count.
        if (::stat(p.c_str(), &st) == 0 && st.st_mtime != 0 && now - st.st_mtime > limit && ::unlink(p.c_str()) == 0)
            ++deleted;
    });
    return deleted;
}
