// The posting window NNTPPOSTWNDPROC: a connection of its own for POST, the article written
// by the message writer, the server's verdict awaited for ten minutes; and e-mail replies
// through the SMTP client. The fields a followup takes from its parent are worked out here.
#include "news/news_post.h"

#include "comm/comm.h"
#include "mail/send/smtp_client.h"
#include "news/news_groups.h"
#include "news/news_window_internal.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "socktbl/socktbl.h"

#include <strings.h>

#include <sstream>
#include <vector>

namespace {

using namespace news_internal;

// One timer id serves two waits in turn, for the connection and then for the server's verdict;
// on_timer tells them apart by g_post.waiting.
constexpr unsigned kPostTimer = 1;
// Length in characters above which followup_references starts to drop ids from the joined line.
constexpr std::size_t kReferencesKept = 900;
// The timer fires once a minute and compares with a deadline ten minutes off, so a missing verdict
// is noticed at about the tenth tick, while a connection gets a single tick.
std::uint32_t g_tick_ms = 60000;
std::uint32_t g_wait_ms = 600000;

// slot is -1 when no connection is held. Every connection event is compared with it first, so a
// late one from an earlier post is dropped.
NewsPosting g_post;
NntpLink g_link;
Hwnd g_post_window = 0;
bool g_from_set = false;  // From was taken from [nntp] posthdr_from once
bool g_more_kept = false;
std::string g_organization, g_distribution;

// Cuts spaces and tabs only; CR and LF stay in, so breaks_line can still find them. Text of
// nothing but blanks gives an empty string.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// The size is tested first so that front() and back() have a character to read. <a@b> passes; <a
// b@c> fails on the space, and a second angle bracket inside fails too.
bool is_message_id(std::string_view w) {
    if (w.size() < 3 || w.front() != '<' || w.back() != '>' || w.find('@') == std::string_view::npos) return false;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(w[i]);
        if (c <= 32 || c >= 127 || c == '<' || c == '>') return false;
    }
    return true;
}

bool group_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '_';
}

bool is_group_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '.') {
            // Reading i + 1 stays in range, because a name ending in a dot was refused above.
            // comp.lang.c passes, comp..c does not.
            if (name[i + 1] == '.') return false;
        } else if (!group_char(name[i])) {
            return false;
        }
    }
    return true;
}

// SECURITY: a CR, LF or NUL in a header value (pasted into a field, or in a hand-edited
// inet.ini) would end the header line and let the rest add fields such as Control: or
// Approved:; such a value is refused, never sent.
bool breaks_line(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Blanks around a word are allowed, so "world, na" passes and ", na" fails. Blank text is refused
// as well, which is why post_header_problem calls this only for a field that is filled.
bool distribution_ok(std::string_view v) {
    std::string word;
    std::istringstream in{std::string(v)};
    bool any = false;
    while (std::getline(in, word, ',')) {
        word = trim(word);
        if (word.empty()) return false;
        for (char c : word)
            if (!group_char(c)) return false;
        any = true;
    }
    return any;
}

// Made at first use and again after it was destroyed. The news window is its parent.
Hwnd post_window() {
    if (!g_post_window || !is_window(g_post_window))
        g_post_window = create_window("InetNewsPostWndClass", "", news_window(), 0, news_post_window_proc);
    return g_post_window;
}

void enable_post_buttons() {
    g_tb.enabled[9] = true;
    // Button 7 comes back only while an article is shown; button 9 needs none.
    g_tb.enabled[7] = g_s.view_state == 3;
    toolbar_changed();
}

void disable_post_buttons() {
    g_tb.enabled[9] = false;
    g_tb.enabled[7] = false;
    toolbar_changed();
}

// The -1 lets news_post_busy report the connection as free again and makes later events for the
// old slot go unheeded.
void close_post_slot() {
    if (g_post.slot >= 0) comm_close(g_post.slot);
    g_post.slot = -1;
    g_link.detach();
}

// The end of a post, whatever became of it.
void finish(const std::string& status) {
    kill_timer(g_post_window, kPostTimer);
    g_post.waiting = false;
    g_post.body.reset();
    set_status(status);
    close_post_slot();
    enable_post_buttons();
}

// Begins with two blanks because it is appended to a message text; with no status line there is
// nothing to append.
std::string server_says() {
    const std::string& line = g_link.status_line();
    return line.empty() ? std::string() : "  Server response is: " + line;
}

// Read only once the server has agreed to POST. The fields still belong to this post then, as
// news_post_prepare refuses to change them while the slot is open.
OutgoingArticle article_of_state() {
    OutgoingArticle a;
    const PostHeaders& h = g_post.headers;
    a.from = h.from;
    a.newsgroups = h.newsgroups;
    a.subject = h.subject;
    a.followup_to = h.followup_to;
    a.organization = h.organization;
    a.distribution = h.distribution;
    a.keywords = h.keywords;
    a.references = h.references;
    a.body = g_post.body;
    a.seven_bit = true;
    a.attachment = g_post.attachment;
    a.method = g_post.method;
    return a;
}

// Carries a post from the open connection to the end of the article; the verdict comes later, as
// an event for on_readable. Each exchange with the server can let the window be closed, so the
// slot is compared again after it.
void on_connected(Hwnd hwnd, int slot) {
    if (slot != g_post.slot) return;
    kill_timer(hwnd, kPostTimer);
    g_link.attach(slot, hwnd);
    // Implicit TLS must be up before the greeting can be read, and STARTTLS is tried only after a
    // 2xx greeting. The -3 for a failure of either lies outside 200 to 299, so one test below
    // covers every case.
    int code = news_secure_before_greeting(slot) ? g_link.read_reply() : -3;
    if (code >= 200 && code <= 299 && !news_secure_after_greeting(g_link, slot)) code = -3;
    if (code < 200 || code > 299) {
        show_error(news_window(), false, 356);
        finish("");
        return;
    }
    code = news_command(g_link, "POST");
    // A close of the news window during the exchange destroys this window and its slot.
    if (g_post.slot != slot) return;
    std::string writer_error;
    // The steps depend on their order: a 3xx asks for the article, the writer sends it, and the
    // line with a single dot ends it. Without that dot the server would go on waiting for text.
    if (code >= 300 && code <= 399 && news_write_article(0, slot, article_of_state(), &writer_error) &&
        g_post.slot == slot && g_link.send_command(".")) {
        if (comm_async_mode()) comm_async_select(slot, hwnd, FD_READ | FD_CLOSE);
        g_post.body.reset();
        set_status("Article submitted");
        g_post.waiting = true;
        // Set before the timer starts, since on_timer compares each tick with it while waiting is
        // true.
        g_post.deadline = get_tick_count() + g_wait_ms;
        set_timer(hwnd, kPostTimer, g_tick_ms);
        return;
    }
    // When the window went during the writing, WM_DESTROY has already closed the slot and released
    // the body, so neither an error nor finish is due here.
    if (g_post.slot != slot) return;
    // The writer's own reason (an attachment that went away), or the server's refusal.
    const std::string reason = code >= 300 && code <= 399 ? (writer_error.empty() ? "" : "  " + writer_error) : server_says();
    show_error(news_window(), false, 365, reason);
    finish("");
}

void on_readable(int slot) {
    if (slot != g_post.slot || !g_post.waiting) return;
    // Cleared before the reply is read, so that a further event for the same slot does not try to
    // read the verdict a second time.
    g_post.waiting = false;
    kill_timer(g_post_window, kPostTimer);
    const int code = g_link.read_reply();
    if (code >= 200 && code <= 299) {
        finish("Article accepted!");
        return;
    }
    show_error(news_window(), false, 364, server_says());
    finish("");
}

void on_timer() {
    // While the verdict is awaited, a tick before the deadline returns and leaves the timer
    // running. While connecting, waiting is false and the first tick ends the post.
    if (g_post.waiting && !tick_reached(g_post.deadline)) return;
    kill_timer(g_post_window, kPostTimer);
    show_error(news_window(), false, 362);
    finish("");
}

}  // namespace

FollowupTarget followup_target(const ParentArticle& parent) {
    FollowupTarget t;
    const std::string to = trim(parent.followup_to);
    // The word poster, in any case of letters, asks for an answer by mail; newsgroups then stays
    // empty.
    if (strcasecmp(to.c_str(), "poster") == 0) {
        t.to_poster = true;
    } else {
        const std::string groups = to.empty() ? parent.newsgroups : to;
        // A list that does not parse is kept as it stands, only trimmed, so that
        // post_header_problem can quote it to the person instead of the field being silently
        // empty.
        t.newsgroups = newsgroup_list(groups).value_or(trim(groups));
    }
    t.references = followup_references(parent.references, trim(parent.message_id));
    return t;
}

// Joins the parent's references and its own id, oldest first: "<a@x> junk <b@x>" with parent <c@x>
// gives "<a@x> <b@x> <c@x>". The parent id is not repeated if it already stands last.
std::string followup_references(std::string_view parent_references, std::string_view parent_id) {
    // SECURITY: the parent's fields are another poster's text: only well-formed message-ids
    // go on from them, so nothing else of theirs reaches a header line of ours.
    std::vector<std::string> ids;
    std::istringstream in{std::string(parent_references)};
    for (std::string w; in >> w;)
        if (is_message_id(w)) ids.push_back(w);
    if (is_message_id(parent_id) && (ids.empty() || ids.back() != parent_id)) ids.emplace_back(parent_id);
    const auto joined = [&] {
        std::string out;
        for (const std::string& id : ids) out += (out.empty() ? "" : " ") + id;
        return out;
    };
    std::string out = joined();
    // Drops the second id each time, so the start of the thread and the newest ids remain: 1 2 3 4
    // becomes 1 3 4, then 1 4. Two ids are kept even if they are longer than the limit.
    while (out.size() > kReferencesKept && ids.size() > 2) {
        ids.erase(ids.begin() + 1);
        out = joined();
    }
    return out;
}

// One bad name refuses the whole list. "a.b, c.d" gives "a.b,c.d"; empty text or a comma at the
// end leaves an empty name and gives nullopt.
std::optional<std::string> newsgroup_list(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string name = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - start));
        if (!is_group_name(name)) return std::nullopt;
        out += (out.empty() ? "" : ",") + name;
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

std::string post_header_problem(const PostHeaders& h, bool mail) {
    // Of these fields a mail carries only the subject, so the others are not tested for it. Empty
    // text means no problem.
    if (mail) return breaks_line(h.subject) ? "The Subject field holds a line break.  Header fields are one line of text." : "";
    const struct {
        const char* name;
        const std::string& value;
    } fields[] = {{"From", h.from},         {"Newsgroups", h.newsgroups},     {"Subject", h.subject},
                  {"Followup-To", h.followup_to}, {"Organization", h.organization}, {"Distribution", h.distribution},
                  {"Keywords", h.keywords}, {"References", h.references}};
    // Line breaks are looked for in all fields first, so the messages further down quote values of
    // one line.
    for (const auto& f : fields)
        if (breaks_line(f.value))
            return std::string("The ") + f.name + " field holds a line break.  Header fields are one line of text.";
    if (!newsgroup_list(h.newsgroups))
        return "Newsgroups must be newsgroup names separated by commas: '" + h.newsgroups + "'";
    const std::string to = trim(h.followup_to);
    if (!to.empty() && strcasecmp(to.c_str(), "poster") != 0 && !newsgroup_list(to))
        return "Followup-To must be newsgroup names separated by commas, or poster: '" + h.followup_to + "'";
    // The field may be left empty; only text in it has to be a proper list.
    if (!trim(h.distribution).empty() && !distribution_ok(h.distribution))
        return "Distribution must be words separated by commas: '" + h.distribution + "'";
    return {};
}

NewsPosting& news_posting() { return g_post; }
// Busy from comm_open to the closing of the slot, or from the start of a mail to its end. Prepare
// refuses while it holds and reset_toolbar keeps Post off.
bool news_post_busy() { return g_post.slot >= 0 || g_post.mailing; }

// The flag is needed besides the texts: a field kept empty on purpose must win over the configured
// value in news_post_prepare.
void news_post_keep_more_fields(const std::string& organization, const std::string& distribution) {
    g_more_kept = true;
    g_organization = organization;
    g_distribution = distribution;
}

// Fills the fields for a new article or for an answer to the one shown; false, with nothing
// changed, while a post or mail is under way.
bool news_post_prepare(int kind, const std::string& source, const std::string& subject) {
    if (news_post_busy()) return false;
    PostHeaders& h = g_post.headers;
    // From is taken from the settings only once, so what g_post.headers holds later, such as a
    // changed address, stays for the next post.
    if (!g_from_set) {
        h.from = settings().news.posthdr_from;
        g_from_set = true;
    }
    h.organization = g_more_kept ? g_organization : settings().news.posthdr_org;
    h.distribution = g_more_kept ? g_distribution : settings().news.posthdr_distrib;
    h.followup_to.clear();
    h.keywords.clear();
    h.references.clear();
    g_post.kind = kind;
    g_post.to_poster = false;
    g_post.reply_to.clear();
    g_post.quoted_source = source;
    g_post.body.reset();
    g_post.attachment.clear();
    g_s.post_kind = kind;
    if (kind == POST_NEW) {
        const NewsGroup* g = group_at(g_s.current_group);
        if (!g) g = group_at(g_s.selected_group);
        if (g_s.view_state >= 0 && g) h.newsgroups = g->name;
        h.subject.clear();
        return true;
    }
    // The parent is the article shown; what its header lines said, else its list entry.
    const HeaderFields& f = g_s.display.headers;
    ParentArticle parent{f.newsgroups.value, f.followup_to.value, f.message_id.value, f.references.value,
                         f.reply_to.value};
    // The list entry fills only what the shown header lines left empty. current_entry is -1 when
    // no article is current, hence the range test before the table is read.
    if (const NewsGroup* g = group_at(g_s.current_group)) {
        if (g->current_entry >= 0 && static_cast<std::size_t>(g->current_entry) < g->table.size()) {
            const NewsArticle& a = g->table[static_cast<std::size_t>(g->current_entry)];
            if (parent.message_id.empty()) parent.message_id = a.message_id;
            if (parent.references.empty()) parent.references = a.references;
            if (parent.reply_to.empty()) parent.reply_to = a.reply_to;
        }
        if (parent.newsgroups.empty()) parent.newsgroups = g->name;
    }
    const FollowupTarget t = followup_target(parent);
    h.newsgroups = t.newsgroups;
    h.references = t.references;
    h.subject = subject;
    g_post.to_poster = t.to_poster;
    g_post.reply_to = parent.reply_to;
    return true;
}

// Only starts the connection: 1 means it is under way and WM_COMM_CONNECTED goes on with
// on_connected, 0 that the error was shown and the body released.
int news_post_start() {
    const Hwnd w = post_window();
    const int slot = comm_open(w, settings().news.host, news_server_port(), 0);
    if (slot < 0) {
        g_post.body.reset();
        show_error(news_window(), false, 356);
        return 0;
    }
    g_post.slot = slot;
    g_post.waiting = false;
    disable_post_buttons();
    set_status("Posting...");
    // Limits the wait for the connection; on_connected stops it and starts it anew for the
    // verdict.
    set_timer(w, kPostTimer, g_tick_ms);
    return 1;
}

int news_email_start(const std::string& recipient) {
    // Set before the send because status texts are shown only while it is true; a refused start
    // takes it back below.
    g_post.mailing = true;
    disable_post_buttons();
    const std::string subject = g_post.headers.subject;
    if (smtp_send(post_window(), recipient, "", subject, g_post.body, g_post.attachment, g_post.method, true, false))
        return 1;
    g_post.mailing = false;
    g_post.body.reset();
    enable_post_buttons();
    return 0;
}

Hwnd news_post_window() { return g_post_window && is_window(g_post_window) ? g_post_window : 0; }

void news_post_set_times_for_tests(std::uint32_t tick_ms, std::uint32_t wait_ms) {
    // A value of 0 brings the default back.
    g_tick_ms = tick_ms ? tick_ms : 60000;
    g_wait_ms = wait_ms ? wait_ms : 600000;
}

LResult news_post_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    const int slot = static_cast<int>(wparam);
    switch (message) {
    case WM_COMM_CONNECTED: on_connected(hwnd, slot); return 0;
    case WM_COMM_READABLE: on_readable(slot); return 0;
    case WM_COMM_FAILED:
        if (slot != g_post.slot) return 0;
        show_error(news_window(), false, 363);
        finish("");
        return 0;
    case WM_COMM_CLOSED:
        if (slot != g_post.slot) return 0;
        // An end while the verdict is awaited is read as the verdict: what came before it,
        // or none, which is not an acceptance.
        if (g_post.waiting) {
            on_readable(slot);
            return 0;
        }
        close_post_slot();
        enable_post_buttons();
        return 0;
    case WM_SOCKET_NOTIFY: {
        // This notice carries the socket's own descriptor, not the slot, so it is compared with
        // the slot's descriptor. The translated event then goes through this procedure again with
        // the slot as wparam; a translation of 0 is dropped.
        if (g_post.slot < 0 || slot != SGETSOCKETSD(g_post.slot)) return 0;
        if (const unsigned m = comm_translate_notify(g_post.slot, lparam))
            news_post_window_proc(hwnd, m, static_cast<WParam>(g_post.slot), 0);
        return 0;
    }
    case WM_TIMER:
        if (wparam == kPostTimer) on_timer();
        return 0;
    case WM_SMTP_STATUS:
        // The last texts of a send come after its end (they are posted, the end is sent).
        if (lparam && g_post.mailing) set_status(reinterpret_cast<const char*>(lparam));
        return 0;
    case WM_SMTP_DONE:
        // With the flag cleared, another post or mail can start.
        g_post.mailing = false;
        g_post.body.reset();
        set_status("");
        enable_post_buttons();
        return 0;
    case WM_DESTROY:
        // The window can go in the middle of a post, so timer, body, flags and slot are all
        // released here; on_connected then sees the changed slot and stops.
        kill_timer(hwnd, kPostTimer);
        g_post.body.reset();
        g_post.waiting = false;
        g_post.mailing = false;  // the SMTP client's answer has no window to come to
        close_post_slot();
        if (news_window()) set_status("");
        // Forgets the handle so that post_window makes a new window for the next post.
        if (g_post_window == hwnd) g_post_window = 0;
        return 0;
    default: return 0;
    }
}
