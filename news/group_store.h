// The newsgroup list store: the table `groups` (groupname, subscribe 'YES'/'NO', groupid
// "%08lu") in the SQLite file groups.dbf of the data directory, in case-blind name order
// without duplicates, and the download of the server's full list into it.
//
// Every statement takes names as bound values. A download is one transaction: the table
// is replaced only after the whole list was read, and it keeps every subscription.
#pragma once

#include <functional>
#include <string>
#include <vector>

class NntpLink;

// Opens (creating when missing) the database file; false when it cannot be opened, after
// reporting. Later calls then fail quietly.
bool group_store_start(const std::string& path);
void group_store_stop();
bool group_store_started();
// True when the database file holds the group table.
bool group_store_table_exists(const std::string& path);
std::vector<std::string> group_store_subscribed_names();
bool group_store_subscribe(const std::string& name);
bool group_store_unsubscribe(const std::string& name);
// Every name in table order; a sink answering false skips the rest of its block of 400.
void group_store_all_names(const std::function<bool(const std::string&)>& sink);
// The download on a connected link: LIST, then the merge. Progress texts go to progress.
bool group_store_download_list(NntpLink& link, const std::function<void(const std::string&)>& progress);
// The merge half of the download, for lines already read (each a LIST ACTIVE line).
bool group_store_replace_list(const std::vector<std::string>& lines,
                              const std::function<void(const std::string&)>& progress);
// The table's file is two weeks old or more; answering yes resets its time.
bool group_store_is_old(const std::string& path);
