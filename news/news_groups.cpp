// Group set-up and header fetching.
#include "news/news_groups.h"

#include "log/console_log.h"
#include "mail/mime/decoders.h"
#include "news/news_decoders.h"
#include "news/news_store_paths.h"
#include "news/nntp_line.h"
#include "platform/window.h"
#include "comm/comm.h"
#include "comm/tls.h"
#include "shell/config.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace {

// State shared by all groups and connections, replaced through the setters further down. Each hook
// may stay empty: without g_kill no article is filtered, without g_tls the handshake goes through
// comm_tls_connect, without g_credentials a login fails before anything is sent, and without
// g_verdict nobody hears its outcome.
FetchMethod g_method = FetchMethod::Auto;
CredentialsHook g_credentials;
CredentialsVerdict g_verdict;
KillFilter g_kill;
NewsTlsHook g_tls;

// Lower-cased so that "STARTTLS" and "starttls" choose the same path. The setting is read afresh
// on each call, and the callers compare it with exactly "tls" or "starttls".
std::string security_setting() {
    std::string v = read_setting("nntp", "security", "none");
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
}

// Both security modes end here. The implicit flag reaches only the hook: true for a handshake
// before the greeting, false for one after STARTTLS. The built-in path needs just the slot, the
// host and the port.
bool start_tls(int slot, bool implicit) {
    // SECURITY: a session that asked for TLS never goes on in the clear (a login would
    // otherwise cross the network readable); the certificate is checked by the TLS layer.
    if (g_tls) return g_tls(slot, implicit);
    TlsClientOptions options;
    options.host = settings().news.host;
    options.port = news_server_port();
    if (comm_tls_connect(slot, options) != 0) {
        console_log("News: TLS could not be started with " + options.host);
        return false;
    }
    return true;
}

// HEAD commands in flight at once: enough to hide the round trip, few enough that the
// replies never fill both sides' buffers.
constexpr std::size_t kHeadWindow = 100;
// GROUP commands sent before their replies are read; 450 groups go out as 200, 200 and 50.
constexpr std::size_t kGroupWindow = 200;

// Called with decoded texts, so that a filter compares readable words and not RFC 2047 encoded
// ones.
bool killed(const NewsGroup& g, const std::string& from, const std::string& subject) {
    return g_kill && g_kill(g.name, from, subject);
}

// Turns parsed header fields into entry i. A killed article becomes unavailable and leaves got
// alone, so the fetch loops go on until they have n articles worth showing or reach the end of the
// table.
void take_fields(NewsGroup& g, std::size_t i, const HeaderFields& f, std::size_t& got) {
    const std::string subject = decode_header_text(f.subject.value);
    const std::string from = decode_header_text(f.from.value);
    if (killed(g, from, subject)) {
        set_state(g, i, ARTICLE_UNAVAILABLE);
        return;
    }
    // Without a Reply-To header the answer goes to the author; the already decoded From is used,
    // so it is not decoded twice.
    const std::string reply_to = f.reply_to.state == FieldState::NotSeen && f.reply_to_is_copy
                                     ? from
                                     : decode_header_text(f.reply_to.value);
    fill_entry(g.table[i], subject, from, reply_to, f.date.value, f.message_id.value, f.references.value);
    ++got;
}

// Header lines of a HEAD reply up to its end; false when the connection failed.
bool read_head_lines(NntpLink& link, HeaderFields& f) {
    std::string line;
    for (;;) {
        const NntpLine r = link.read_line(line);
        if (r == NntpLine::End) return true;
        if (r == NntpLine::Failed) return false;
        if (!line.empty()) parse_header_line(line, HeaderMode::List, f);
    }
}

// Under Auto, a server whose capabilities are unknown is still tried with OVER, since a refusal
// only costs one exchange before fetch_headers turns to HEAD. A server that gave its capabilities
// without OVER goes to HEAD at once.
bool use_overview(const ServerFeatures& features) {
    if (g_method == FetchMethod::Overview) return true;
    if (g_method != FetchMethod::Auto) return false;
    return features.over || !features.known;
}

// One OVER (or XOVER) for the numbers a..b. Lines by number; false when refused or failed.
int overview(NntpLink& link, ServerFeatures& features, ArticleNumber a, ArticleNumber b,
             const std::function<void(const OverviewLine&)>& each) {
    // The result has three values: 1 when the range was answered, even with no articles; 0 when
    // the server refused the command, so another method can take over; -1 when the connection
    // failed and nothing more can be read.
    const std::string range = std::to_string(a) + "-" + std::to_string(b);
    int code = news_command(link, (features.xover ? "XOVER " : "OVER ") + range);
    // The switch to XOVER is kept in features, so later ranges send it directly. It also stops a
    // second 500 from starting another attempt: that one is returned as a refusal.
    if (code == 500 && !features.xover) {
        // An older server knows only the XOVER of RFC 2980.
        features.xover = true;
        code = news_command(link, "XOVER " + range);
    }
    if (code == 423 || code == 420) return 1;  // no articles in the range
    if (code != 224) return code == -3 ? -1 : 0;
    features.over = true;
    std::string line;
    OverviewLine o;
    for (;;) {
        const NntpLine r = link.read_line(line);
        if (r == NntpLine::End) return 1;
        if (r == NntpLine::Failed) return -1;
        if (parse_overview_line(line, o)) each(o);
    }
}

void show_progress(const FetchProgress& p, const std::string& text) {
    if (p.status) p.status(text);
}

// Entries i.. j-1 in one step of at most want good ones: the end j.
std::size_t batch_end(const NewsGroup& g, std::size_t i, std::size_t want) {
    // Only unread entries count towards want, but the others in between belong to the step too.
    // With the states unread, read, unread, unread and want 2, starting at 0, the result is 3. As
    // long as i is inside the table and want is above zero, j is beyond i, so the calling loops
    // always advance.
    std::size_t j = i, unread = 0;
    while (j < g.slot_count && unread < want) {
        if (g.table[j].state == ARTICLE_UNREAD) ++unread;
        ++j;
    }
    return j;
}

// Works through the table in ranges until n articles are filled in or the table ends. If n is 50
// and the first range yields only 40, because some were missing or killed, the next range asks for
// 10 more. The table must still be in number order, as a range is formed from its first and last
// entry. On refusal g.fetched keeps its place, and HEAD can continue from there.
bool fetch_overview(NntpLink& link, ServerFeatures& features, NewsGroup& g, std::size_t n, const FetchProgress& p,
                    bool& refused) {
    std::size_t got = 0;
    refused = false;
    while (g.fetched < g.slot_count && got < n) {
        pump_messages();
        const std::size_t i = g.fetched, j = batch_end(g, i, n - got);
        // Each line goes straight to its entry; entries no line named are not there.
        std::vector<char> seen(j - i, 0);
        const int r = overview(link, features, g.table[i].number, g.table[j - 1].number, [&](const OverviewLine& o) {
            const long k = find_entry(g, o.number);
            // A server may send numbers outside the range or unknown to the table (find_entry
            // gives -1); both are dropped here, which also keeps the index into seen within
            // bounds.
            if (k < static_cast<long>(i) || k >= static_cast<long>(j)) return;
            const std::size_t e = static_cast<std::size_t>(k);
            // The first line for a number wins; a repeated one would otherwise raise got twice for
            // one article. Entries already read or unavailable keep their state and are not
            // filled.
            if (seen[e - i] || g.table[e].state != ARTICLE_UNREAD) return;
            seen[e - i] = 1;
            const std::string subject = decode_header_text(o.subject), from = decode_header_text(o.from);
            if (killed(g, from, subject)) {
                set_state(g, e, ARTICLE_UNAVAILABLE);
                return;
            }
            // An overview line as parsed here has no Reply-To, so From stands in for it.
            fill_entry(g.table[e], subject, from, from, o.date, o.message_id, o.references);
            ++got;
        });
        if (r < 0) return false;
        if (r == 0) {
            refused = true;
            return true;
        }
        // Must wait for the complete reply: only then does a missing line mean a missing article.
        // After a failed connection the function has already returned, and the entries stay unread
        // for another try.
        for (std::size_t k = i; k < j; ++k)
            if (!seen[k - i] && g.table[k].state == ARTICLE_UNREAD) set_state(g, k, ARTICLE_UNAVAILABLE);
        g.fetched = j;
        show_progress(p, "Downloaded " + std::to_string(j) + " of " + std::to_string(g.slot_count));
    }
    return true;
}

// Sends up to kHeadWindow HEAD commands together and then reads the replies in the order sent,
// which is how a reply finds its entry. g.fetched moves only after the whole window, so a window
// broken off by a failure is requested again by the next call.
bool fetch_pipelined_heads(NntpLink& link, NewsGroup& g, std::size_t n, const FetchProgress& p) {
    std::size_t got = 0;
    while (g.fetched < g.slot_count && got < n) {
        pump_messages();
        const std::size_t i = g.fetched;
        const std::size_t j = batch_end(g, i, std::min(n - got, kHeadWindow));
        std::vector<std::string> commands;
        std::vector<std::size_t> entries;
        for (std::size_t k = i; k < j; ++k)
            if (g.table[k].state == ARTICLE_UNREAD) {
                commands.push_back("HEAD " + std::to_string(g.table[k].number));
                entries.push_back(k);
            }
        // A window can hold no unread entry at all, at the end of the table for instance; then
        // nothing is sent and g.fetched just passes over it.
        if (!commands.empty() && !link.send_pipelined(commands)) return false;
        for (std::size_t k : entries) {
            const int code = link.read_reply();
            if (code == -3) return false;
            // A refused HEAD has no header lines after its status, so the next thing to read is
            // the reply for the next entry.
            if (code != 221) {
                set_state(g, k, ARTICLE_UNAVAILABLE);
                show_progress(p, "Skipped unavailable article " + std::to_string(g.table[k].number));
                continue;
            }
            HeaderFields f;
            if (!read_head_lines(link, f)) return false;
            take_fields(g, k, f, got);
        }
        g.fetched = j;
        show_progress(p, "Downloaded " + std::to_string(j) + " of " + std::to_string(g.slot_count));
    }
    return true;
}

// One HEAD and one NEXT per article, for a server that offers nothing better.
bool fetch_head_next(NntpLink& link, NewsGroup& g, std::size_t n, const FetchProgress& p) {
    std::size_t got = 0;
    if (g.fetched < g.slot_count) {
        // HEAD and NEXT below carry no number and act on the server's current article; STAT with a
        // number moves that to the first entry to be fetched.
        if (!link.send_command("STAT " + std::to_string(g.table[g.fetched].number))) return false;
        if (link.read_reply() == -3) return false;
    }
    while (g.fetched < g.slot_count && got < n) {
        pump_messages();
        const std::size_t i = g.fetched;
        if (g.table[i].state == ARTICLE_UNREAD) {
            bool ok = false;
            HeaderFields f;
            if (!link.send_command("HEAD")) return false;
            const int code = link.read_reply();
            if (code == -3) return false;
            if (code == 221) {
                if (!read_head_lines(link, f)) return false;
                ok = true;
            }
            show_progress(p, ok ? "Downloaded " + std::to_string(i + 1) + " of " + std::to_string(g.slot_count)
                                : "Skipped unavailable article " + std::to_string(g.table[i].number));
            // NEXT goes out even when HEAD failed, so that the server moves on. Its reply gives
            // the number of the next article it has: with entries 10, 11, 12, 13 and the reply
            // "223 13", entries 11 and 12 become unavailable and the loop passes them without a
            // command.
            if (!link.send_command("NEXT")) return false;
            if (link.read_reply() == -3) return false;
            int next_code = 0;
            long long next_number = 0;
            if (std::sscanf(link.status_line().c_str(), "%d %lld", &next_code, &next_number) < 1) next_code = 0;
            // Any other code means there is no further article, so the rest of the table is marked
            // unavailable and the loop runs to its end without asking again.
            if (next_code != 223) {
                for (std::size_t k = i + 1; k < g.slot_count; ++k) set_state(g, k, ARTICLE_UNAVAILABLE);
            } else {
                // The numbers before the server's next article are gaps; the entry of that
                // number is the next one read (numbers stay unique in the table).
                for (std::size_t k = i + 1; k < g.slot_count && g.table[k].number < next_number; ++k)
                    set_state(g, k, ARTICLE_UNAVAILABLE);
            }
            if (ok) take_fields(g, i, f, got);
            else set_state(g, i, ARTICLE_UNAVAILABLE);
        }
        g.fetched = i + 1;
    }
    return true;
}

}  // namespace

// Reads a saved article only up to the first empty line, so the body is never parsed as headers.
// Line ends with and without a carriage return are accepted. False means that the file could not
// be opened; a file without headers still gives true.
bool read_stored_headers(const std::string& path, HeaderFields& f) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        parse_header_line(line, HeaderMode::List, f);
    }
    return true;
}

namespace {

// The offline counterpart of the fetch loops: an entry whose file cannot be opened, or a group
// without a directory, turns unavailable. It always returns true, as there is no connection to
// lose.
bool fetch_stored(const std::string& savedir, NewsGroup& g, std::size_t n, const FetchProgress& p) {
    const std::optional<std::string> dir = make_newsgroup_path(savedir, g.name, false);
    std::size_t got = 0;
    while (g.fetched < g.slot_count && got < n) {
        pump_messages();
        const std::size_t i = g.fetched;
        if (g.table[i].state == ARTICLE_UNREAD) {
            HeaderFields f;
            if (dir && read_stored_headers(article_file_path(*dir, g.table[i].number), f)) take_fields(g, i, f, got);
            else set_state(g, i, ARTICLE_UNAVAILABLE);
        }
        g.fetched = i + 1;
    }
    show_progress(p, "Downloaded " + std::to_string(g.fetched) + " of " + std::to_string(g.slot_count));
    return true;
}

}  // namespace

void news_set_fetch_method(FetchMethod method) { g_method = method; }
void set_news_tls_hook(NewsTlsHook hook) { g_tls = std::move(hook); }

int news_server_port() {
    // NNTP over TLS has its own port (RFC 8143); an explicit [nntp] port wins.
    if (security_setting() == "tls" && read_setting("nntp", "port", "").empty()) return 563;
    return settings().news.port;
}

// Does the handshake for "tls", where the server sends its greeting only inside the encrypted
// connection. In the other modes it returns true and touches nothing; "starttls" is handled after
// the greeting.
bool news_secure_before_greeting(int slot) { return security_setting() != "tls" || start_tls(slot, true); }

bool news_secure_after_greeting(NntpLink& link, int slot) {
    if (security_setting() != "starttls") return true;
    // 382 is the server's consent to begin the handshake. With any other reply the function
    // returns false, so that the caller does not carry on unencrypted.
    if (!link.send_command("STARTTLS") || link.read_reply() != 382) {
        console_log("News: the server refused STARTTLS");
        return false;
    }
    link.drop_buffered();  // nothing read before the handshake counts
    return start_tls(slot, false);
}
FetchMethod news_fetch_method() { return g_method; }
void set_news_credentials_hook(CredentialsHook hook) { g_credentials = std::move(hook); }
void set_news_credentials_verdict(CredentialsVerdict verdict) { g_verdict = std::move(verdict); }
void set_news_kill_filter(KillFilter filter) { g_kill = std::move(filter); }

std::string decode_header_text(const std::string& text) { return decode_header_words(text); }

// Starts from fresh defaults, so nothing learned from an earlier connection remains. When the
// command is refused, known stays at its default, which use_overview takes as a reason to try OVER
// anyway.
void read_server_features(NntpLink& link, ServerFeatures& features) {
    features = ServerFeatures{};
    if (!link.send_command("CAPABILITIES")) return;
    if (link.read_reply() != 101) return;
    features.known = true;
    std::string line;
    for (;;) {
        const NntpLine r = link.read_line(line);
        if (r != NntpLine::Data) break;
        std::istringstream words(line);
        std::string word;
        words >> word;
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (word == "OVER") features.over = true;
        else if (word == "STARTTLS") features.starttls = true;
        else if (word == "AUTHINFO") {
            // The methods follow on the same line, as in "AUTHINFO USER SASL"; only USER matters,
            // since news_authenticate uses no other.
            std::string arg;
            while (words >> arg)
                if (strcasecmp(arg.c_str(), "USER") == 0) features.authinfo_user = true;
        }
    }
}

// Sends the user name, and the password only if the server asks for it with 381; a server may
// accept the name alone with 281.
bool news_authenticate(NntpLink& link) {
    NewsCredentials c;
    if (!g_credentials || !g_credentials(c) || c.user.empty()) return false;
    if (!link.send_command("AUTHINFO USER " + c.user)) return false;
    int code = link.read_reply();
    if (code == 381) {
        if (!link.send_command("AUTHINFO PASS " + c.password)) return false;
        code = link.read_reply();
    }
    if (code != 281) console_log("News: authentication refused (" + std::to_string(code) + ")");
    // Only 281 and 481 judge the credentials themselves. A lost connection or another error code
    // says nothing about the password, so the hook is not told that it was wrong.
    if (g_verdict && (code == 281 || code == 481)) g_verdict(c, code == 281);
    return code == 281;
}

// The login happens on demand: a 480 leads to one authentication and one repeat of the command. A
// second 480 is returned as it is, so this cannot loop. -3 stands for a failed connection, and
// link.status_line() belongs to the last reply read.
int news_command(NntpLink& link, const std::string& command) {
    if (!link.send_command(command)) return -3;
    int code = link.read_reply();
    if (code == 480 && news_authenticate(link)) {
        if (!link.send_command(command)) return -3;
        code = link.read_reply();
    }
    return code;
}

bool parse_group_reply(const std::string& line, std::int64_t& count, ArticleNumber& first, ArticleNumber& last) {
    long long code = 0, c = 0, f = 0, l = 0;
    // From "211 1234 3000 4233 misc.test" this takes count 1234, first 3000 and last 4233. The
    // results are set only when all four numbers are there and the code is 2xx; negative values
    // become 0.
    if (std::sscanf(line.c_str(), "%lld %lld %lld %lld", &code, &c, &f, &l) != 4) return false;
    if (code < 200 || code > 299) return false;
    count = std::max<long long>(c, 0);
    first = std::max<long long>(f, 0);
    last = std::max<long long>(l, 0);
    return true;
}

bool init_newsgroup_from_reply(NewsGroup& g, const std::string& reply, std::int64_t limit) {
    const std::string name = g.name;
    clear_group(g);
    std::int64_t count = 0;
    ArticleNumber first = 0, last = 0;
    if (!parse_group_reply(reply, count, first, last)) return false;
    g.count = std::min<std::int64_t>(count, std::max<std::int64_t>(limit, 0));
    g.first = first;
    g.last = last;
    // A group reported as empty gets no table, whatever first and last say; fetch_headers then has
    // nothing to do for it.
    if (count > 0) build_range_table(g, first, last, limit);
    return true;
}

bool init_newsgroup_online(NntpLink& link, NewsGroup& g, std::int64_t limit) {
    clear_group(g);
    const int code = news_command(link, "GROUP " + g.name);
    if (code < 200 || code > 299) return false;
    return init_newsgroup_from_reply(g, link.status_line(), limit);
}

// Returns the names of the groups that could not be set up; the others are ready for fetching. The
// server is left in the last group it accepted, so a group must be selected again before its
// headers are fetched.
std::vector<std::string> init_newsgroups_pipelined(NntpLink& link, std::vector<NewsGroup>& groups, std::int64_t limit) {
    std::vector<std::string> failed;
    for (std::size_t at = 0; at < groups.size(); at += kGroupWindow) {
        const std::size_t end = std::min(groups.size(), at + kGroupWindow);
        std::vector<std::string> commands;
        for (std::size_t i = at; i < end; ++i) commands.push_back("GROUP " + groups[i].name);
        bool sent = link.send_pipelined(commands);
        for (std::size_t i = at; i < end; ++i) {
            const int code = sent ? link.read_reply() : -3;
            if (code == 480) {
                // The server wants a login: the rest of this batch is answered the same.
                for (std::size_t k = i + 1; k < end; ++k) link.read_reply();
                if (news_authenticate(link)) {
                    for (std::size_t k = i; k < end; ++k)
                        if (!init_newsgroup_online(link, groups[k], limit)) failed.push_back(groups[k].name);
                } else {
                    for (std::size_t k = i; k < end; ++k) failed.push_back(groups[k].name);
                }
                break;
            }
            if (code < 200 || code > 299 || !init_newsgroup_from_reply(groups[i], link.status_line(), limit)) {
                clear_group(groups[i]);
                failed.push_back(groups[i].name);
            }
            // After a failure no more replies are awaited: the remaining groups of this window get
            // -3 and are listed as failed.
            if (code == -3) sent = false;
        }
    }
    return failed;
}

bool init_newsgroup_offline(const std::string& savedir, NewsGroup& g) {
    clear_group(g);
    const std::optional<std::string> dir = make_newsgroup_path(savedir, g.name, true);
    if (!dir) return false;
    DIR* d = ::opendir(dir->c_str());
    if (!d) return false;
    std::vector<ArticleNumber> numbers;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (is_article_file_name(name)) numbers.push_back(std::stoll(name));
    }
    ::closedir(d);
    if (numbers.empty()) return true;
    // readdir gives names in no particular order, while first, last and the table need ascending
    // numbers.
    std::sort(numbers.begin(), numbers.end());
    g.count = static_cast<std::int64_t>(numbers.size());
    g.first = numbers.front();
    g.last = numbers.back();
    // Only the stored numbers get entries, however far apart they lie.
    build_number_table(g, numbers, 0);
    return true;
}

bool load_real_numbers(NntpLink& link, ServerFeatures& features, NewsGroup& g, std::int64_t limit) {
    // Replacing the table is allowed only before any header was fetched: g.fetched counts entries
    // by position, and a new table would discard those already filled.
    if (!features.listgroup || g.fetched != 0 || g.real_numbers || !g.has_table) return true;
    const int code = news_command(link, "LISTGROUP " + g.name + " " + std::to_string(g.base) + "-" +
                                            std::to_string(g.last));
    if (code == -3) return false;
    // Not an error: the table built from the range stays in use, and the cleared flag spares later
    // groups the question.
    if (code != 211) {
        features.listgroup = false;
        return true;
    }
    std::vector<ArticleNumber> numbers;
    std::string line;
    for (;;) {
        const NntpLine r = link.read_line(line);
        if (r == NntpLine::End) break;
        if (r == NntpLine::Failed) return false;
        char* end = nullptr;
        const long long v = std::strtoll(line.c_str(), &end, 10);
        if (end != line.c_str() && v > 0) numbers.push_back(v);
        // However long the list, only the newest numbers are kept.
        if (limit > 0 && numbers.size() > 2 * static_cast<std::size_t>(limit) + 1024) {
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(numbers.begin(), numbers.end() - static_cast<std::ptrdiff_t>(limit));
        }
    }
    build_number_table(g, std::move(numbers), limit);
    return true;
}

// Fetches about n more articles, continuing at g.fetched; a null link means the stored files. No
// GROUP is sent here, so online the server must already have this group selected.
bool fetch_headers(NntpLink* link, ServerFeatures& features, NewsGroup& g, std::size_t n, const std::string& savedir,
                   const FetchProgress& progress) {
    if (!g.has_table || g.all_fetched) return true;
    const std::size_t start = g.fetched;
    bool ok = true;
    if (!link) {
        ok = fetch_stored(savedir, g, n, progress);
    } else if (g_method == FetchMethod::HeadNext) {
        ok = fetch_head_next(*link, g, n, progress);
    } else {
        // Starts as true so that HEAD also runs when the overview was not tried at all. After a
        // refusal part way, HEAD continues at g.fetched and keeps what the overview filled in.
        bool refused = true;
        if (use_overview(features)) ok = fetch_overview(*link, features, g, n, progress, refused);
        if (ok && refused) {
            features.over = false;
            ok = fetch_pipelined_heads(*link, g, n, progress);
        }
    }
    if (g.fetched >= g.slot_count) {
        g.fetched = g.slot_count;
        g.all_fetched = true;
    }
    // Sorting before the end would move entries across g.fetched and break the number order the
    // ranges rely on. Online, a table completed over several calls keeps its number order; only
    // one fetched whole in a single call is sorted.
    if (g.all_fetched && (!link || start == 0)) sort_table(g);
    return ok;
}
