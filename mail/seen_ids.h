// The unique ids (UIDL) of the messages already fetched from one POP3 mailbox, kept in a
// small file in the user's folder: new mail is told by its id, not by a count, and a
// message left on the server is not fetched again.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

struct SeenIds {
    std::string path;
    std::vector<std::string> order;  // file order, oldest first
    std::unordered_set<std::string> ids;

    bool contains(const std::string& uid) const { return ids.count(uid) != 0; }
    void add(const std::string& uid);
    // Forgets ids the server no longer has (messages deleted elsewhere).
    void keep_only(const std::vector<std::string>& present);
};

// ".seen-" and the host (characters other than letters, digits, '.', '-' as '_') in the
// user's folder.
std::string seen_ids_path(const std::string& user_folder, const std::string& host);
// A missing file gives an empty set.
SeenIds seen_ids_load(const std::string& path);
bool seen_ids_save(const SeenIds& seen, std::string& error);
