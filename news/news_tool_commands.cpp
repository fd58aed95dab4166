// The news window's side of the kill file editor (4047), the thread dialog (4052, 4056,
// 4057, 4058) and the article search (4055).
#include "news/kill_file.h"
#include "news/news_tools.h"
#include "news/news_window_internal.h"
#include "platform/ascii.h"
#include "platform/dialog.h"
#include "shell/app.h"

#include <algorithm>

namespace news_internal {

namespace {

// Joins the kill file editor, the thread dialog and the article search to the open group's list.
// The dialogs are reached through g_tool_hooks, and a thread chosen in the dialog arrives in
// g_request as indexes into the group's table. The list itself is g_p.article_lines and
// g_p.numbers, which run in step, so a line leaves both together. Reading an article or going back
// to the groups is posted as a message and happens after the command has returned.
NewsToolHooks g_tool_hooks;
NewsThreadRequest g_request;
Hwnd g_threads = 0;

NewsGroup* current() { return group_at(g_s.current_group); }

// Entries in any other state, such as ARTICLE_DELETED, do not belong in the article list.
bool listed(const NewsArticle& a) { return a.state == ARTICLE_UNREAD || a.state == ARTICLE_READ; }

// Bounded by the table size, so that a loop up to this count cannot run past the table.
std::size_t fetched_count(const NewsGroup& g) { return std::min(g.fetched, g.table.size()); }

// The handle stays set if the dialog is destroyed by other means, so the window itself is checked
// too.
bool thread_dialog_alive() { return g_threads != 0 && is_window(g_threads); }

void clear_article_pane() {
    g_p.article_text.clear();
    g_s.display.headers.clear();
}

// Returns to view 1, the list without an article; line and entry are -1 because 0 is a valid
// index.
void drop_shown_article(NewsGroup& g) {
    clear_article_pane();
    g.current_line = -1;
    g.current_number = 0;
    g.current_entry = -1;
    g_s.view_state = 1;
    g_s.shown_line = -1;
    g_tb.next = false;
}

// The lines whose articles the edited kill file now takes out leave both lists; the
// selection follows the shown article when it stays, else the first unread line.
void refilter_open_group(NewsGroup& g) {
    const bool showing = g_s.view_state == 3 && g_s.shown_line >= 0 &&
                         g_s.shown_line < static_cast<int>(g_p.numbers.size());
    // The article number is remembered, not the line, because lines move up when earlier ones are
    // removed.
    const ArticleNumber shown = showing ? g_p.numbers[static_cast<std::size_t>(g_s.shown_line)] : 0;
    kill_refilter(kill_file_path(app().data_dir), g);
    // Runs from the end, so an erase moves only lines already checked. With 3 lines i takes 2, 1,
    // 0, and the test before the decrement stops it there.
    for (std::size_t i = g_p.numbers.size(); i-- > 0;) {
        const long e = find_entry(g, g_p.numbers[i]);
        if (e >= 0 && listed(g.table[static_cast<std::size_t>(e)])) continue;
        g_p.article_lines.erase(g_p.article_lines.begin() + static_cast<long>(i));
        g_p.numbers.erase(g_p.numbers.begin() + static_cast<long>(i));
    }
    // With no line left there is nothing to select, so the window goes back to the group list.
    if (g_p.article_lines.empty()) {
        clear_article_pane();
        g_p.article_selection = -1;
        panes_changed();
        post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
        return;
    }
    const int line = showing ? line_of_number(shown) : -1;
    if (line >= 0) {
        g.current_line = g_s.shown_line = g_p.article_selection = line;
    } else {
        if (showing) drop_shown_article(g);
        int first = 0;
        for (std::size_t i = 0; i < g_p.numbers.size() && !showing; ++i) {
            const long e = find_entry(g, g_p.numbers[i]);
            if (e >= 0 && g.table[static_cast<std::size_t>(e)].state == ARTICLE_UNREAD) {
                first = static_cast<int>(i);
                break;
            }
        }
        g_p.article_selection = first;
    }
    panes_changed();
    // Setting the selection from code sends no notification, so it is given here by hand.
    article_pane_notify(LBN_SELCHANGE);
    set_status(count_status(g));
    refresh_thread_dialog();
}

}  // namespace

void edit_kill_command() {
    NewsGroup* g = current();
    // Without an open group the editor works on the selected group, then on the one marked in the
    // group list; subject and from stay empty then.
    if (!g) g = group_at(g_s.selected_group);
    if (!g) g = group_at(g_p.group_selection);
    if (!g || !g_tool_hooks.edit_kill) return;
    const bool open = g == current() && g_s.view_state >= 1;
    std::string subject, from;
    if (open) {
        if (const long e = selected_entry(*g); e >= 0) {
            subject = g->table[static_cast<std::size_t>(e)].subject;
            from = g->table[static_cast<std::size_t>(e)].from;
        }
    }
    if (!g_tool_hooks.edit_kill(g_window, g->name, subject, from)) return;
    // Tested again because another group may have been opened while the editor was up.
    if (open && current() == g) refilter_open_group(*g);
}

void search_command() {
    if (current() && g_tool_hooks.search) g_tool_hooks.search(g_window);
}

void show_threads_command() {
    if (!current()) return;
    // thread_read_command only hides the dialog, so an existing one is brought up to date and
    // shown again.
    if (thread_dialog_alive()) {
        refresh_thread_dialog();
        show_window(g_threads, SW_SHOW);
    } else {
        g_threads = g_tool_hooks.create_threads ? g_tool_hooks.create_threads(g_window) : 0;
        if (!g_threads) return;
    }
    set_button(0, false);
}

void thread_read_command() {
    NewsGroup* g = current();
    if (!g) return;
    int line = -1;
    for (const std::size_t e : g_request.entries) {
        // The request may hold entries that have left the list since it was made; the first one
        // that still has a line is read.
        if (e >= fetched_count(*g) || !listed(g->table[e])) continue;
        line = line_of_number(g->table[e].number);
        if (line >= 0) break;
    }
    // Nothing to read: the dialog stays visible and the selection is unchanged.
    if (line < 0) return;
    g_p.article_selection = line;
    panes_changed();
    post_message(g_window, WM_NEWS_READ, 0, 0);
    if (thread_dialog_alive()) show_window(g_threads, SW_HIDE);
    enable(NEWS_SHOW_THREADS, true);
    set_button(0, true);
}

// The chosen thread's articles become deleted and the list is built again without them.
void threads_removed_command() {
    NewsGroup* g = current();
    if (!g) return;
    for (const std::size_t e : g_request.entries)
        if (e < fetched_count(*g) && listed(g->table[e])) g->table[e].thread_mark = true;
    drop_shown_article(*g);
    // Buttons 3 to 8 act on a shown article; read_message sets them again.
    for (int b = 3; b <= 8; ++b) g_tb.enabled[static_cast<std::size_t>(b)] = false;
    toolbar_changed();
    for (std::size_t i = 0; i < g->table.size(); ++i) {
        if (!g->table[i].thread_mark) continue;
        // Each mark is cleared as its entry is deleted, so none is left for a later command.
        g->table[i].thread_mark = false;
        set_state(*g, i, ARTICLE_DELETED);
    }
    enable(NEWS_UNDELETE_ALL, true);
    g_p.article_selection = -1;
    rebuild_article_list(*g);
    if (g_p.article_lines.empty()) {
        post_message(g_window, WM_COMMAND, NEWS_SHOW_GROUPS, 0);
        return;
    }
    set_status(count_status(*g));
    // Posted rather than called, so the dialog is not closed before this command has finished.
    if (g_request.lines_left <= 0) post_message(g_window, WM_COMMAND, NEWS_THREADS_CLOSE, 0);
}

void destroy_thread_dialog() {
    const Hwnd dlg = g_threads;
    // Cleared before the window is destroyed, so code that runs during the destruction finds no
    // dialog.
    g_threads = 0;
    if (dlg && is_window(dlg)) destroy_window(dlg);
}

void threads_close_command() {
    destroy_thread_dialog();
    // In view 0 no article list is open, so the thread command and its button are left as they
    // are.
    if (g_s.view_state < 1) return;
    enable(NEWS_SHOW_THREADS, true);
    set_button(0, true);
}

void refresh_thread_dialog() {
    if (!thread_dialog_alive()) return;
    // Sent, not posted, so the dialog has handled the refresh before its visibility is checked.
    send_message(g_threads, WM_COMMAND, make_command(THREADS_REFRESH), 0);
    if (is_window_visible(g_threads)) set_button(0, false);  // a rebuilt list enables it again
}

bool thread_dialog_visible() { return thread_dialog_alive() && is_window_visible(g_threads); }

}  // namespace news_internal

using namespace news_internal;

NewsToolHooks& news_tool_hooks() { return g_tool_hooks; }
NewsThreadRequest& news_thread_request() { return g_request; }
Hwnd news_thread_dialog() { return thread_dialog_alive() ? g_threads : 0; }

const NewsGroup* news_open_group() { return current(); }

std::vector<NewsThread> news_open_threads() {
    const NewsGroup* g = current();
    if (!g) return {};
    // Entries not fetched yet have no subject; they would join the first thread they meet.
    NewsGroup fetched;
    fetched.name = g->name;
    // The copy starts at the first entry, so the indexes in the threads also fit the open group's
    // own table.
    fetched.table.assign(g->table.begin(), g->table.begin() + static_cast<long>(fetched_count(*g)));
    return build_threads(fetched);
}

std::vector<std::size_t> news_entries_containing(const std::string& text) {
    std::vector<std::size_t> out;
    const NewsGroup* g = current();
    if (!g) return out;
    const std::string want = ascii_lower(text);
    for (std::size_t i = 0; i < fetched_count(*g); ++i) {
        const NewsArticle& a = g->table[i];
        // Case is ignored for ASCII letters. Empty text is found in every subject, so it yields
        // all listed articles that have one. The results are table indexes, not list lines.
        if (listed(a) && !a.subject.empty() && ascii_lower(a.subject).find(want) != std::string::npos)
            out.push_back(i);
    }
    return out;
}

long news_focus_entry() {
    const NewsGroup* g = current();
    if (!g) return -1;
    // While an article is shown it counts, even if the selection in the list has moved on.
    if (g_s.view_state == 3) return g->current_entry;
    return selected_entry(*g);
}
