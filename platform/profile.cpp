/*
 * Reads and changes single keys in INI-style files. A read goes through lookup, which compares the
 * file's present status with the stamp stored beside its parsed sections and parses again only
 * when they differ. A write goes through rewrite, which works on the raw lines instead of the
 * parsed form, so untouched lines go back as they were, and then swaps the file by a rename. Both
 * paths judge lines with classify, which keeps reading and writing in agreement. The cache and its
 * mutex are the state they share.
 */
#include "platform/profile.h"
#include "platform/ascii.h"

#include "platform/file_io.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) { return trim_blanks(s, kBlanks); }

std::string lower(std::string_view s) { return ascii_lower(s); }

// As the parsed sections are keyed: ASCII case only, whatever the locale.
bool same_name(std::string_view a, std::string_view b) { return lower(trim(a)) == lower(trim(b)); }

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// ---------------------------------------------------------------- lines of a profile file

struct RawLine {
    std::string text;  // without its line end
    std::string eol;   // "\r\n", "\n", or "" for a last line without one
};

// Cuts the bytes so that join_lines gives them back exactly, mixed line ends included. "a\r\nb"
// becomes "a" with "\r\n" and "b" with an empty end; a final newline adds no extra empty line.
std::vector<RawLine> split_lines(std::string_view bytes) {
    std::vector<RawLine> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({std::string(bytes.substr(pos)), ""});
            break;
        }
        const bool crlf = nl > pos && bytes[nl - 1] == '\r';
        const auto end = crlf ? nl - 1 : nl;
        lines.push_back({std::string(bytes.substr(pos, end - pos)), crlf ? "\r\n" : "\n"});
        pos = nl + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<RawLine>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.text + l.eol;
    return out;
}

enum class LineKind { other, section, key };

// The views point into the text given to classify, so use them before that line is changed or
// freed.
struct LineInfo {
    LineKind kind = LineKind::other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed and unquoted
    std::size_t value_start = 0;  // offset of the value's first character in the line
};

// The order of the tests matters: a comment containing '=' must not become a key, and a line
// starting with '[' is either a header or nothing. Text behind the first ']' is ignored.
LineInfo classify(std::string_view text) {
    LineInfo info;
    const auto t = trim(text);
    if (t.empty() || t.front() == ';' || t.front() == '#') return info;
    if (t.front() == '[') {
        const auto close = t.find(']');
        if (close == std::string_view::npos) return info;
        info.kind = LineKind::section;
        info.name = trim(t.substr(1, close - 1));
        return info;
    }
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return info;
    info.name = trim(text.substr(0, eq));
    if (info.name.empty()) return info;
    info.kind = LineKind::key;
    // The offset counts from the start of the untrimmed line, since set_key cuts that same text.
    // For "k =  v" the '=' is at 2 and the value starts at 5.
    const auto after = text.find_first_not_of(kBlanks, eq + 1);
    info.value_start = after == std::string_view::npos ? text.size() : after;
    info.value = unquote(trim(text.substr(eq + 1)));
    return info;
}

// ---------------------------------------------------------------- parsed files and the cache

// lower-case section → lower-case key → value; the first line naming a key wins.
using Sections = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// A repeated header finds the same inner map again, and emplace leaves an existing key alone, so
// the first line wins across all parts of a section. The pointer to the current map stays valid
// while sections are added, because unordered_map does not move its elements.
Sections parse(std::string_view bytes) {
    // With the mark left in place, a header on the first line would not start with '[' and would
    // be missed.
    if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
    Sections sections;
    std::unordered_map<std::string, std::string>* current = nullptr;
    for (const auto& line : split_lines(bytes)) {
        const auto info = classify(line.text);
        if (info.kind == LineKind::section)
            current = &sections[lower(info.name)];
        else if (info.kind == LineKind::key && current)
            current->emplace(lower(info.name), std::string(info.value));
    }
    return sections;
}

struct Stamp {
    dev_t dev{};
    ino_t ino{};
    off_t size{};
    timespec mtime{};
    timespec ctime{};
};

bool operator==(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool operator==(const Stamp& a, const Stamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

Stamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

struct CachedFile {
    Stamp stamp;
    Sections sections;
};

// Also held during a whole rewrite. It is not recursive, so code running under it, such as
// sections_of or an edit, must not call the public functions.
std::mutex cache_mutex;
std::unordered_map<std::string, CachedFile> cache;

// The whole file, or nothing when it cannot be opened; st receives the opened file's status.
std::optional<std::string> read_whole_file(const std::string& path, struct stat* st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    bool ok = ::fstat(fd, st) == 0;
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

// The parsed file from the cache, re-read when the file changed; nullptr when it is missing
// or unreadable. Call with cache_mutex held.
const Sections* sections_of(const std::string& file) {
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        cache.erase(file);
        return nullptr;
    }
    // An unchanged stamp costs one stat call and no read. The returned pointer leads into the
    // cache, so it is good only until the lock is released.
    if (auto it = cache.find(file); it != cache.end() && it->second.stamp == stamp_of(st))
        return &it->second.sections;
    // st is filled again from the opened descriptor, so the stamp stored below belongs to the file
    // that was read, even if the path was replaced after the stat above.
    auto bytes = read_whole_file(file, &st);
    if (!bytes) {
        cache.erase(file);
        return nullptr;
    }
    auto& entry = cache[file];
    entry = {stamp_of(st), parse(*bytes)};
    return &entry.sections;
}

std::optional<std::string> lookup(const std::string& section, const std::string& key, const std::string& file) {
    std::lock_guard lock(cache_mutex);
    const Sections* sections = sections_of(file);
    if (!sections) return std::nullopt;
    const auto s = sections->find(lower(trim(section)));
    if (s == sections->end()) return std::nullopt;
    const auto k = s->second.find(lower(trim(key)));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

// Cuts by bytes, then steps back to the start of a character that would be split. For the bytes 61
// C3 A9 and a limit of 2, s[2] is a continuation byte, so n goes to 1 and "a" remains.
std::string cut_to(std::string s, std::size_t max_chars) {
    if (s.size() <= max_chars) return s;
    std::size_t n = max_chars;
    // Do not leave half a UTF-8 sequence behind (continuation bytes are 10xxxxxx).
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
    // Still on a continuation byte after three steps means the text is not valid UTF-8, so the
    // plain byte limit applies.
    if (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = max_chars;
    s.resize(n);
    return s;
}

// ---------------------------------------------------------------- writing

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Line breaks are looked for in the untrimmed name, since trimming would hide a carriage return at
// its edge. A ']' would end the header early on reading.
bool valid_section_name(std::string_view s) {
    const auto t = trim(s);
    return !t.empty() && !has_line_break_or_nul(s) && t.find(']') == t.npos;
}

bool valid_key_name(std::string_view k) {
    const auto t = trim(k);
    return !t.empty() && !has_line_break_or_nul(k) && t.find('=') == t.npos && t.front() != ';' &&
           t.front() != '#' && t.front() != '[';
}

// The value as it must stand in the file to read back unchanged.
std::string encoded_value(const std::string& value) {
    if (value.empty()) return value;
    const bool blank_edge = kBlanks.find(value.front()) != kBlanks.npos || kBlanks.find(value.back()) != kBlanks.npos;
    // A value with quotes of its own gets a second pair, because unquote takes one pair away on
    // reading.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    return blank_edge || quoted ? '"' + value + '"' : value;
}

std::string line_end_style(const std::vector<RawLine>& lines) {
    for (const auto& l : lines)
        if (!l.eol.empty()) return l.eol;
    return "\n";
}

// One pass finds both the key's line, searched in every part of the section, and the place for a
// new line, which lies in the first part only: behind its last key, or behind the header when it
// has none. Then one of three cases applies: replace, insert, or append a new section.
void set_key(std::vector<RawLine>& lines, const std::string& section, const std::string& key,
             const std::string& value) {
    const std::string eol = line_end_style(lines);
    std::optional<std::size_t> key_line, insert_after;
    bool in_target = false, in_first_part = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto info = classify(lines[i].text);
        if (info.kind == LineKind::section) {
            in_target = same_name(info.name, section);
            in_first_part = in_target && !insert_after;
            if (in_first_part) insert_after = i;
        } else if (info.kind == LineKind::key && in_target) {
            if (!key_line && same_name(info.name, key)) key_line = i;
            if (in_first_part) insert_after = i;
        }
    }
    const std::string written = std::string(trim(key)) + '=' + encoded_value(value);
    if (key_line) {
        auto& text = lines[*key_line].text;
        const auto info = classify(text);
        // Blanks after '=' stay, so "k = old" becomes "k = new". For an empty value they go too,
        // leaving "k =".
        std::size_t keep = info.value_start;
        if (value.empty()) keep = text.find('=') + 1;
        text = text.substr(0, keep) + encoded_value(value);
        return;
    }
    if (insert_after) {
        // A last line without an end needs one first, or the new line would be glued to it.
        if (lines[*insert_after].eol.empty()) lines[*insert_after].eol = eol;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_after) + 1, RawLine{written, eol});
        return;
    }
    if (!lines.empty()) {
        if (lines.back().eol.empty()) lines.back().eol = eol;
        if (!trim(lines.back().text).empty()) lines.push_back({"", eol});
    }
    lines.push_back({'[' + std::string(trim(section)) + ']', eol});
    lines.push_back({written, eol});
}

// Removes the key's lines; returns whether any was removed.
bool remove_key(std::vector<RawLine>& lines, const std::string& section, const std::string& key) {
    bool in_target = false;
    const auto before = lines.size();
    // in_target carries over from a header to the lines behind it, so the lines must be visited in
    // file order.
    std::erase_if(lines, [&](const RawLine& line) {
        const auto info = classify(line.text);
        if (info.kind == LineKind::section) in_target = same_name(info.name, section);
        return info.kind == LineKind::key && in_target && same_name(info.name, key);
    });
    return lines.size() != before;
}

// The file that a write must replace: the target of a symbolic link, else the path itself.
std::string write_target(const std::string& file) {
    std::error_code ec;
    // Renaming over the link itself would replace it with a plain file and leave its target
    // unchanged.
    if (std::filesystem::is_symlink(file, ec)) {
        auto resolved = std::filesystem::weakly_canonical(file, ec);
        if (!ec) return resolved.string();
    }
    return file;
}

// Replaces path with bytes through a temporary file in the same directory; keeps the mode
// (and, where allowed, the owner) of the existing file.
bool replace_file(const std::string& path, const std::string& bytes, const struct stat* existing) {
    const std::filesystem::path p(path);
    // The temporary file must lie on the same file system for rename to replace the target in one
    // step; a bare file name means the current directory.
    const auto dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    std::string tmp = (dir / ("." + p.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, existing ? (existing->st_mode & 07777) : 0600) == 0;
    if (ok && existing && ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        // Not permitted for another owner: the file becomes ours, with the same mode.
    }
    // The data is forced to disk before the rename, so that a crash does not leave the name
    // pointing at unfinished contents.
    ok = ok && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Applies edit to the file's lines and writes the result when edit says it changed something.
template <typename Edit>
bool rewrite(const std::string& file, Edit edit) {
    if (file.empty()) return false;
    const std::string target = write_target(file);
    // Held from reading to replacing, so two threads writing different keys cannot undo each
    // other's change.
    std::lock_guard lock(cache_mutex);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    std::string bytes;
    if (exists) {
        auto read = read_whole_file(target, &st);
        if (!read) return false;  // never replace what could not be read
        bytes = std::move(*read);
    }
    const std::string bom = bytes.starts_with(kUtf8Bom) ? std::string(kUtf8Bom) : std::string();
    auto lines = split_lines(std::string_view(bytes).substr(bom.size()));
    // No change counts as success and leaves the file and its times alone.
    if (!edit(lines)) return true;
    const bool ok = replace_file(target, bom + join_lines(lines), exists ? &st : nullptr);
    // Readers may have cached the file under the link's name or under the resolved one.
    cache.erase(file);
    cache.erase(target);
    return ok;
}

}  // namespace

std::string get_profile_string(const std::string& section, const std::string& key,
                               const std::string& default_value, const std::string& file,
                               std::size_t max_chars) {
    return cut_to(lookup(section, key, file).value_or(default_value), max_chars);
}

int get_profile_int(const std::string& section, const std::string& key, int default_value,
                    const std::string& file) {
    const auto text = lookup(section, key, file);
    if (!text || text->empty()) return default_value;
    int value = 0;
    const auto* first = text->data();
    const auto [end, ec] = std::from_chars(first, first + text->size(), value);
    // On overflow from_chars stores nothing, so the sign of the text picks the limit:
    // "99999999999" gives INT_MAX. A leading '+' is not accepted as part of a number, so "+5"
    // gives 0.
    if (ec == std::errc::result_out_of_range) return text->front() == '-' ? INT_MIN : INT_MAX;
    if (ec != std::errc()) return 0;
    (void)end;
    return value;
}

bool profile_has_key(const std::string& section, const std::string& key, const std::string& file) {
    return lookup(section, key, file).has_value();
}

bool write_profile_string(const std::string& section, const std::string& key,
                          const std::string& value, const std::string& file) {
    if (!valid_section_name(section) || !valid_key_name(key) || has_line_break_or_nul(value)) return false;
    return rewrite(file, [&](std::vector<RawLine>& lines) {
        set_key(lines, section, key, value);
        return true;
    });
}

bool delete_profile_key(const std::string& section, const std::string& key, const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return true;
    return rewrite(file, [&](std::vector<RawLine>& lines) { return remove_key(lines, section, key); });
}
