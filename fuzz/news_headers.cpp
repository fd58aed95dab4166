// The header parser: any header lines, in either mode, never read past a line and keep
// every field within its bound; the subject key, author display and date parser take
// whatever the fields hold.
#include "news/news_articles.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (HeaderMode mode : {HeaderMode::List, HeaderMode::Reading}) {
        HeaderFields f;
        std::size_t at = 0;
        while (at <= text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            parse_header_line(std::string_view(text).substr(at, end - at), mode, f);
            at = end + 1;
        }
        for (const HeaderField* h : {&f.subject, &f.date, &f.from, &f.reply_to, &f.message_id, &f.newsgroups,
                                     &f.followup_to, &f.keywords})
            if (h->value.size() > kHeaderFieldMax) __builtin_trap();
        if (f.references.value.size() > kReferencesMax) __builtin_trap();
        NewsArticle a;
        fill_entry(a, f.subject.value, f.from.value, f.reply_to.value, f.date.value, f.message_id.value,
                   f.references.value);
        article_list_line(a);
        if (a.month < 0 || a.month > 12) __builtin_trap();
        PartMarker m;
        if (find_part_marker(a.subject, m) && (m.part < 1 || m.part > m.total || m.total > kMaxParts)) __builtin_trap();
    }
    return 0;
}
