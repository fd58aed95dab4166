// The article search over a group's stored files.
#include "news/article_search.h"

#include "news/news_decoders.h"
#include "news/news_groups.h"
#include "news/news_store_paths.h"
#include "platform/ascii.h"

#include <unordered_set>

namespace {

// Walks the group's off-line table in order, reads the headers of each stored file and keeps those
// whose decoded From and Subject both contain the texts asked for. The hit list is cleared first,
// so a false return leaves it empty.
bool contains_nocase(const std::string& field, const std::string& text) {
    return text.empty() || ascii_lower(field).find(ascii_lower(text)) != std::string::npos;
}

}  // namespace

bool search_stored_articles(const std::string& savedir, const std::string& group, const std::string& user,
                            const std::string& subject, std::vector<ArticleSearchHit>& hits) {
    hits.clear();
    NewsGroup g;
    g.name = group;
    if (!init_newsgroup_offline(savedir, g)) return false;
    const std::optional<std::string> dir = make_newsgroup_path(savedir, group, false);
    if (!dir) return false;
    std::unordered_set<std::string> seen;
    for (const NewsArticle& entry : g.table) {
        if (entry.number <= 0) continue;
        HeaderFields f;
        // A number whose headers cannot be read is passed over and does not end the search.
        if (!read_stored_headers(article_file_path(*dir, entry.number), f)) continue;
        const std::string from = decode_header_text(f.from.value);
        const std::string subj = decode_header_text(f.subject.value);
        if (!contains_nocase(from, user) || !contains_nocase(subj, subject)) continue;
        // Tested after the filters, so an article that did not match cannot hide a later one with
        // the same Message-ID. Articles without a Message-ID are never taken for duplicates.
        if (!f.message_id.value.empty() && !seen.insert(f.message_id.value).second) continue;
        ArticleSearchHit hit;
        hit.group = group;
        hit.number = entry.number;
        NewsArticle a;
        // Reply-To falls back to From only when the header was not seen at all.
        fill_entry(a, subj, from, f.reply_to.state == FieldState::NotSeen ? from : decode_header_text(f.reply_to.value),
                   f.date.value, f.message_id.value, f.references.value);
        hit.subject = a.subject;
        hit.from = a.from;
        hit.reply_to = a.reply_to;
        hit.date = a.date;
        hit.message_id = a.message_id;
        hits.push_back(std::move(hit));
    }
    return true;
}
