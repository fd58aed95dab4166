/*
 * Answers two questions for the servers: may this user reach this path, and does this password fit
 * this name. acl_check brings the target into a normal absolute form, then reads the access list
 * from the top, testing the path of a rule first and its user list second, and turns the letters
 * it finds into permission bits. password_check scans the password file for the name and has the
 * stored hash compared. Nothing is kept between calls; file names and defaults come from
 * settings().
 */
#include "servers/access.h"

#include "servers/password_hash.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "shell/config.h"
#include "log/console_log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

// Characters kept of one line; user entries beyond this are not seen.
constexpr std::size_t kAclLineMax = 511;

bool debug_on() { return settings().console.debug; }

// Lines end at CR or LF; the rest of an overlong line is dropped.
bool read_acl_line(std::istream& in, std::string& line) {
    line.clear();
    char c;
    // Tells a last line without a line end, which still counts, from the end of the file. A CR LF
    // pair yields an extra empty line, which acl_check skips.
    bool any = false;
    while (in.get(c)) {
        any = true;
        if (c == '\n' || c == '\r') return true;
        if (line.size() < kAclLineMax) line.push_back(c);
    }
    return any;
}

// Stops at one character so that the root "/" survives.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The absolute, lexically normal form the rules are compared with ("" for no target).
std::string normal_target(const std::string& target, const std::string& current_dir) {
    if (target.empty()) return {};
    const std::string absolute = path_from(current_dir, target);
    // An empty result matches no rule, so acl_check falls through to the default.
    if (absolute.empty() || absolute[0] != '/') return {};
    // Works on the text alone, so the target need not exist: "/srv/pub/../x/" becomes "/srv/x".
    return without_trailing_slash(std::filesystem::path(absolute).lexically_normal().string());
}

bool rule_matches(const std::string& rule_path, const std::string& target) {
    const std::size_t star = rule_path.find('*');
    if (star != std::string::npos) return target.size() >= star && target.compare(0, star, rule_path, 0, star) == 0;
    return without_trailing_slash(std::filesystem::path(rule_path).lexically_normal().string()) == target;
}

struct Entry {
    std::string user;
    std::string letters;
    // Set when a colon was present: "ann" is given PERM_ALL directly, "ann:lr" goes through its
    // letters.
    bool has_letters = false;
};

Entry parse_entry(const std::string& text) {
    Entry e;
    const std::size_t colon = text.find(':');
    e.user = text.substr(0, colon);
    if (colon != std::string::npos) {
        e.letters = text.substr(colon + 1);
        e.has_letters = true;
    }
    return e;
}

// The entry for user in the rule's list, if it names the user.
std::optional<Entry> entry_for(const std::string& list, const std::string& user) {
    std::string compact;
    // Blanks are dropped first, so "ann:lr, bob" reads as "ann:lr,bob".
    std::copy_if(list.begin(), list.end(), std::back_inserter(compact), [](char c) { return c != ' ' && c != '\t'; });
    std::size_t start = 0;
    // With "a:r,b" start goes 0, 4, 6 and the loop ends past the size of 5.
    while (start <= compact.size()) {
        std::size_t comma = compact.find(',', start);
        if (comma == std::string::npos) comma = compact.size();
        Entry e = parse_entry(compact.substr(start, comma - start));
        // An entry without a name, as between two commas, matches nobody, not even an empty user.
        if (!e.user.empty() && e.user == user) return e;
        start = comma + 1;
    }
    return std::nullopt;
}

std::string current_directory() {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::current_path(ec);
    return ec ? std::string("/") : p.string();
}

}  // namespace

std::string acl_file_path() { return data_file_path("INET.ACL"); }

PermissionSet permissions_from_letters(const std::string& letters) {
    // "all" must be tested as a whole word; letter by letter it would give only PERM_LIST.
    if (letters.empty() || letters == "all") return PERM_ALL;
    PermissionSet p = 0;
    for (char c : letters) {
        switch (c) {
        case 'l': p |= PERM_LIST; break;
        case 'r': p |= PERM_READ; break;
        case 'w': p |= PERM_WRITE; break;
        case 'o': p |= PERM_OVERWRITE; break;
        case 'd': p |= PERM_DELETE; break;
        // Unknown letters add nothing: "lr" gives 1 | 2 = 3, "x" gives 0.
        default: break;
        }
    }
    return p;
}

bool acl_check(const std::string& target, const std::string& user, PermissionSet& permissions,
               const std::string& current_dir) {
    std::ifstream in(acl_file_path(), std::ios::binary);
    if (!in) {
        permissions = PERM_ALL;
        return true;
    }
    const std::string normal = normal_target(target, current_dir);
    if (debug_on()) console_logf("ACL: target is '%s'", normal.c_str());
    std::string line;
    while (read_acl_line(in, line)) {
        if (line.empty() || line[0] != '/') continue;
        if (debug_on()) console_logf("ACL: %s", line.c_str());
        // The path ends at the first blank, so a rule cannot name a path that contains one.
        const std::size_t blank = line.find_first_of(" \t");
        const std::string rule_path = line.substr(0, blank);
        if (normal.empty() || !rule_matches(rule_path, normal)) continue;
        if (blank == std::string::npos) continue;
        // SECURITY: the first rule that covers the target and names the user decides; a
        // rule that does not name the user decides nothing.
        if (const std::optional<Entry> e = entry_for(line.substr(blank + 1), user)) {
            permissions = e->has_letters ? permissions_from_letters(e->letters) : PermissionSet{PERM_ALL};
            return true;
        }
    }
    // The rights are full even when the default below refuses, so callers must look at the result
    // first.
    permissions = PERM_ALL;
    // SECURITY: a target no rule speaks of is governed by [servers] acl_default.
    return settings().servers.acl_allow_default;
}

bool acl_check(const std::string& target, const std::string& user, PermissionSet& permissions) {
    return acl_check(target, user, permissions, current_directory());
}

bool password_check(const std::string& user, const std::string& password, std::string* spelled) {
    const std::string& setting = settings().servers.passfile;
    std::ifstream in;
    // With no file configured the stream stays closed and takes the same failure path as a file
    // that cannot be opened.
    if (!setting.empty()) in.open(data_file_path(setting), std::ios::binary);
    if (!in.is_open()) {
        console_log("FTP security: unable to open password file!");
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Cuts the CR of a CR LF file, which would otherwise become part of the hash.
        if (const std::size_t cr = line.find('\r'); cr != std::string::npos) line.resize(cr);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || !equals_nocase(line.substr(0, colon), user)) continue;
        // SECURITY: the stored form is a one-way hash; the password itself is never kept
        // or logged.
        if (!password_matches(password, line.substr(colon + 1))) return false;
        // Written only on success; after a failure the caller's string is unchanged.
        if (spelled) *spelled = line.substr(0, colon);
        return true;
    }
    console_logf("FTP: login failure (%s)", user.c_str());
    return false;
}
