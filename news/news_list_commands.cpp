// The news window's lists: the group list, opening a group and fetching its headers, the
// article list and the commands on it (delete, mark unread, undelete, purge, reset,
// unsubscribe).
#include "news/group_store.h"
#include "news/news_post.h"
#include "news/news_store_paths.h"
#include "news/news_window_internal.h"
#include "platform/dialog.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"

namespace news_internal {

namespace {

// Looks the open group up afresh by index at each call and gives null when there is none, so every
// caller tests the result. The pointer leads into g_s.groups and must not be kept across an erase
// there, as in unsubscribe_command.
NewsGroup* current() { return group_at(g_s.current_group); }

// The group a purge or undelete works on: the selected one, else the current one.
int chosen_group() { return group_at(g_s.selected_group) ? g_s.selected_group : g_s.current_group; }

// The group at index, or nullptr once the person has been told no group is chosen.
NewsGroup* group_or_tell(int index) {
    NewsGroup* g = group_at(index);
    if (!g) show_message(g_window, MESSAGE_INFORMATION, 251);
    return g;
}

// Leaves both lists empty; the caller fills them afterwards, from the stored table
// (show_stored_message) or through WM_NEWS_FETCH (open_group_message). Both callers save group_top
// to g_s first, because this copies it back to the pane.
void switch_to_article_list() {
    g_p.group_top = g_s.group_top;
    g_p.article_lines.clear();
    g_p.numbers.clear();
    g_p.article_selection = -1;
    g_p.article_list_shown = true;
    panes_changed();
}

// Line and entry are indexes, where 0 is a real place, so -1 means none; for an article number 0
// means none.
void reset_current_article(NewsGroup& g) {
    g.current_line = -1;
    g.current_number = 0;
    g.current_entry = -1;
}

// article_lines and numbers run in parallel: index i is the same article in both. Lines are added
// here and taken out in remove_line so that the two keep the same length.
void append_line(const NewsArticle& a) {
    g_p.article_lines.push_back(article_list_line(a));
    g_p.numbers.push_back(a.number);
}

// A line of -1 or past the end changes nothing. The selection and shown_line are not moved here;
// delete_command corrects them afterwards.
void remove_line(int line) {
    if (line < 0 || line >= static_cast<int>(g_p.article_lines.size())) return;
    g_p.article_lines.erase(g_p.article_lines.begin() + line);
    g_p.numbers.erase(g_p.numbers.begin() + line);
}

// The headers go together with the text because news_post_prepare takes the parent of a followup
// from them; left behind, they would describe an article no longer shown.
void clear_article_pane() {
    g_p.article_text.clear();
    g_s.display.headers.clear();
    panes_changed();
}

}  // namespace

// Switches every button off first, so a caller that wants some of them on must set them after this
// call, as show_group_list does with 0 and 2.
void reset_toolbar() {
    g_tb.enabled.fill(false);
    g_tb.enabled[9] = !news_post_busy();  // Post stays, but for a post under way
    g_tb.threads = false;
    g_tb.next = false;
    toolbar_changed();
}

// The -1 for a number not in the list is also the value for no selection, so undelete_last_command
// can store the result directly.
int line_of_number(ArticleNumber number) {
    for (std::size_t i = 0; i < g_p.numbers.size(); ++i)
        if (g_p.numbers[i] == number) return static_cast<int>(i);
    return -1;
}

long selected_entry(const NewsGroup& g) {
    const int line = g_p.article_selection;
    if (line < 0 || line >= static_cast<int>(g_p.numbers.size())) return -1;
    return find_entry(g, g_p.numbers[static_cast<std::size_t>(line)]);
}

// Takes read and unread articles in table order and does not touch the selection: an index from
// before the call may now mean another article, so callers set it themselves.
void rebuild_article_list(NewsGroup& g) {
    g_p.article_lines.clear();
    g_p.numbers.clear();
    for (const NewsArticle& a : g.table) {
        if (a.state != ARTICLE_UNREAD && a.state != ARTICLE_READ) continue;
        // An entry with neither subject nor sender has nothing to show in a line.
        if (a.subject.empty() && a.from.empty()) continue;
        append_line(a);
    }
    panes_changed();
}

// Returns from any view to the group list. Everything is switched off first, then the items that
// suit the group just left are switched on again, so the order of the two halves matters.
void show_group_list() {
    destroy_thread_dialog();
    clear_article_pane();
    g_p.status.clear();
    g_p.article_lines.clear();
    g_p.numbers.clear();
    g_p.article_selection = -1;
    g_p.article_list_shown = false;
    enable(NEWS_EDIT_KILLFILE, false);
    enable(NEWS_SHOW_GROUPS, false);
    enable(NEWS_SUBSCRIBE, g_s.mode == NEWS_ONLINE || !g_s.connected);
    for (int item : {NEWS_UNSUBSCRIBE, NEWS_RESET, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL, NEWS_SHOW_ARTICLES,
                     NEWS_SHOW_THREADS, NEWS_UNDELETE_LAST, NEWS_UNDELETE_ALL})
        enable(item, false);
    reset_toolbar();
    g_s.display.reset();
    fill_group_list();
    // The group being left is still in current_group here. It becomes the selected one, so that
    // the next command from the group list works on the same group.
    if (NewsGroup* g = current()) {
        g_p.group_top = g_s.group_top;
        g_p.group_selection = g_s.current_group;
        const bool unread = g->unread > 0;
        for (int item : {NEWS_SHOW_ARTICLES, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL}) enable(item, unread);
        set_button(0, unread);
        set_button(2, unread);
        for (int item : {NEWS_EDIT_KILLFILE, NEWS_UNSUBSCRIBE, NEWS_RESET}) enable(item, true);
        enable(NEWS_UNDELETE_ALL, g->has_table);
        g_s.selected_group = g_s.current_group;
    } else {
        g_p.group_selection = -1;
        g_s.selected_group = -1;
    }
    // Cleared only now, because current() above needs it. From here commands find their group
    // through selected_group.
    g_s.current_group = -1;
    g_s.last_deleted = 0;
    // 0 stands for the group list, 1 for the article list and 3 for an article shown;
    // show_articles_command, reset_command and the pane notices choose their way by it.
    g_s.view_state = 0;
    g_s.shown_line = -1;
    set_status("No newsgroup selected");
}

void subscribe_command() {
    if (hooks().select_groups) hooks().select_groups(g_window);
    // With a view up the list is just filled again; a negative view_state means there is none, and
    // then the news is opened, but only if it never was before.
    if (g_s.view_state >= 0) fill_group_list();
    else if (!g_s.ever_opened) post_message(g_window, WM_COMMAND, NEWS_OPEN, 0);
}

// One command with two meanings: on line with an article list up it asks for another batch of the
// size used last; otherwise it opens the selected group.
void show_articles_command() {
    if (g_s.view_state > 0 && online()) {
        post_message(g_window, WM_NEWS_MORE, g_s.header_batch, 0);
        return;
    }
    NewsGroup* g = group_at(g_s.selected_group);
    if (!g || g->unread <= 0) return;
    enable(NEWS_SUBSCRIBE, false);
    // Headers already held are shown without asking for a batch: when all are in, or on line when
    // at least some are. Off line a partly fetched group goes on to the question below.
    if (g->all_fetched || (online() && g->fetched > 0)) {
        post_message(g_window, WM_NEWS_SHOW_STORED, 0, 0);
        return;
    }
    // The hook is offered what is left: with 500 slots and 120 fetched, 380. An answer of 0, or no
    // hook, leaves everything as it was.
    const std::size_t remaining = g->slot_count - g->fetched;
    const std::size_t batch = hooks().header_batch ? hooks().header_batch(g_window, remaining) : 0;
    if (batch == 0) return;
    post_message(g_window, WM_NEWS_OPEN_GROUP, batch, 0);
}

// Makes the selected group the open one and starts its first fetch. A refused GROUP returns before
// any index moves, so the group list stays usable with its selection.
void open_group_message(std::size_t batch) {
    NewsGroup* g = group_at(g_s.selected_group);
    if (!g) return;
    g_s.header_batch = batch;
    if (online() && g_s.view_state == 0) {
        const int code = news_command(g_s.link, "GROUP " + g->name);
        if (code != 211) {
            show_error(g_window, false, 361, g->name);
            return;
        }
        // The server's own numbers make the overview ranges exact and leave no gaps to guess.
        if (news_fetch_method() != FetchMethod::HeadNext) load_real_numbers(g_s.link, g_s.features, *g, article_limit());
    }
    // The index moves from selected_group to current_group, which fetch_message and the later
    // steps read through current().
    g_s.current_group = g_s.selected_group;
    reset_current_article(*g);
    g_s.selected_group = -1;
    g_s.group_top = g_p.group_top;
    switch_to_article_list();
    if (g_s.mode == NEWS_ONLINE) set_busy(true);
    // The follow-up travels in lparam: fetch_message posts WM_NEWS_FIRST_DONE once the batch is
    // in, and first_done_message carries on from there.
    post_message(g_window, WM_NEWS_FETCH, batch, WM_NEWS_FIRST_DONE);
}

// Fetches the next n headers and adds their lines. The follow-up is posted even when all headers
// were in already, so the chain of messages does not stop there; 0 means no follow-up.
void fetch_message(std::size_t n, unsigned follow_up) {
    NewsGroup* g = current();
    if (g && !g->all_fetched) {
        set_busy(true);
        set_status("Retrieving articles...");
        const int remembered = g_p.article_selection;
        const std::size_t start = g->fetched;
        FetchProgress progress{[](const std::string& text) { set_status(text); }};
        fetch_headers(online() ? &g_s.link : nullptr, g_s.features, *g, n, savedir(), progress);
        // Must stand before the next use of g: the pointer is only compared here, not followed, as
        // its group may be gone.
        if (!g_window || current() != g) return;  // the session ended meanwhile
        // Off line, and after the first fetch of a sorted group, the list is built again from
        // entry 0. Otherwise lines are only appended: with start 100 and fetched 150, entries 100
        // to 149 are added and the earlier lines keep their places.
        const bool from_zero = !online() || (g->sorted && start == 0);
        if (from_zero) {
            g_p.article_lines.clear();
            g_p.numbers.clear();
        }
        for (std::size_t i = from_zero ? 0 : start; i < g->fetched && i < g->table.size(); ++i)
            if (g->table[i].state == ARTICLE_UNREAD) append_line(g->table[i]);
        // The size is cast to int so that a remembered -1 compares as smaller and stays -1;
        // compared unsigned it would be a huge number. A line past the end of the new list becomes
        // no selection.
        g_p.article_selection = remembered < static_cast<int>(g_p.article_lines.size()) ? remembered : -1;
        panes_changed();
        set_busy(false);
    }
    if (follow_up) post_message(g_window, follow_up, 0, 0);
}

// unread is tested again after the fetch because missing or killed articles become unavailable in
// it; with none left the person is told and sent back to the group list.
void first_done_message() {
    set_busy(false);
    NewsGroup* g = current();
    if (g && g->unread > 0) {
        post_message(g_window, WM_NEWS_LIST_READY, 0, 0);
        return;
    }
    show_message(g_window, MESSAGE_INFORMATION, 254, g ? g->name : "");
    post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
}

// Button 0 stays on only while there are headers left to fetch.
void more_done_message() {
    set_busy(false);
    NewsGroup* g = current();
    if (!g) return;
    set_button(0, !g->all_fetched);
    set_status(count_status(*g));
}

// Builds the list from the entries already held, without a fetch, and has three ways on: lines to
// show, nothing left at all, or nothing held yet but more to fetch.
void show_stored_message() {
    // A group already open is kept, since undelete_all_command posts this message from the article
    // list too; from the group list the selected one is opened.
    if (!current()) g_s.current_group = g_s.selected_group;
    NewsGroup* g = current();
    if (!g) return;
    reset_current_article(*g);
    g_s.selected_group = -1;
    g_s.group_top = g_p.group_top;
    switch_to_article_list();
    rebuild_article_list(*g);
    set_busy(false);
    if (!g_p.article_lines.empty()) {
        post_message(g_window, WM_NEWS_LIST_READY, 0, 0);
    } else if (g->all_fetched) {
        post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
    } else {
        // open_group_message takes its group from selected_group, so the index is handed back
        // before the message is posted; the batch size is the one used last.
        g_s.selected_group = g_s.current_group;
        g_s.current_group = -1;
        post_message(g_window, WM_NEWS_OPEN_GROUP, g_s.header_batch, 0);
    }
}

// Both ways of opening a group, fetched or stored, end here. Setting view_state to 1 also makes
// the next Show Articles on line ask for more headers.
void list_ready_message() {
    NewsGroup* g = current();
    if (!g) return;
    g_s.view_state = 1;
    set_status(count_status(*g));
    for (int item : {NEWS_SHOW_GROUPS, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL, NEWS_SHOW_THREADS}) enable(item, true);
    enable(NEWS_UNSUBSCRIBE, false);
    enable(NEWS_SHOW_ARTICLES, false);
    bool touched = false;
    // Undelete all has work to do only if some entry is read or deleted, the two states
    // undelete_all_command turns back.
    for (const NewsArticle& a : g->table) touched = touched || a.state == ARTICLE_READ || a.state == ARTICLE_DELETED;
    enable(NEWS_UNDELETE_ALL, touched);
    g_p.article_selection = g_p.article_lines.empty() ? -1 : 0;
    g_tb.threads = g->sorted;
    g_tb.next = false;
    // Off only for an unsorted group on line with every header fetched; a sorted group, or any
    // group off line, keeps the button.
    g_tb.enabled[0] = g->sorted || !(online() && g->all_fetched);
    for (int b : {1, 2, 3, 4, 6}) g_tb.enabled[static_cast<std::size_t>(b)] = true;
    for (int b : {5, 7, 8}) g_tb.enabled[static_cast<std::size_t>(b)] = false;
    toolbar_changed();
    panes_changed();
    refresh_thread_dialog();
}

// Works from the selection the pane has already stored in g_p. A double click leaves
// selected_group alone: the command it posts uses the one set by an earlier selection notice.
void group_pane_notify(unsigned code) {
    const int sel = g_p.group_selection;
    NewsGroup* g = group_at(sel);
    if (code == LBN_DBLCLK) {
        if (g && g->unread > 0) post_message(g_window, WM_COMMAND, NEWS_SHOW_ARTICLES, 0);
        return;
    }
    if (!g) {
        for (int item : {NEWS_EDIT_KILLFILE, NEWS_SHOW_ARTICLES, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL, NEWS_UNSUBSCRIBE})
            enable(item, false);
        set_button(0, false);
        set_button(2, false);
        g_s.selected_group = -1;
        return;
    }
    g_s.selected_group = sel;
    const bool unread = g->unread > 0;
    for (int item : {NEWS_SHOW_ARTICLES, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL}) enable(item, unread);
    set_button(0, unread);
    set_button(2, unread);
    enable(NEWS_UNDELETE_ALL, g->has_table);
    enable(NEWS_EDIT_KILLFILE, true);
    enable(NEWS_RESET, true);
    enable(NEWS_UNSUBSCRIBE, g_s.mode == NEWS_ONLINE || !g_s.connected);
}

void article_pane_notify(unsigned code) {
    NewsGroup* g = current();
    if (code == LBN_DBLCLK) {
        if (!g_s.busy) post_message(g_window, WM_NEWS_READ, 0, 0);
        return;
    }
    // During a fetch or other work a click is undone by putting the selection back on the current
    // line, so no command finds another article than the one in hand.
    if (g_s.busy) {
        if (g) g_p.article_selection = g->current_line;
        panes_changed();
        return;
    }
    if (g_p.article_selection < 0) {
        for (int b = 3; b <= 8; ++b) g_tb.enabled[static_cast<std::size_t>(b)] = false;
    } else if (g_s.view_state == 1) {
        g_tb.next = false;
        for (int b : {3, 4, 6}) g_tb.enabled[static_cast<std::size_t>(b)] = true;
        for (int b : {5, 7, 8}) g_tb.enabled[static_cast<std::size_t>(b)] = false;
    } else if (g_s.view_state == 3) {
        if (g_p.article_selection == g_s.shown_line) {
            g_tb.next = true;
            g_tb.enabled[3] = g_p.article_selection + 1 < static_cast<int>(g_p.article_lines.size());
        } else {
            g_tb.next = false;
            g_tb.enabled[3] = true;
            g_tb.enabled[5] = true;
        }
        for (int b : {4, 7, 8}) g_tb.enabled[static_cast<std::size_t>(b)] = true;
    }
    toolbar_changed();
}

// Marks the selected article deleted, takes its line out and then repairs each index that pointed
// into the list. The entry has to be looked up before the line goes, because selected_entry reads
// the number at the selection.
void delete_command() {
    NewsGroup* g = current();
    if (!g) return;
    const int line = g_p.article_selection;
    const long entry = selected_entry(*g);
    if (entry < 0) return;
    NewsArticle& a = g->table[static_cast<std::size_t>(entry)];
    set_state(*g, static_cast<std::size_t>(entry), ARTICLE_DELETED);
    g_s.last_deleted = a.number;
    enable(NEWS_UNDELETE_ALL, true);
    remove_line(line);
    const bool was_shown = g_s.view_state == 3 && line == g_s.shown_line;
    if (g_s.view_state != 3 || was_shown) {
        if (was_shown) {
            clear_article_pane();
            g_s.view_state = 1;
            g_s.shown_line = -1;
            for (int b : {5, 7, 8}) g_tb.enabled[static_cast<std::size_t>(b)] = false;
        }
    } else if (g_s.shown_line > line) {
        --g_s.shown_line;
    }
    if (g_p.article_lines.empty()) {
        g_p.article_selection = -1;
        // With the list empty, the way leads back to the groups if every header was fetched, else
        // to a refill with the next ones.
        post_message(g_window, g->all_fetched ? WM_COMMAND : WM_NEWS_REFILL, g->all_fetched ? NEWS_SHOW_GROUPS : 0, 0);
    } else {
        const int count = static_cast<int>(g_p.article_lines.size());
        g_p.article_selection = std::min(line, count - 1);
        g_tb.next = g_s.view_state == 3 && g_p.article_selection == g_s.shown_line;
        g_tb.enabled[3] = count >= 2;
        g_tb.enabled[6] = true;
    }
    toolbar_changed();
    set_status(count_status(*g));
}

void mark_unread_command() {
    NewsGroup* g = current();
    if (!g) return;
    const long entry = selected_entry(*g);
    if (entry < 0 || g->table[static_cast<std::size_t>(entry)].state != ARTICLE_READ) return;
    set_state(*g, static_cast<std::size_t>(entry), ARTICLE_UNREAD);
    std::string& line = g_p.article_lines[static_cast<std::size_t>(g_p.article_selection)];
    // Blanks the mark in the first column in place, so the list need not be built again and the
    // selection holds.
    if (!line.empty()) line[0] = ' ';
    set_button(5, false);
    set_status(count_status(*g));
}

void undelete_last_command() {
    NewsGroup* g = current();
    if (!g) return;
    long found = -1;
    // Looks for the number and asks for the deleted state too, so an article purged or already
    // brought back since is not changed.
    for (std::size_t i = 0; i < g->fetched && i < g->table.size(); ++i)
        if (g->table[i].number == g_s.last_deleted && g->table[i].state == ARTICLE_DELETED) found = static_cast<long>(i);
    if (found < 0) {
        enable(NEWS_UNDELETE_LAST, false);
        return;
    }
    set_state(*g, static_cast<std::size_t>(found), ARTICLE_UNREAD);
    clear_article_pane();
    g_s.view_state = 1;
    g_s.shown_line = -1;
    g_p.article_lines.clear();
    g_p.numbers.clear();
    for (std::size_t i = 0; i < g->fetched && i < g->table.size(); ++i)
        if (g->table[i].state == ARTICLE_UNREAD || g->table[i].state == ARTICLE_READ) append_line(g->table[i]);
    // The restored article gets its line back in table order, so its place is found by number;
    // this has to happen before last_deleted is cleared below.
    g_p.article_selection = line_of_number(g_s.last_deleted);
    g_s.last_deleted = 0;
    enable(NEWS_UNDELETE_LAST, false);
    panes_changed();
}

void undelete_all_command() {
    // Works from both views: the open group first, else the one selected in the group list, which
    // show_stored_message then opens.
    NewsGroup* g = group_at(g_s.current_group >= 0 ? g_s.current_group : g_s.selected_group);
    if (!g) return;
    clear_article_pane();
    // Purged and unavailable entries keep their state; only read and deleted ones return to
    // unread.
    for (std::size_t i = 0; i < g->fetched && i < g->table.size(); ++i)
        if (g->table[i].state == ARTICLE_READ || g->table[i].state == ARTICLE_DELETED)
            set_state(*g, i, ARTICLE_UNREAD);
    post_message(g_window, WM_NEWS_SHOW_STORED, 0, 0);
}

namespace {

void purge_everything(NewsGroup& g) {
    g.table.clear();
    g.index.clear();
    g.has_table = false;
    // With no slots and all_fetched set, nothing more is fetched for the group until it is set up
    // again, as reset_command does.
    g.fetched = g.slot_count = 0;
    g.all_fetched = true;
    g.count = 0;
    g.unread = 0;
}

void after_purge(int index) {
    // show_group_list reselects the group it finds in current_group, so a purge made from the
    // group list puts its group there first.
    if (g_s.current_group < 0) {
        g_s.current_group = index;
        g_s.group_top = g_p.group_top;
    }
    post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
}

}  // namespace

void purge_all_command() {
    const int index = chosen_group();
    NewsGroup* g = group_or_tell(index);
    if (!g) return;
    if (show_message(g_window, MESSAGE_QUESTION, 252, g->name)) purge_everything(*g);
    after_purge(index);
}

void purge_partial_command() {
    const int index = chosen_group();
    NewsGroup* g = group_or_tell(index);
    if (!g) return;
    const long n = hooks().purge_partial ? hooks().purge_partial(g_window, g->name, g->slot_count) : 0;
    if (n <= 0) return;
    if (static_cast<std::size_t>(n) >= g->slot_count) {
        purge_everything(*g);
    } else {
        // The newest n unread articles stay; older ones that still count are purged.
        long counted = 0;
        // Walks from the newest end until n unread are counted. With n = 2 and unread 10, 12 and
        // 15 this ends as 12, so 10 is purged. With no unread article it stays 0 and nothing lies
        // below it.
        ArticleNumber oldest_kept = 0;
        for (std::size_t i = g->table.size(); i-- > 0 && counted < n;)
            if (g->table[i].state == ARTICLE_UNREAD) {
                ++counted;
                oldest_kept = g->table[i].number;
            }
        for (std::size_t i = 0; i < g->table.size(); ++i) {
            NewsArticle& a = g->table[i];
            if (a.number >= g->base && a.number < oldest_kept && a.state != ARTICLE_UNAVAILABLE)
                a.state = ARTICLE_PURGED;
        }
        g->unread = counted;
    }
    after_purge(index);
}

// Sets the group up anew from the server or the stored files and then opens it as if chosen from
// the group list. If the setup fails, the view is left as it is.
void reset_command() {
    int index = g_s.view_state == 0 ? g_s.selected_group : g_s.current_group;
    NewsGroup* g = group_at(index);
    if (!g) return;
    g_s.selected_group = index;
    const bool ok = online() ? init_newsgroup_online(g_s.link, *g, article_limit()) : init_newsgroup_offline(savedir(), *g);
    if (!ok) return;
    // Must be 0 before the command is posted: with a higher value show_articles_command would, on
    // line, ask for more headers instead of opening the group.
    g_s.view_state = 0;
    g_p.article_lines.clear();
    g_p.numbers.clear();
    clear_article_pane();
    post_message(g_window, WM_COMMAND, NEWS_SHOW_ARTICLES, 0);
}

void unsubscribe_command() {
    const int index = g_s.view_state == 0 ? g_s.selected_group : g_s.current_group;
    NewsGroup* g = group_or_tell(index);
    if (!g) return;
    if (!show_message(g_window, MESSAGE_QUESTION, 253, g->name)) return;
    set_busy(true);
    // A copy, because the erase below ends the group that g points to.
    const std::string name = g->name;
    group_store_unsubscribe(name);
    remove_group_files(savedir(), name);
    g_s.groups.erase(g_s.groups.begin() + index);
    // Groups behind the erased one move down by one: with index 2 erased, an open group 4 becomes
    // 3.
    if (g_s.current_group == index) g_s.current_group = -1;
    else if (g_s.current_group > index) --g_s.current_group;
    g_s.selected_group = -1;
    set_busy(false);
    post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
}

}  // namespace news_internal
