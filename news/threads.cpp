// Threads by References, with the subject as the fallback for articles outside any.
#include "news/threads.h"

#include "news/news_store_paths.h"
#include "shell/file_helpers.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace {

// Entries in other states keep their table index but take no part in threads.
bool listed(const NewsArticle& a) { return a.state == ARTICLE_UNREAD || a.state == ARTICLE_READ; }

// Entries and Message-IDs as one set of nodes joined by union-find.
class Links {
public:
    // Nodes 0 to entries-1 are the table entries; Message-IDs get the numbers after them, as they
    // are met.
    explicit Links(std::size_t entries) : parent_(entries) { std::iota(parent_.begin(), parent_.end(), 0); }
    std::size_t id(const std::string& message_id) {
        const auto [it, added] = ids_.emplace(message_id, parent_.size());
        if (added) parent_.push_back(parent_.size());
        return it->second;
    }
    bool known(const std::string& message_id) const { return ids_.count(message_id) != 0; }
    // Each step points a node at its grandparent, which shortens the path for later lookups.
    std::size_t find(std::size_t n) {
        while (parent_[n] != n) n = parent_[n] = parent_[parent_[n]];
        return n;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        // The smaller root wins, so a root is the smallest node of its set. As entries are
        // numbered below Message-IDs, the root of a set with entries is its first entry, and
        // build_threads can use it as an index into members.
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::size_t> parent_;
    std::unordered_map<std::string, std::size_t> ids_;
};

}  // namespace

// Text outside the brackets is ignored and an unclosed last id is dropped: "<a@x> and <b@x> <c"
// gives "<a@x>" and "<b@x>".
std::vector<std::string> reference_ids(const std::string& references) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = references.find('<', at)) != std::string::npos) {
        const std::size_t end = references.find('>', at);
        if (end == std::string::npos) break;
        out.push_back(references.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

// "Help" agrees with "Help me" but not with "Re: Help"; an empty subject agrees with every other.
bool subjects_agree(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

// Joins entries through their ids, turns each joined set into a thread, then places the loose
// entries by subject. If entry 0 has id <a> and entry 5 refers to <a>, both get root 0 and share a
// thread.
std::vector<NewsThread> build_threads(const NewsGroup& g) {
    const std::size_t n = g.table.size();
    Links links(n);
    std::vector<char> has_refs(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const NewsArticle& a = g.table[i];
        if (!listed(a)) continue;
        if (!a.message_id.empty()) links.join(i, links.id(a.message_id));
        for (const std::string& ref : reference_ids(a.references)) {
            // The ancestor need not be in the table: two replies to an absent article still meet
            // at its id node.
            links.join(i, links.id(ref));
            has_refs[i] = 1;
        }
    }
    // Entries per joined set: an entry alone in its set, without References, is loose.
    std::vector<std::size_t> members(n + 1, 0);
    std::vector<std::size_t> root(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed(g.table[i])) continue;
        root[i] = links.find(i);  // the smallest node of a set is an entry when it has one
        ++members[root[i]];
    }
    std::vector<NewsThread> threads;
    std::unordered_map<std::size_t, std::size_t> thread_of;  // set root -> thread
    std::vector<std::size_t> loose;
    for (std::size_t i = 0; i < n; ++i) {
        if (!listed(g.table[i])) continue;
        // An entry with References never falls back to its subject, even when it is alone in its
        // set.
        if (!has_refs[i] && members[root[i]] == 1) {
            loose.push_back(i);
            continue;
        }
        const auto [it, added] = thread_of.emplace(root[i], threads.size());
        if (added) threads.push_back({g.table[i].subject, {}});
        threads[it->second].entries.push_back(i);
    }
    for (const std::size_t i : loose) {
        const std::string& subject = g.table[i].subject;
        // Threads begun by earlier loose entries are searched too, so articles without any
        // References still group by subject. The first match in creation order wins.
        auto it = std::find_if(threads.begin(), threads.end(),
                               [&](const NewsThread& t) { return subjects_agree(t.subject, subject); });
        if (it == threads.end()) {
            threads.push_back({subject, {}});
            it = threads.end() - 1;
        }
        it->entries.push_back(i);
    }
    // Loose entries were appended behind the joined ones, so table order is restored first; the
    // sort of the threads then relies on front() being the lowest entry. No thread is empty here.
    for (NewsThread& t : threads) std::sort(t.entries.begin(), t.entries.end());
    std::sort(threads.begin(), threads.end(),
              [](const NewsThread& a, const NewsThread& b) { return a.entries.front() < b.entries.front(); });
    return threads;
}

int save_thread(const std::string& savedir, const NewsGroup& g, const std::vector<std::size_t>& entries,
                const std::string& path) {
    const std::optional<std::string> dir = make_newsgroup_path(savedir, g.name, false);
    if (!dir) return 0;
    int saved = 0;
    // Articles are appended in the order of entries; an index beyond the table or a failed append
    // is passed over and not counted.
    for (const std::size_t e : entries)
        if (e < g.table.size() && append_file(article_file_path(*dir, g.table[e].number), path)) ++saved;
    return saved;
}
