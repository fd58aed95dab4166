// Group records, header parsing, overview lines and the texts of the lists.
#include "news/news_articles.h"

#include "shell/text_helpers.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// No configuration may ask for more entries than memory can hold.
constexpr std::int64_t kTableMax = 1'000'000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's text without copying, so it must not outlive that text.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void append_bounded(std::string& to, std::string_view text, std::size_t max) {
    // The test also protects the subtraction below, which is unsigned and would wrap for a text
    // already longer than max.
    if (to.size() >= max) return;
    to.append(text.substr(0, max - to.size()));
}

bool same_nocase(std::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    // The lengths are compared first because a view has no closing zero; strncasecmp then reads no
    // byte beyond it.
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is defined for unsigned char values and EOF only, so a byte above 127 must not
    // arrive as a negative number.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A valid header name: printable, no blank, not empty (RFC 5322 §2.2).
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) return false;
    return true;
}

// Looks for the name anywhere in the text, so blanks or parameters around it do no harm. An
// unknown name leaves the encoding as it was.
void note_encoding(HeaderFields& f, std::string_view text) {
    const std::string l = lower(text);
    if (l.find("quoted-printable") != std::string::npos) f.encoding = HeaderFields::QuotedPrintable;
    else if (l.find("base64") != std::string::npos) f.encoding = HeaderFields::Base64;
}

std::size_t max_of(const HeaderFields& f, const HeaderField* field) {
    // Compares addresses, not contents: field must point into this same f.
    return field == &f.references ? kReferencesMax : kHeaderFieldMax;
}

}  // namespace

// ---- tables ----

void clear_group(NewsGroup& g) {
    g.fetched = 0;
    g.all_fetched = false;
    g.sorted = false;
    g.has_table = false;
    g.table.clear();
    // clear alone keeps the capacity; this asks for the memory of a large group to be given back.
    g.table.shrink_to_fit();
    g.index.clear();
    g.count = g.first = g.last = 0;
    g.slot_count = 0;
    g.unread = 0;
    g.base = 0;
    // -1 means none here and in current_entry, since 0 is a real position.
    g.current_line = -1;
    g.current_number = 0;
    g.current_entry = -1;
    g.real_numbers = false;
}

// The index maps an article number to its position in the table. It must be rebuilt after each
// change of order or size, or find_entry would lead to another article.
void reindex(NewsGroup& g) {
    g.index.clear();
    g.index.reserve(g.table.size());
    for (std::size_t i = 0; i < g.table.size(); ++i) g.index.emplace(g.table[i].number, i);
}

void build_range_table(NewsGroup& g, ArticleNumber first, ArticleNumber last, std::int64_t limit) {
    g.table.clear();
    g.index.clear();
    g.has_table = false;
    g.slot_count = 0;
    g.unread = 0;
    // An empty range leaves no table and no index, only the base.
    if (last < first || last < 0) {
        g.base = first;
        return;
    }
    // A limit of zero or less means no limit of the caller's own; kTableMax holds in both cases.
    const std::int64_t keep = std::min<std::int64_t>(limit > 0 ? limit : kTableMax, kTableMax);
    // The newest numbers are the ones a reader wants; the oldest are cut.
    const ArticleNumber from = std::max<ArticleNumber>(first, last - keep + 1);
    // For first 100, last 1099 and limit 300 the table starts at 1099 - 300 + 1 = 800 and has 300
    // entries, 800 to 1099.
    const std::size_t n = static_cast<std::size_t>(last - from + 1);
    g.table.resize(n);
    for (std::size_t i = 0; i < n; ++i) g.table[i].number = from + static_cast<ArticleNumber>(i);
    g.slot_count = n;
    // New entries count as unread until set_state says otherwise.
    g.unread = static_cast<std::int64_t>(n);
    g.base = from;
    g.has_table = true;
    reindex(g);
}

void build_number_table(NewsGroup& g, std::vector<ArticleNumber> numbers, std::int64_t limit) {
    // unique removes neighbours only, so the sort must come first. It also puts the oldest numbers
    // in front, where the limit cuts: 7, 5, 7, 9 with limit 2 becomes 7, 9 and base 7.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    const std::int64_t keep = std::min<std::int64_t>(limit > 0 ? limit : kTableMax, kTableMax);
    if (static_cast<std::int64_t>(numbers.size()) > keep)
        numbers.erase(numbers.begin(), numbers.end() - static_cast<std::ptrdiff_t>(keep));
    g.table.clear();
    g.table.resize(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) g.table[i].number = numbers[i];
    g.slot_count = numbers.size();
    g.unread = static_cast<std::int64_t>(numbers.size());
    // front may not be called on an empty vector, so the group's first number stands in.
    g.base = numbers.empty() ? g.first : numbers.front();
    g.has_table = !numbers.empty();
    g.real_numbers = true;
    reindex(g);
}

// The position holds until the table is next rebuilt or sorted; -1 when the number is not in the
// table.
long find_entry(const NewsGroup& g, ArticleNumber number) {
    const auto it = g.index.find(number);
    return it == g.index.end() ? -1 : static_cast<long>(it->second);
}

// States should be changed through here, since g.unread follows only these calls. Setting the same
// state again returns early and so cannot count an article twice.
void set_state(NewsGroup& g, std::size_t entry, int state) {
    if (entry >= g.table.size()) return;
    NewsArticle& a = g.table[entry];
    if (a.state == state) return;
    // The count moves only when the unread state is left or entered, and stays between 0 and
    // slot_count. From read to unavailable it does not change.
    if (a.state == ARTICLE_UNREAD) g.unread = std::max<std::int64_t>(0, g.unread - 1);
    if (state == ARTICLE_UNREAD) g.unread = std::min<std::int64_t>(static_cast<std::int64_t>(g.slot_count), g.unread + 1);
    a.state = state;
}

// ---- header lines ----

bool parse_header_line(std::string_view line, HeaderMode mode, HeaderFields& f) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    const bool continuation = !line.empty() && is_blank(line.front());
    // A line without a usable name is taken as more text of the field in progress, even when it
    // has a colon: after "Subject: a", the line "b c: d" is appended, because "b c" contains a
    // blank.
    if (continuation || colon == std::string_view::npos || !valid_name(line.substr(0, colon))) {
        HeaderField* field = f.in_progress;
        // Nothing is in progress before the first header or after one that is not kept, so such
        // text is dropped.
        if (!field) return false;
        const std::string_view text = trim_view(line);
        if (text.empty()) return false;
        // This field's text is searched for a known encoding and not appended.
        if (field == &f.transfer_encoding) {
            note_encoding(f, text);
            return false;
        }
        // The fold becomes one blank, whatever white space stood there. Both parts go through the
        // same bound, so a header of endless continuation lines cannot grow the value.
        append_bounded(field->value, " ", max_of(f, field));
        append_bounded(field->value, text, max_of(f, field));
        // While Reply-To is a copy of From it has to grow along with it.
        if (field == &f.from && f.reply_to_is_copy) f.reply_to.value = f.from.value;
        return false;
    }
    if (f.in_progress) f.in_progress->state = FieldState::Done;
    // Cleared before the name is looked up; otherwise the continuation lines of an unknown header
    // would be appended to the field before it.
    f.in_progress = nullptr;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_view(line.substr(colon + 1));
    struct Known {
        const char* name;
        HeaderField* field;
        bool reading_only;
    };
    // Built at each call because it points into the caller's f.
    const Known known[] = {
        {"Subject", &f.subject, false},         {"Date", &f.date, false},
        {"From", &f.from, false},               {"Reply-To", &f.reply_to, false},
        {"Message-ID", &f.message_id, false},   {"References", &f.references, false},
        {"Newsgroups", &f.newsgroups, true},    {"Followup-To", &f.followup_to, true},
        {"Keywords", &f.keywords, true},        {"Content-Transfer-Encoding", &f.transfer_encoding, true},
        {"Content-Type", &f.content_type, true},
    };
    for (const Known& k : known) {
        if (!same_nocase(name, k.name)) continue;
        // in_progress is still null here, so the continuation lines of this header are passed over
        // as well.
        if (k.reading_only && mode != HeaderMode::Reading) return true;
        HeaderField& field = *k.field;
        const bool reply_copy = k.field == &f.reply_to && f.reply_to_is_copy;
        // The first occurrence wins and a repeated header is ignored. A Reply-To that merely
        // copies From is no occurrence, so a real one may still replace it.
        if (field.state != FieldState::NotSeen && !reply_copy) return true;
        field.value.clear();
        append_bounded(field.value, value, max_of(f, k.field));
        field.state = FieldState::InProgress;
        f.in_progress = k.field;
        // From here on a later From line no longer overwrites the sender's own Reply-To.
        if (k.field == &f.reply_to) f.reply_to_is_copy = false;
        if (k.field == &f.from && f.reply_to_is_copy) f.reply_to.value = f.from.value;
        if (k.field == &f.transfer_encoding) note_encoding(f, value);
        return true;
    }
    // An unknown header is still a header line; false is for continuations and lines that are no
    // header.
    return true;
}

// ---- overview ----

bool parse_overview_line(std::string_view line, OverviewLine& out) {
    std::string_view fields[6];
    std::size_t n = 0;
    // The order is number, subject, from, date, message id, references. Each field ends at its
    // tab, so further columns after the sixth are left unread and do not run into the references.
    while (n < 6) {
        const std::size_t tab = line.find('\t');
        fields[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    const std::string_view num = trim_view(fields[0]);
    // 18 digits stay below the limit of a 64-bit signed number, so the sum below cannot overflow.
    if (num.empty() || num.size() > 18) return false;
    ArticleNumber v = 0;
    for (char c : num) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    // Set only after the number proved good, so a refused line leaves out as it was. Fields the
    // line does not have stay at their defaults.
    out = OverviewLine{};
    out.number = v;
    auto take = [](std::string_view s, std::size_t max) {
        // Trimmed before it is cut, so leading blanks use up none of the room.
        std::string t(trim_view(s).substr(0, max));
        // Overview fields have their tabs, CR and LF turned into blanks already; be sure.
        for (char& c : t)
            if (static_cast<unsigned char>(c) < ' ') c = ' ';
        return t;
    };
    if (n > 1) out.subject = take(fields[1], kHeaderFieldMax);
    if (n > 2) out.from = take(fields[2], kHeaderFieldMax);
    if (n > 3) out.date = take(fields[3], kHeaderFieldMax);
    if (n > 4) out.message_id = take(fields[4], kHeaderFieldMax);
    if (n > 5) out.references = take(fields[5], kReferencesMax);
    return true;
}

// ---- texts ----

std::string subject_key(const std::string& subject) {
    std::size_t i = 0;
    auto skip_blank = [&] {
        while (i < subject.size() && static_cast<unsigned char>(subject[i]) <= ' ') ++i;
    };
    skip_blank();
    // Repeated marks go too: "Re: RE:  help" gives "help". Only this exact form counts, so "Re[2]:
    // help" stays whole.
    while (i + 3 <= subject.size() && strncasecmp(subject.c_str() + i, "RE:", 3) == 0) {
        i += 3;
        skip_blank();
    }
    // A subject of nothing but marks and blanks is returned as it came, so that the key does not
    // become empty.
    if (i >= subject.size()) return subject;
    return subject.substr(i);
}

namespace {

std::string address_in(const std::string& s) {
    const std::size_t at = s.find('@');
    // Without an "@" the text inside the angle brackets is taken, or the whole text when there is
    // no pair.
    if (at == std::string::npos) {
        const std::size_t lt = s.find('<');
        const std::size_t gt = lt == std::string::npos ? std::string::npos : s.find('>', lt);
        if (lt != std::string::npos && gt != std::string::npos) return s.substr(lt + 1, gt - lt - 1);
        return s;
    }
    auto stop = [](char c) { return c == '<' || c == '>' || c == ' '; };
    // Widens from the "@" to both sides until a bracket, a blank or the end of the text.
    std::size_t b = at;
    while (b > 0 && !stop(s[b - 1])) --b;
    std::size_t e = at;
    while (e < s.size() && !stop(s[e])) ++e;
    return s.substr(b, e - b);
}

}  // namespace

std::string author_display(const std::string& from_text) {
    std::string s = from_text;
    // The result goes into one line of a list, so tabs and line breaks become blanks.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
    // The forms are tried in order: a name in parentheses, a quoted name, a name beside an address
    // in brackets, a bare address, any other text. Parentheses around the result mark a name,
    // angle brackets an address. An opening sign without its partner falls back to the address.
    if (const std::size_t open = s.find('('); open != std::string::npos) {
        const std::size_t close = s.find(')', open);
        if (close != std::string::npos) return s.substr(open, close - open + 1);
        return "<" + address_in(s) + ">";
    }
    if (const std::size_t q = s.find('"'); q != std::string::npos) {
        const std::size_t q2 = s.find('"', q + 1);
        if (q2 != std::string::npos) return "(" + s.substr(q + 1, q2 - q - 1) + ")";
        return "<" + address_in(s) + ">";
    }
    if (const std::size_t lt = s.find('<'); lt != std::string::npos) {
        // With the bracket in front there is no text before it to take: the address alone is
        // returned as it is, and "<x> Joe" gives "(Joe)".
        if (lt == 0) {
            if (!s.empty() && s.back() == '>') return s;
            const std::size_t gt = s.find('>');
            std::string rest = gt == std::string::npos ? std::string() : s.substr(gt + 1);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            return "(" + rest + ")";
        }
        return "(" + s.substr(0, lt - 1) + ")";
    }
    if (s.find('@') != std::string::npos) return "<" + address_in(s) + ">";
    return "(" + s + ")";
}

std::string article_list_line(const NewsArticle& a) {
    std::string line = " " + a.subject + "  " + author_display(a.from);
    // The line starts with a blank so that this mark can replace it without moving the text.
    if (a.state > ARTICLE_UNREAD) line[0] = '*';
    return line;
}

std::string group_list_line(const NewsGroup& g) {
    if (g.unread <= 0) return g.name + ":   no unread articles";
    return g.name + ":   " + std::to_string(g.unread) + (g.unread == 1 ? " article" : " articles");
}

bool parse_news_date(const std::string& date, NewsArticle& a) {
    // Starting at the first digit passes over a weekday such as "Mon, ".
    const std::size_t digit = date.find_first_of("0123456789");
    if (digit == std::string::npos) return false;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month_name[32] = {}, zone[32] = {};
    const int got = std::sscanf(date.c_str() + digit, "%d %31s %d %d:%d:%d %31s", &day, month_name, &year, &hour,
                                &minute, &second, zone);
    // The zone is optional, the six parts before it are not. Each failure returns before a is
    // touched.
    if (got < 6) return false;
    // Nothing beyond what a date can hold (the header is the sender's).
    if (day < 0 || day > 99 || year < 0 || year > 9999 || hour < 0 || hour > 99 || minute < 0 || minute > 99) return false;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    // Three letters are compared, so "January" is found too. An unknown name leaves month at 0.
    for (int m = 0; m < 12; ++m)
        if (strncasecmp(month_name, months[m], 3) == 0) {
            month = m + 1;
            break;
        }
    if (year < 1900) year += 1900;
    // Stays 0 when the zone is missing or not known here, so the time is then taken as UTC.
    long offset_minutes = 0;  // east of Greenwich
    if (got == 7) {
        const char* z = zone;
        if ((z[0] == '+' || z[0] == '-') && std::isdigit(static_cast<unsigned char>(z[1]))) {
            long v = 0;
            for (int i = 1; i <= 4 && std::isdigit(static_cast<unsigned char>(z[i])); ++i) v = v * 10 + (z[i] - '0');
            if (v >= 100) v = (v / 100) * 60 + v % 100;
            else v *= 60;
            offset_minutes = z[0] == '-' ? -v : v;
        } else {
            static const struct { const char* name; int hours; } named[] = {
                {"EST", 5}, {"EDT", 5}, {"CST", 6}, {"CDT", 6}, {"MST", 7}, {"PST", 8}, {"PDT", 8}};
            for (const auto& n : named)
                if (std::strcmp(z, n.name) == 0) offset_minutes = -60L * n.hours;
        }
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    // An unknown month is reckoned as January so that the day and time can still be converted;
    // a.month is then stored as 0.
    tm.tm_mon = month > 0 ? month - 1 : 0;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm reads the fields as UTC, whatever zone the computer is set to, and carries over
    // values beyond their range, such as day 32 of January into February.
    const time_t local = timegm(&tm);
    if (local == static_cast<time_t>(-1)) return false;
    // East of Greenwich the clock is ahead, so the offset is taken off: 10:20 at +0100 is 09:20
    // UTC. The conversion back below can therefore change the day, month or year.
    const time_t utc = local - offset_minutes * 60;
    std::tm out{};
    gmtime_r(&utc, &out);
    a.year = out.tm_year + 1900;
    a.month = month > 0 ? out.tm_mon + 1 : 0;
    a.day = out.tm_mday;
    a.hour = out.tm_hour;
    a.minute = out.tm_min;
    return true;
}

void fill_entry(NewsArticle& a, const std::string& subject, const std::string& from, const std::string& reply_to,
                const std::string& date, const std::string& message_id, const std::string& references) {
    // The stored subject has lost its "Re:", so replies sort beside the article they answer.
    // kill_refilter compares with this form.
    a.subject = subject.empty() ? "(None)" : subject_key(subject);
    a.from = from.empty() ? "(Unknown)" : from;
    // Needs a.from to be set already, as that is the fallback.
    a.reply_to = reply_to.empty() ? a.from : reply_to;
    a.date = date;
    a.message_id = message_id;
    a.references = references;
    if (!date.empty()) parse_news_date(date, a);
}

bool article_before(const NewsArticle& a, const NewsArticle& b) {
    int c;
    // When both subjects contain a blank only the shorter length counts: "big news" and "big news
    // today" are equal here and the date decides. If either is a single word, the whole texts are
    // compared.
    if (a.subject.find(' ') != std::string::npos && b.subject.find(' ') != std::string::npos) {
        const std::size_t n = std::min(a.subject.size(), b.subject.size());
        c = strncasecmp(a.subject.c_str(), b.subject.c_str(), n);
    } else {
        c = strcasecmp(a.subject.c_str(), b.subject.c_str());
    }
    if (c != 0) return c < 0;
    // Largest unit first, so the first difference decides.
    const int ka[] = {a.year, a.month, a.day, a.hour, a.minute};
    const int kb[] = {b.year, b.month, b.day, b.hour, b.minute};
    for (int i = 0; i < 5; ++i)
        if (ka[i] != kb[i]) return ka[i] < kb[i];
    // The number settles articles of the same minute.
    return a.number < b.number;
}

void sort_table(NewsGroup& g) {
    // The comparison over the shorter subject is not a strict order for every set of
    // subjects; a stable merge sort never misbehaves on that.
    std::stable_sort(g.table.begin(), g.table.end(), article_before);
    // Sorting moved the entries, so the positions in the index are no longer true.
    reindex(g);
    g.sorted = true;
}

// ---- multi-part postings ----

namespace {

// False beyond the end, so the callers may look one place further without a test of their own.
bool digit_at(const std::string& s, std::size_t i) {
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

// The value of at most 10 digits starting at i (more stop the reading); end = after them.
long long digits_value(const std::string& s, std::size_t i, std::size_t& end) {
    long long v = 0;
    std::size_t n = 0;
    end = i;
    while (digit_at(s, end)) {
        // Digits after the tenth are passed over but not added, so v cannot overflow, while end
        // still comes to stand behind the whole number.
        if (n < 10) v = v * 10 + (s[end] - '0');
        ++n;
        ++end;
    }
    // -1 fails the test for a part number and equals no part searched for.
    return n > 10 ? -1 : v;
}

}  // namespace

bool find_part_marker(const std::string& subject, PartMarker& out) {
    // Starts at 1 because a digit must stand before the separator.
    for (std::size_t i = 1; i < subject.size(); ++i) {
        std::size_t len = 0;
        if (subject[i] == '/') len = 1;
        else if (i + 4 <= subject.size() && strncasecmp(subject.c_str() + i, " of ", 4) == 0) len = 4;
        // The digits must touch the separator on both sides, so "and/or" or "1 / 2" is no marker.
        if (len == 0 || !digit_at(subject, i - 1) || !digit_at(subject, i + len)) continue;
        std::size_t start = i;
        while (start > 0 && digit_at(subject, start - 1)) --start;
        std::size_t end = 0;
        const long long part = digits_value(subject, start, end);
        const long long total = digits_value(subject, i + len, end);
        // A pair out of range, such as "10/2", is passed over and the search goes on to the right.
        // In "pic (02/10)" the slash is at 7, part is 2 at position 5 and total is 10 at position
        // 8.
        if (part >= 1 && total >= 2 && part <= total && total <= kMaxParts) {
            out.part = static_cast<long>(part);
            out.total = static_cast<long>(total);
            out.part_at = start;
            out.total_at = i + len;
            return true;
        }
    }
    return false;
}

// The result has one place for each part, in order, holding its table position or -1 when it was
// not found. A subject without a marker gives just the entry itself.
std::vector<long> find_part_entries(const NewsGroup& g, std::size_t entry) {
    if (entry >= g.table.size()) return {};
    const NewsArticle& e = g.table[entry];
    PartMarker m;
    if (!find_part_marker(e.subject, m)) return {static_cast<long>(entry)};
    std::size_t part_end = 0;
    // Called for part_end alone; the value is already in m.
    digits_value(e.subject, m.part_at, part_end);
    const std::string prefix = e.subject.substr(0, m.part_at);
    // For "pic (02/10)" the prefix is "pic (" and the tail "/10)". The tail contains the total, so
    // a posting of the same name with another number of parts does not match.
    const std::string tail = e.subject.substr(part_end);
    auto is_part = [&](const NewsArticle& c, long k) {
        // Parts must come from the same author, spelled alike, and still be listed as read or
        // unread.
        if ((c.state != ARTICLE_UNREAD && c.state != ARTICLE_READ) || c.from != e.from) return false;
        if (c.subject.compare(0, prefix.size(), prefix) != 0) return false;
        std::size_t end = 0;
        // The number is compared by value, so "2" and "02" are the same part.
        if (!digit_at(c.subject, prefix.size()) || digits_value(c.subject, prefix.size(), end) != k) return false;
        return c.subject.compare(end, std::string::npos, tail) == 0;
    };
    // The total comes from a sender's subject; find_part_marker has held it to kMaxParts, which
    // bounds this size and the loop below.
    std::vector<long> parts(static_cast<std::size_t>(m.total), -1);
    const long n = static_cast<long>(g.table.size());
    for (long k = 1; k <= m.total; ++k) {
        // The chosen article is its own part, even if another copy of that part is in the table.
        if (k == m.part) {
            parts[static_cast<std::size_t>(k - 1)] = static_cast<long>(entry);
            continue;
        }
        // Searches outwards from the chosen entry, so of several copies the nearest is taken, and
        // at equal distance the one further down the table. With 8 entries and entry 5 the upper
        // side ends at distance 3 and the lower one at 6.
        for (long d = 1; d < n; ++d) {
            const long up = static_cast<long>(entry) + d, down = static_cast<long>(entry) - d;
            if (up >= n && down < 0) break;
            if (up < n && is_part(g.table[static_cast<std::size_t>(up)], k)) {
                parts[static_cast<std::size_t>(k - 1)] = up;
                break;
            }
            if (down >= 0 && is_part(g.table[static_cast<std::size_t>(down)], k)) {
                parts[static_cast<std::size_t>(k - 1)] = down;
                break;
            }
        }
    }
    return parts;
}
