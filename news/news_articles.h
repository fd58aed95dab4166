// Group records, their article tables and the header texts the lists need: parsing header
// lines and overview lines, the subject key, the author shown in a list line, the date
// used for sorting, and the parts of a multi-part posting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using ArticleNumber = std::int64_t;

enum ArticleState : int {
    ARTICLE_UNREAD = 0,
    ARTICLE_READ = 1,
    ARTICLE_UNAVAILABLE = 2,  // missing on the server or on disk, or killed
    ARTICLE_DELETED = 3,
    ARTICLE_PURGED = 4,
};

struct NewsArticle {
    ArticleNumber number = 0;
    int state = ARTICLE_UNREAD;
    bool thread_mark = false;  // chosen for a thread operation
    std::string message_id;
    std::string references;    // kept for threading by references
    std::string from;
    std::string reply_to;
    std::string subject;       // without leading blanks and "Re:" prefixes; "(None)" when empty
    std::string date;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // Greenwich time, for sorting
};

struct NewsGroup {
    std::string name;
    std::size_t fetched = 0;   // table entries already processed by header fetching
    bool all_fetched = false;
    bool sorted = false;
    bool has_table = false;
    std::vector<NewsArticle> table;
    std::unordered_map<ArticleNumber, std::size_t> index;  // number -> table entry
    std::int64_t count = 0;
    ArticleNumber first = 0;
    ArticleNumber last = 0;
    std::size_t slot_count = 0;
    std::int64_t unread = 0;
    ArticleNumber base = 0;
    int current_line = -1;
    ArticleNumber current_number = 0;
    long current_entry = -1;
    bool real_numbers = false;  // the table holds the server's own numbers (LISTGROUP)
};

// Clears counters and table (the first step of every set-up).
void clear_group(NewsGroup& g);
// A table for the numbers first..last, all unread; with limit > 0 only the newest limit
// numbers are kept (a range of millions would otherwise list the oldest articles only).
void build_range_table(NewsGroup& g, ArticleNumber first, ArticleNumber last, std::int64_t limit);
// A table of exactly these numbers (ascending), all unread, the newest limit kept.
void build_number_table(NewsGroup& g, std::vector<ArticleNumber> numbers, std::int64_t limit);
// The entry holding number, or -1.
long find_entry(const NewsGroup& g, ArticleNumber number);
void reindex(NewsGroup& g);
void set_state(NewsGroup& g, std::size_t entry, int state);  // keeps unread in step

// ---- header fields ----

enum class HeaderMode { List, Reading };
enum class FieldState { NotSeen, InProgress, Done };

struct HeaderField {
    std::string value;
    FieldState state = FieldState::NotSeen;
};

struct HeaderFields {
    HeaderField subject, date, from, reply_to, message_id, references;
    HeaderField newsgroups, followup_to, keywords;
    HeaderField transfer_encoding;
    HeaderField content_type;  // reading: for the charset of the text
    // Reading mode: the body's transfer encoding as far as it was recognised.
    enum Encoding { Plain, QuotedPrintable, Base64 } encoding = Plain;
    bool reply_to_is_copy = true;  // Reply-To still follows From
    HeaderField* in_progress = nullptr;
    void clear() { *this = HeaderFields(); }
};

// Longest value kept of one header field (a header can be folded without end).
inline constexpr std::size_t kHeaderFieldMax = 1023;
inline constexpr std::size_t kReferencesMax = 4095;

// One header line (not trimmed; a line starting with a blank or tab continues the header
// before it). Names are compared without case; values are bounded. True when the line
// starts a new header.
bool parse_header_line(std::string_view line, HeaderMode mode, HeaderFields& fields);

// ---- overview ----

struct OverviewLine {
    ArticleNumber number = 0;
    std::string subject, from, date, message_id, references;
};
// A line of an OVER / XOVER reply (tab-separated, RFC 3977 §8.3): false when it has no
// article number.
bool parse_overview_line(std::string_view line, OverviewLine& out);

// ---- texts ----

// Leading blanks, control characters and every "Re:" prefix (any case) removed; a subject
// that would become empty stays as it was.
std::string subject_key(const std::string& subject);
// The author as list lines show it, from a From header.
std::string author_display(const std::string& from);
// " %s  %s" of subject and author; read articles get "*" first.
std::string article_list_line(const NewsArticle& a);
// "%s:   %d article(s)" / "%s:   no unread articles".
std::string group_list_line(const NewsGroup& g);
// Fills year..minute (Greenwich time) from a Date header; false leaves them unchanged.
bool parse_news_date(const std::string& date, NewsArticle& a);

// Fills an entry from parsed fields: defaults "(None)" and "(Unknown)", Reply-To from From.
void fill_entry(NewsArticle& a, const std::string& subject, const std::string& from,
                const std::string& reply_to, const std::string& date, const std::string& message_id,
                const std::string& references);

// Subjects first (as the thread order), then the date and the number.
bool article_before(const NewsArticle& a, const NewsArticle& b);
void sort_table(NewsGroup& g);

// ---- multi-part postings ----

// The part marker "n/m" or "n of m" of a subject: true only for 1 <= n <= m <= kMaxParts
// (a larger total is not a real posting and would make the search run for ever).
inline constexpr long kMaxParts = 999;
struct PartMarker {
    long part = 0, total = 0;
    std::size_t part_at = 0;   // where n starts
    std::size_t total_at = 0;  // where m starts
};
bool find_part_marker(const std::string& subject, PartMarker& out);
// Table entries of the parts 1..m of the posting of entry (-1 for a missing part); one
// entry (the entry itself) when its subject has no marker.
std::vector<long> find_part_entries(const NewsGroup& g, std::size_t entry);
