// The kill file: reading its sections, matching, rewriting it whole, the fetch filter.
#include "news/kill_file.h"

#include "mail/mime/decoders.h"
#include "mail/private_file.h"
#include "news/news_groups.h"
#include "platform/ascii.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <utime.h>

namespace {

// An entry is cut to this length as well as the field, so what a longer entry says after it takes
// no part in the match.
constexpr std::size_t kMatchChars = 255;
// Reading and writing share this text, so an author written by append_entry is read back as an
// author. The blank belongs to it and case counts: a line "From:x" is taken as a subject text.
constexpr std::string_view kFromPrefix = "From: ";

// Such a line also ends the section before it, whatever group it names.
bool is_section_line(const std::string& line) { return !line.empty() && line[0] == '/'; }

bool contains_nocase(const std::string& field, const std::string& entry) {
    // Case is folded for ASCII letters only; other bytes must agree exactly.
    return ascii_lower(utf8_prefix(field, kMatchChars)).find(ascii_lower(utf8_prefix(entry, kMatchChars))) !=
           std::string::npos;
}

// Where the group's section line is (compared without case when rewriting), or lines.size().
std::size_t section_start(const std::vector<std::string>& lines, const std::string& group, bool any_case) {
    // The whole line must agree, not just its beginning, so "/comp.lang.c" does not find
    // "/comp.lang.c.moderated".
    const std::string want = "/" + group;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (any_case ? equals_nocase(lines[i], want) : lines[i] == want) return i;
    // Callers test for this value before they use the result as an index.
    return lines.size();
}

// One past the section's last line. For "/a", "x", "/b" and start 0 the result is 2. The scan
// begins behind the section line, which would otherwise end its own section at once; start must be
// a real index.
std::size_t section_end(const std::vector<std::string>& lines, std::size_t start) {
    std::size_t i = start + 1;
    while (i < lines.size() && !is_section_line(lines[i])) ++i;
    return i;
}

// SECURITY: entries come from article headers and typed text; one must stay one line of
// its section. A line break would start new lines, and a subject beginning "/" would open
// another section and carry the group's later entries off with it. Leading slashes go (the
// entry still matches by containment) and line breaks become blanks.
std::string entry_line(const std::string& text, bool subject) {
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    // An author keeps its slashes: "From: " stands before it in the file, so its line cannot open
    // a section.
    if (subject) {
        const std::size_t keep = out.find_first_not_of('/');
        // "//help" becomes "help", and a subject of slashes alone becomes empty, which
        // append_entry then leaves out.
        out.erase(0, keep == std::string::npos ? out.size() : keep);
    }
    return out;
}

void append_entry(std::string& out, std::string_view prefix, const std::string& text, bool subject) {
    const std::string line = entry_line(text, subject);
    if (subject && line.empty()) return;
    out.append(prefix).append(line).push_back('\n');
}

// Copies the half-open range from..to and ends each line with LF. Since kill_split_lines dropped
// the CRs, a rewritten file has plain LF endings, also after a last line that had none.
void append_lines(std::string& out, const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out.append(lines[i]).push_back('\n');
}

// What kill_match answers from. positioned is set only when the group has a section; path, group,
// st and had_file are kept without one too, so that a missing file or section is not looked up
// again for each article.
struct Filter {
    bool positioned = false;
    KillSection section;
    // What the section was taken from, to take it again when either changes.
    std::string path, group;
    struct stat st {};
    bool had_file = false;
};
// One filter for the whole program, shared by kill_position, kill_match, kill_refilter and the
// installed callback. It has no lock, so these calls must not overlap.
Filter g_filter;

// Inode and device notice a file renamed into place, as kill_write_file does it; size and the time
// down to nanoseconds notice an edit in place.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::vector<std::string> kill_split_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // A final LF adds no empty line: "a\n" gives one line, while "a\n\nb" gives three with an
    // empty one in the middle.
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        lines.emplace_back(line);
        // After a last line without LF this is one past the size, which ends the loop.
        at = end + 1;
    }
    return lines;
}

KillSection kill_section(const std::vector<std::string>& lines, const std::string& group) {
    KillSection s;
    const std::size_t start = section_start(lines, group, false);
    if (start == lines.size()) return s;
    s.found = true;
    for (std::size_t i = start + 1, end = section_end(lines, start); i < end; ++i) {
        const std::string& line = lines[i];
        // An empty text is contained in any subject, so a blank line taken as an entry would kill
        // the whole group.
        if (line.empty()) continue;
        if (line.compare(0, kFromPrefix.size(), kFromPrefix) == 0) s.users.push_back(line.substr(kFromPrefix.size()));
        else s.subjects.push_back(line);
    }
    return s;
}

// One hit is enough, and each kind is compared with its own field. A section without entries
// matches nothing.
bool kill_section_matches(const KillSection& s, const std::string& from, const std::string& subject) {
    for (const std::string& u : s.users)
        if (contains_nocase(from, u)) return true;
    for (const std::string& t : s.subjects)
        if (contains_nocase(subject, t)) return true;
    return false;
}

std::string kill_with_section(const std::vector<std::string>& lines, const std::string& group,
                              const std::vector<std::string>& subjects, const std::vector<std::string>& users) {
    const std::size_t start = section_start(lines, group, true);
    // Without an old section both ends are lines.size(): the first copy below then takes the whole
    // file, the last one takes nothing, and the new section lands at the end.
    const std::size_t end = start == lines.size() ? start : section_end(lines, start);
    std::string out;
    append_lines(out, lines, 0, start);
    // With both lists empty the section line goes too, so saving an emptied editor removes the
    // group from the file.
    if (!subjects.empty() || !users.empty()) {
        // The caller's spelling replaces the old line. kill_section compares exactly, so a section
        // found here in another case would otherwise stay unseen by the filter.
        out.append("/").append(group).push_back('\n');
        for (const std::string& t : subjects) append_entry(out, "", t, true);
        for (const std::string& u : users) append_entry(out, kFromPrefix, u, false);
    }
    append_lines(out, lines, end, lines.size());
    return out;
}

std::string kill_with_thread(const std::vector<std::string>& lines, const std::string& group,
                             const std::string& subject) {
    const std::size_t start = section_start(lines, group, true);
    std::string out;
    append_lines(out, lines, 0, start);
    out.append("/").append(group).push_back('\n');
    append_entry(out, "", subject, true);
    // Only the old section line is skipped, as it was just written anew; its entries and all later
    // sections follow unchanged. Adding "b" to "/g", "a", "/h" gives "/g", "b", "a", "/h".
    if (start < lines.size()) append_lines(out, lines, start + 1, lines.size());
    return out;
}

std::string kill_file_path(const std::string& data_dir) {
    // An empty directory gives the bare name, relative to the current directory; joining with "/"
    // would point at the root.
    return data_dir.empty() ? std::string(kKillFileName) : data_dir + "/" + kKillFileName;
}

// A failed reading looks like an empty file here, which suits the filter. A rewrite must go
// through kill_load_for_rewrite, or an unreadable file would be replaced by the new section alone.
std::vector<std::string> kill_read_file(const std::string& path) {
    std::string bytes;
    if (!read_whole_file(path, bytes)) return {};
    return kill_split_lines(bytes);
}

bool kill_write_file(const std::string& path, const std::string& text, std::string& error) {
    if (!replace_private_file(path, text, error)) return false;
    kill_close();  // the filter takes the new section at its next use
    return true;
}

bool kill_load_for_rewrite(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    lines.clear();
    std::string bytes;
    if (read_whole_file(path, bytes)) {
        lines = kill_split_lines(bytes);
        return true;
    }
    // errno is still that of the failed reading, so no other call may come between. A missing file
    // counts as an empty one, which lets the first save create it.
    if (errno == ENOENT) return true;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
}

bool kill_save_section(const std::string& path, const std::string& group, const std::vector<std::string>& subjects,
                       const std::vector<std::string>& users, std::string& error) {
    std::vector<std::string> lines;
    // The && keeps the order: when loading fails nothing is written, and error holds the reason
    // from the step that failed.
    return kill_load_for_rewrite(path, lines, error) &&
           kill_write_file(path, kill_with_section(lines, group, subjects, users), error);
}

bool kill_add_thread(const std::string& path, const std::string& group, const std::string& subject,
                     std::string& error) {
    std::vector<std::string> lines;
    return kill_load_for_rewrite(path, lines, error) &&
           kill_write_file(path, kill_with_thread(lines, group, subject), error);
}

void kill_position(const std::string& path, const std::string& group) {
    kill_close();
    g_filter.path = path;
    g_filter.group = group;
    // The state is taken before the content is read. If the file changes in between, the stored
    // state is the older one and the next comparison in the callback leads to a new reading.
    g_filter.had_file = ::stat(path.c_str(), &g_filter.st) == 0;
    if (!g_filter.had_file) return;
    g_filter.section = kill_section(kill_read_file(path), group);
    g_filter.positioned = g_filter.section.found;
}

bool kill_match(const std::string& from, const std::string& subject) {
    return g_filter.positioned && kill_section_matches(g_filter.section, from, subject);
}

// A fresh Filter also empties path, which no longer equals the callback's path, so the next
// article makes the callback take the section again.
void kill_close() { g_filter = Filter{}; }

std::size_t kill_refilter(const std::string& path, NewsGroup& g) {
    kill_position(path, g.name);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < g.table.size(); ++i) {
        const NewsArticle& a = g.table[i];
        // Articles in other states are passed over and not counted. set_state changes an entry in
        // place and keeps the unread count right, so the positions of this loop stay valid.
        if ((a.state != ARTICLE_UNREAD && a.state != ARTICLE_READ) || !kill_match(a.from, a.subject)) continue;
        set_state(g, i, ARTICLE_UNAVAILABLE);
        ++removed;
    }
    kill_close();
    return removed;
}

void install_news_kill_filter(const std::string& data_dir) {
    const std::string path = kill_file_path(data_dir);
    // The callback holds its own copy of path because it outlives this call. It asks for the
    // file's state at each article but reads the file only when path, group, presence or state
    // differ from those stored.
    set_news_kill_filter([path](const std::string& group, const std::string& from, const std::string& subject) {
        struct stat now {};
        const bool has_file = ::stat(path.c_str(), &now) == 0;
        if (g_filter.path != path || g_filter.group != group || has_file != g_filter.had_file ||
            (has_file && !same_file(now, g_filter.st)))
            kill_position(path, group);
        return kill_match(from, subject);
    });
}

int kill_check_age(const std::string& path, std::int64_t now_seconds) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Size comes first, so a large file is reported at each check and its time is left alone.
    if (st.st_size > kKillFileLarge) return 353;
    // An age of 1209599 seconds is still quiet; 1209600 warns, and the new time then puts the next
    // such warning two weeks off.
    if (now_seconds - static_cast<std::int64_t>(st.st_mtime) < kKillFileStaleSeconds) return 0;
    ::utime(path.c_str(), nullptr);
    return 354;
}
