// Reading articles in the news window: all parts of a posting into the article pane, the
// next article, saving, printing and the source of a followup.
#include "news/news_store_paths.h"
#include "news/news_window_internal.h"
#include "platform/msgbox.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/file_helpers.h"
#include "shell/text_helpers.h"

#include <unistd.h>

namespace news_internal {

namespace {

// Gathers the parts of a posting in g_s.display, hands the finished text to the article pane, and
// serves the commands that act on an article. With a connection articles come from the server over
// g_s.link, otherwise from the group's files below the save directory. g_s.view_state is 2 while
// parts are read and 3 once the article is shown; followup_command needs 3. Transfers run between
// set_busy(true) and set_busy(false), and read_message does nothing while the window is busy.
NewsGroup* current() { return group_at(g_s.current_group); }

bool read_part(NewsGroup& g, const NewsArticle& a) {
    if (online()) {
        // Only a positive result brings up an error box here; any other nonzero result fails
        // without one. The caller ends the whole read in both cases.
        const int r = read_article_to_display(g_s.link, a.number, g_s.display,
                                              [](const std::string& t) { set_status(t); });
        if (r > 0) show_error(g_window, false, r);
        return r == 0;
    }
    if (read_stored_to_display(savedir(), g.name, a.number, g_s.display)) return true;
    show_error(g_window, false, 360);
    return false;
}

// Runs after each part, so the last part read decides the group's current line, entry and number.
void mark_read(NewsGroup& g, long entry) {
    NewsArticle& a = g.table[static_cast<std::size_t>(entry)];
    const int line = line_of_number(a.number);
    g.current_line = line;
    g.current_entry = entry;
    g.current_number = a.number;
    if (a.state == ARTICLE_UNREAD) {
        set_state(g, static_cast<std::size_t>(entry), ARTICLE_READ);
        // A part may have no line in the list (line below 0), and an empty line has no first
        // character to turn into '*'.
        if (line >= 0 && !g_p.article_lines[static_cast<std::size_t>(line)].empty())
            g_p.article_lines[static_cast<std::size_t>(line)][0] = '*';
    }
}

// The article a save or print works on: the selected one (lists), the shown one (view 3).
long article_for_save(NewsGroup& g) {
    // Either way the result can be negative when there is no article, so the caller tests it
    // before indexing the table.
    if (g_s.view_state == 3) return g.current_entry;
    return selected_entry(g);
}

}  // namespace

void read_message() {
    NewsGroup* g = current();
    if (g_s.busy || !g || g_p.article_selection < 0) return;
    g->current_line = g_p.article_selection;
    const long entry = selected_entry(*g);
    if (entry < 0) return;
    g->current_entry = entry;
    g_p.article_text.clear();
    set_busy(true);
    const std::vector<long> parts = find_part_entries(*g, static_cast<std::size_t>(entry));
    // A part that was not found stands in the list as -1. The user is asked once, and on yes the
    // loop below skips those entries.
    if (std::find(parts.begin(), parts.end(), -1L) != parts.end() &&
        !show_message(g_window, MESSAGE_QUESTION, 262, g->name)) {
        set_busy(false);
        return;
    }
    g_s.view_state = 2;
    // Reset once before the loop, not per part, so that all parts go into the same display state.
    g_s.display.reset();
    g_s.display.savedir = savedir();
    g_s.display.viewer = settings().news.view_multimedia && online() ? hooks().viewer : nullptr;
    for (long part : parts) {
        if (part < 0) continue;
        const bool ok = read_part(*g, g->table[static_cast<std::size_t>(part)]);
        // A close that came during the read (after its grace) may have ended the session.
        if (!g_window || current() != g) return;
        if (!ok) {
            // A failed part ends the read, so the decoded file an earlier part may have opened is
            // closed here.
            g_s.display.close_decoded();
            set_busy(false);
            return;
        }
        mark_read(*g, part);
    }
    g_s.view_state = 3;
    set_busy(false);
    // The pane's text was cleared at the start and is filled only now, so a failed part leaves no
    // half article in it.
    g_p.article_text = g_s.display.text;
    g_s.shown_line = g->current_line;
    g_p.article_selection = g->current_line;
    panes_changed();
    if (g_s.display.truncated) show_message(g_window, MESSAGE_INFORMATION, 256);
    if (g_s.display.binary_extracted) {
        // The decoded file is closed before its path goes to the viewer.
        g_s.display.close_decoded();
        if (settings().news.view_multimedia && hooks().viewer) hooks().viewer(online() ? 3 : 1, g_s.display.decoded_path);
    }
    g_tb.next = true;
    g_tb.enabled[3] = g_s.shown_line + 1 < static_cast<int>(g_p.article_lines.size());
    for (int b = 4; b <= 8; ++b) g_tb.enabled[static_cast<std::size_t>(b)] = true;
    toolbar_changed();
    set_status(count_status(*g));
    if (online() && !g->all_fetched) post_message(g_window, WM_NEWS_MORE, 2, 0);
}

void next_command() {
    NewsGroup* g = current();
    // In view 1 no article is shown yet, so "next" means the selected line itself.
    if (g_s.view_state == 1) {
        post_message(g_window, WM_NEWS_READ, 0, 0);
        return;
    }
    if (!g || g->current_entry < 0) {
        show_message(g_window, MESSAGE_INFORMATION, 255);
        return;
    }
    const int next = g->current_line + 1;
    // On the last line nothing happens: the selection and the shown article stay.
    if (next < static_cast<int>(g_p.article_lines.size())) {
        g_p.article_selection = next;
        panes_changed();
        post_message(g_window, WM_NEWS_READ, 0, 0);
    }
}

void save_command(bool printing) {
    NewsGroup* g = current();
    if (!g) return;
    const long entry = article_for_save(*g);
    if (entry < 0) return;
    // A copy, because the save dialog and the transfer run before its last use and the table could
    // change meanwhile.
    const NewsArticle a = g->table[static_cast<std::size_t>(entry)];
    std::string path;
    if (printing) {
        if (!make_temp_name("", "nws", path)) return;
        // Recorded before the transfer, so the file is in the list even when the transfer fails.
        g_s.temp_files.push_back(path);
    } else {
        std::string word;
        const std::string name = short_word(a.subject, word) ? word + ".txt" : std::string();
        const std::optional<std::string> chosen = hooks().save_as ? hooks().save_as(g_window, name) : std::nullopt;
        if (!chosen) return;
        path = *chosen;
    }
    set_status("Saving " + base_name(path) + " ...");
    bool ok = false;
    if (online()) {
        set_busy(true);
        const int r = retrieve_article_to_file(g_s.link, a.number, path, false);
        set_busy(false);
        // Without a group directory ok stays false, and the user gets the same error 360 as for a
        // failed copy.
        ok = r == 0;
    } else if (const auto dir = make_newsgroup_path(savedir(), g->name, false)) {
        ok = copy_file(article_file_path(*dir, a.number), path);
    }
    if (!ok) {
        show_error(g_window, false, 360);
        set_status("");
        return;
    }
    set_status("Done");
    if (printing) {
        if (hooks().print_file) hooks().print_file(path);
    } else {
        // Button 6 stays off until read_message enables buttons 4 to 8 for the next article.
        set_button(6, false);
    }
}

void print_command() {
    // The pane holds only part of a truncated article, so the whole one is written to a temporary
    // file and printed from there.
    if (g_s.display.truncated) {
        save_command(true);
        return;
    }
    if (hooks().print_text) hooks().print_text(g_p.article_text);
}

void followup_command() {
    NewsGroup* g = current();
    if (g_s.view_state != 3 || !g || g->current_entry < 0) {
        message_beep();
        return;
    }
    const NewsArticle& a = g->table[static_cast<std::size_t>(g->current_entry)];
    std::string source;
    if (online()) {
        if (!make_temp_name("", "nws", source)) return;
        g_s.temp_files.push_back(source);
        set_busy(true);
        const int r = retrieve_article_to_file(g_s.link, a.number, source, true);
        set_busy(false);
        if (r != 0) {
            // A negative result ends the command without a box; error 313 also gets the path of
            // the file.
            if (r > 0) show_error(g_window, false, r, r == 313 ? source : "");
            return;
        }
    } else if (const auto dir = make_newsgroup_path(savedir(), g->name, false)) {
        source = article_file_path(*dir, a.number);
    }
    g_s.post_kind = 2;
    if (hooks().post) hooks().post(g_window, 2, source, subject_key(a.subject));
}

}  // namespace news_internal
