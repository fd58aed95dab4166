/*
 * Holds message ids twice, as a list for the order in the file and as a hash set for quick lookup,
 * and moves them between memory and a text file with one id per line. Both copies change together,
 * in add and keep_only.
 */
#include "mail/seen_ids.h"

#include "mail/private_file.h"

#include <cctype>

void SeenIds::add(const std::string& uid) {
    if (uid.empty() || !ids.insert(uid).second) return;
    order.push_back(uid);
}

void SeenIds::keep_only(const std::vector<std::string>& present) {
    const std::unordered_set<std::string> keep(present.begin(), present.end());
    std::vector<std::string> kept;
    // Walking order rather than present keeps the oldest-first sequence, and an id dropped from
    // the list leaves the set as well.
    for (const std::string& uid : order)
        if (keep.count(uid)) kept.push_back(uid);
        else ids.erase(uid);
    order.swap(kept);
}

std::string seen_ids_path(const std::string& user_folder, const std::string& host) {
    std::string name = ".seen-";
    for (const char c : host)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return user_folder + "/" + name;
}

SeenIds seen_ids_load(const std::string& path) {
    SeenIds seen;
    seen.path = path;
    std::string text;
    if (!read_whole_file(path, text)) return seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string uid = text.substr(pos, end - pos);
        if (!uid.empty() && uid.back() == '\r') uid.pop_back();
        // Going through add drops blank lines and repeated ids.
        seen.add(uid);
        pos = end + 1;
    }
    return seen;
}

bool seen_ids_save(const SeenIds& seen, std::string& error) {
    std::string text;
    for (const std::string& uid : seen.order) text += uid + "\n";
    return replace_private_file(seen.path, text, error);
}
