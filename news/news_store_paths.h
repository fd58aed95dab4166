// Where a group's stored articles live: one directory per group below the save directory,
// one level per name component, with a marker file naming the group, so two groups never
// share a directory (whatever their names have in common).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The marker file of a group directory; it holds the group's full name.
inline constexpr const char* kGroupMarker = ".group";

// The group directory of name below savedir. With create, missing levels are made and the
// marker written. None when the name has no usable component, a level cannot be made, or
// the directory belongs to another group (its marker names another group).
std::optional<std::string> make_newsgroup_path(const std::string& savedir, const std::string& name, bool create);

// True when file name is an article number (all digits).
bool is_article_file_name(const std::string& name);
// "%s/%lld" of the group directory and the number.
std::string article_file_path(const std::string& group_dir, std::int64_t number);

// Unsubscribing: deletes the group's article files (all-digit names only) and its marker,
// then the directory when nothing else is left in it.
void remove_group_files(const std::string& savedir, const std::string& name);

// Expiry of stored articles. expiry_due reads and writes [nntp] last-expire through the
// two callbacks (seconds as decimal text); the first call ever only records the time.
bool expiry_due(const std::string& last_expire, const std::function<void(const std::string&)>& write_last, long now);
// Deletes article files older than days (by modification time); the count deleted.
int expire_group(const std::string& savedir, const std::string& name, int days, long now);
