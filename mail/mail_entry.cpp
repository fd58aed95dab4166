/*
 * Fills a message's list summary from its header and converts between table entries and the text
 * lines of the list. The number at the start of a line is the way back to its entry: it is parsed
 * out and looked up in the table, so lines and entries need not share positions.
 */
#include "mail/mail_entry.h"

#include "mail/mime/message_line.h"

#include <cstdio>
#include <string_view>

namespace {

MailHeaderSummarizer g_summarizer;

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

}  // namespace

void set_mail_header_summarizer(MailHeaderSummarizer summarizer) { g_summarizer = std::move(summarizer); }

void summarize_mail_header(MailEntry& entry) {
    // Cleared first, so a summarizer that sets nothing leaves empty fields and not those of an
    // earlier run.
    entry.from.clear();
    entry.subject.clear();
    entry.date.clear();
    if (g_summarizer) g_summarizer(entry);
    else mime_summary(entry);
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
    // The bound keeps n at 999,999,999 or below, which fits a 32-bit long.
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && n < 100'000'000; ++pos) n = n * 10 + (line[pos] - '0');
    return n;
}

MailEntry* mail_find_message(std::vector<MailEntry>& table, long number) {
    if (number <= 0) return nullptr;
    for (MailEntry& e : table)
        if (e.number == number) return &e;
    return nullptr;
}
