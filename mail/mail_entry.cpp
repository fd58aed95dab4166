#include "mail/mail_entry.h"

#include <cstdio>
#include <string_view>

#ifdef TV_MAIL_HAVE_MIME
#include "mail/mime/message_line.h"
#endif

namespace {

MailHeaderSummarizer g_summarizer;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// The raw summary: names compared case-sensitively as the list always did; continuation
// lines joined with a blank; values cut to 80 bytes.
[[maybe_unused]] void raw_summary(MailEntry& e) {
    std::string* capturing = nullptr;
    bool from_done = false, subject_done = false, date_done = false;
    std::size_t pos = 0;
    while (pos < e.header.size()) {
        std::size_t end = e.header.find('\n', pos);
        if (end == std::string::npos) end = e.header.size();
        std::string_view line(e.header.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        const std::size_t colon = line.find(':');
        if (continuation || colon == std::string_view::npos) {
            if (capturing) {
                *capturing += ' ';
                *capturing += trimmed(line);
                if (capturing->size() > 80) capturing->resize(80);
            }
            continue;
        }
        capturing = nullptr;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        auto take = [&](bool& done, std::string& field) {
            if (done) return;
            done = true;
            field.assign(value.substr(0, 80));
            capturing = &field;
        };
        if (name == "From") take(from_done, e.from);
        else if (name == "Subject") take(subject_done, e.subject);
        else if (name == "Date") take(date_done, e.date);
    }
}

#ifdef TV_MAIL_HAVE_MIME
// The line processor's header scan: encoded words decoded, charsets converted.
void mime_summary(MailEntry& e) {
    MessageProcessor p;
    message_start(p, MessageMode::HeaderScan);
    message_feed(p, e.header);
    message_feed_end(p);
    message_end(p);
    e.from = p.summary.from;
    e.subject = p.summary.subject;
    e.date = p.summary.date_raw;
}
#endif

}  // namespace

void set_mail_header_summarizer(MailHeaderSummarizer summarizer) { g_summarizer = std::move(summarizer); }

void summarize_mail_header(MailEntry& entry) {
    entry.from.clear();
    entry.subject.clear();
    entry.date.clear();
    if (g_summarizer) g_summarizer(entry);
#ifdef TV_MAIL_HAVE_MIME
    else mime_summary(entry);
#else
    else raw_summary(entry);
#endif
    entry.when = parse_mail_date(entry.date);
}

std::string mail_list_line(const MailEntry& entry, std::size_t limit) {
    char number[32];
    std::snprintf(number, sizeof number, "%3ld  ", entry.number);
    std::string line = number;
    if (!entry.from.empty()) line += entry.from + " ";
    line += entry.subject;
    if (line.size() > limit) line.resize(limit);
    return line;
}

long mail_number_of_line(const std::string& line) {
    std::size_t pos = line.find_first_not_of(' ');
    long n = 0;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && n < 100'000'000; ++pos) n = n * 10 + (line[pos] - '0');
    return n;
}

MailEntry* mail_find_message(std::vector<MailEntry>& table, long number) {
    if (number <= 0) return nullptr;
    for (MailEntry& e : table)
        if (e.number == number) return &e;
    return nullptr;
}
