// The group-list merge: any LIST lines, after any subscriptions, leave a table without two
// names equal but for case, every name a line gave, and every subscription kept.
#include "news/group_store.h"


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {


// ASCII case folded over every byte (names may hold NUL bytes), as SQLite's NOCASE does.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            return fold(static_cast<unsigned char>(x)) < fold(static_cast<unsigned char>(y));
        });
    }
};

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\f');
    const std::vector<std::string> subscribe = split(text.substr(0, cut == std::string_view::npos ? 0 : cut));
    const std::vector<std::string> lines = split(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!group_store_start(":memory:")) __builtin_trap();
    std::set<std::string> wanted;
    for (const std::string& n : subscribe)
        if (!n.empty() && n.find('\0') == std::string::npos && group_store_subscribe(n)) wanted.insert(n);
    if (!group_store_replace_list(lines, {})) __builtin_trap();
    std::set<std::string, NoCase> names;
    group_store_all_names([&](const std::string& n) {
        if (!names.insert(n).second) __builtin_trap();  // twins differing in case only
        return true;
    });
    for (const std::string& l : lines) {
        const std::string name = l.substr(0, l.find_first_of(" \t"));
        if (!name.empty() && name.find('\0') == std::string::npos && !names.count(name)) __builtin_trap();
    }
    const std::vector<std::string> kept = group_store_subscribed_names();
    const std::set<std::string, NoCase> kept_set(kept.begin(), kept.end());
    for (const std::string& n : wanted)
        if (!kept_set.count(n)) __builtin_trap();
    group_store_stop();
    return 0;
}
