// Overview lines: any line gives an article number and bounded fields, or is refused; a
// table filled from them by number keeps one entry per number.
#include "news/news_articles.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NewsGroup g;
    build_range_table(g, 1, 64, 0);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        OverviewLine o;
        if (parse_overview_line(text.substr(at, end - at), o)) {
            if (o.number < 0 || o.subject.size() > kHeaderFieldMax || o.references.size() > kReferencesMax)
                __builtin_trap();
            for (char c : o.subject)
                if (c == '\t' || c == '\n') __builtin_trap();
            const long e = find_entry(g, o.number);
            if (e >= 0) fill_entry(g.table[static_cast<std::size_t>(e)], o.subject, o.from, o.from, o.date,
                                   o.message_id, o.references);
        }
        at = end + 1;
    }
    sort_table(g);
    for (std::size_t i = 0; i < g.table.size(); ++i)
        if (find_entry(g, g.table[i].number) != static_cast<long>(i)) __builtin_trap();
    return 0;
}
