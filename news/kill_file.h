// The kill file INETNEWS.KIL: per-group sections of subject and author texts whose articles
// are not listed. Lines before the first section belong to nobody and are kept as they are.
//
//   /comp.lang.c          a section line opens the section of that group (case counts)
//   From: spammer         an author text
//   make money fast       any other non-empty line: a subject text
//
// An entry kills an article when its text is contained in the field (ASCII case ignored,
// the first 255 characters of each): "Help" as a subject is not killed by an entry "need help".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kKillFileName = "INETNEWS.KIL";
inline constexpr std::int64_t kKillFileLarge = 16384;          // warning 353 above this
inline constexpr std::int64_t kKillFileStaleSeconds = 1209600; // warning 354 at two weeks

// The file's lines, CR and LF removed, each kept whole however long.
std::vector<std::string> kill_split_lines(std::string_view bytes);

struct KillSection {
    bool found = false;
    std::vector<std::string> subjects;
    std::vector<std::string> users;  // without "From: "
};
// The entries of the first section whose line is "/" + group exactly.
KillSection kill_section(const std::vector<std::string>& lines, const std::string& group);

// True when one of the section's entries is contained in its field.
bool kill_section_matches(const KillSection& s, const std::string& from, const std::string& subject);

// The file's text with the group's section replaced by these entries: the first section
// line naming the group in any case is dropped with its lines; the new section (only when
// it has entries) takes its place, or goes at the end when there was none.
std::string kill_with_section(const std::vector<std::string>& lines, const std::string& group,
                              const std::vector<std::string>& subjects, const std::vector<std::string>& users);
// The file's text with one subject added at the head of the group's section (a new
// section at the end when the group has none); its other entries follow.
std::string kill_with_thread(const std::vector<std::string>& lines, const std::string& group,
                             const std::string& subject);

// data_dir + "/INETNEWS.KIL".
std::string kill_file_path(const std::string& data_dir);
// The file's lines; an empty list when it does not exist or cannot be read.
std::vector<std::string> kill_read_file(const std::string& path);
// Replaces the file with text: written beside it, synced and renamed over it, so a full
// disk or a crash leaves the old file whole. False (error says why) with the file untouched.
bool kill_write_file(const std::string& path, const std::string& text, std::string& error);

// For a rewrite: the file's lines (none when it does not exist yet); false (error says why)
// when it is there but cannot be read, so that nothing of it is lost.
bool kill_load_for_rewrite(const std::string& path, std::vector<std::string>& lines, std::string& error);
// The editor's OK: the group's section of the file at path becomes these entries.
bool kill_save_section(const std::string& path, const std::string& group, const std::vector<std::string>& subjects,
                       const std::vector<std::string>& users, std::string& error);
// Kills a thread: its subject goes at the head of the group's section of the file at path.
bool kill_add_thread(const std::string& path, const std::string& group, const std::string& subject,
                     std::string& error);

// ---- the filter ----

// Takes the group's section of the file (nothing is filtered when the file or the section
// is missing); kill_match then answers from it until kill_close.
void kill_position(const std::string& path, const std::string& group);
bool kill_match(const std::string& from, const std::string& subject);
void kill_close();

struct NewsGroup;
// After the file was edited: every listed article of the open group that its section now
// kills (by the stored subject) becomes unavailable; the number of articles taken out.
std::size_t kill_refilter(const std::string& path, NewsGroup& g);

// The news engine's kill filter, reading data_dir's kill file: the section is taken again
// whenever the group or the file changes.
void install_news_kill_filter(const std::string& data_dir);

// The warning due at session start: 353 for a large file, else 354 (and the file's time set
// to now) when it was not changed for two weeks; 0 for none or no file.
int kill_check_age(const std::string& path, std::int64_t now_seconds);
