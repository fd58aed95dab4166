// Article Search (dialog 127): the stored articles of the open group whose author and
// subject hold the texts asked for; a double click shows one, Print prints it.
#include "news/article_reader.h"
#include "news/article_search.h"
#include "news/news_decoders.h"
#include "news/news_tools.h"
#include "news/news_window.h"
#include "news/views/news_tool_dialogs.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/printing.h"

#include <QCursor>
#include <QGuiApplication>

namespace {

enum : int { kUser = 12701, kSubject = 12702, kResults = 12703, kText = 12704, kSearch = 12705, kPrint = 12706,
             kClose = 12707, kCount = 12708 };

// The state of one search dialog. Row n of the result list is hits[n], so the two must be filled
// and cleared together.
struct Search {
    std::string group;
    std::vector<ArticleSearchHit> hits;
    std::string shown;  // the text of the article shown, for Print
};

void enable_search(Hwnd dlg) {
    // One of the two texts is enough for a search.
    enable_dlg_item(dlg, kSearch, !get_dlg_item_text(dlg, kUser).empty() || !get_dlg_item_text(dlg, kSubject).empty());
}

// The selected article line's author and subject; the shown article's header fields.
void preset(Hwnd dlg) {
    const NewsGroup* g = news_open_group();
    const NewsSession& s = news_session();
    if (!g) return;
    const int line = news_panes().article_selection;
    if (line >= 0 && line < static_cast<int>(news_panes().numbers.size())) {
        // The selected line gives an article number, and the number gives the entry in the group's
        // table. A negative result means the table has no such article, and the fields are left
        // alone.
        const long e = find_entry(*g, news_panes().numbers[static_cast<std::size_t>(line)]);
        if (e >= 0) {
            set_dlg_item_text(dlg, kUser, g->table[static_cast<std::size_t>(e)].from);
            set_dlg_item_text(dlg, kSubject, g->table[static_cast<std::size_t>(e)].subject);
        }
    }
    // Comes second on purpose: the headers of the article on display replace what the selected
    // line put in.
    if (s.view_state == 3) {
        set_dlg_item_text(dlg, kUser, decode_header_text(s.display.headers.from.value));
        set_dlg_item_text(dlg, kSubject, decode_header_text(s.display.headers.subject.value));
    }
}

void run_search(Hwnd dlg, Search& st) {
    // Everything from the last search goes first, including the text kept for Print, so a failed
    // or empty search leaves no old result that could be opened or printed.
    st.hits.clear();
    st.shown.clear();
    list_reset(dlg, kResults);
    set_dlg_item_text(dlg, kText, "");
    set_dlg_item_text(dlg, kCount, "");
    enable_dlg_item(dlg, kPrint, false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    set_dlg_item_text(dlg, kCount, "Searching...");
    const bool ok = search_stored_articles(settings().news.savedir, st.group, get_dlg_item_text(dlg, kUser),
                                           get_dlg_item_text(dlg, kSubject), st.hits);
    // Override cursors stack in Qt, so each one set needs its restore. Doing it before the result
    // is looked at covers the error and no-hit returns below.
    QGuiApplication::restoreOverrideCursor();
    if (!ok) {
        // Removes "Searching...", which would otherwise stay behind the message box; the branch
        // without hits does the same.
        set_dlg_item_text(dlg, kCount, "");
        show_error(dlg, false, 369);
        return;
    }
    if (st.hits.empty()) {
        set_dlg_item_text(dlg, kCount, "");
        show_message(dlg, MESSAGE_INFORMATION, 261);
        return;
    }
    // Added in the order of hits, which show_hit relies on to turn a row back into an article.
    for (const ArticleSearchHit& h : st.hits) list_add(dlg, kResults, h.subject);
    set_dlg_item_text(dlg, kCount, std::to_string(st.hits.size()) + " article(s) found");
}

void show_hit(Hwnd dlg, Search& st) {
    const int at = list_selection(dlg, kResults);
    // Covers a double click with no row selected and a row beyond the hits.
    if (at < 0 || at >= static_cast<int>(st.hits.size())) return;
    // The article is read into a display of its own, so the one open in the news window is not
    // replaced.
    ArticleDisplay d;
    d.savedir = settings().news.savedir;
    if (!read_stored_to_display(d.savedir, st.group, st.hits[static_cast<std::size_t>(at)].number, d)) {
        show_error(dlg, false, 360);
        return;
    }
    d.close_decoded();
    // Print gets the text with its line ends as read; only the copy for the text control loses its
    // CRs.
    st.shown = d.text;
    std::string plain = d.text;
    std::erase(plain, '\r');
    set_dlg_item_text(dlg, kText, plain);
    enable_dlg_item(dlg, kPrint, true);
}

LResult search_proc(Hwnd dlg, unsigned message, WParam wparam, Search& st) {
    if (message == WM_INITDIALOG) {
        set_window_text(dlg, "Article Search");
        // The fields are preset before enable_search looks at them, so Search is available at once
        // when an article supplied the texts.
        preset(dlg);
        enable_dlg_item(dlg, kPrint, false);
        enable_search(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case kUser:
    case kSubject: enable_search(dlg); return 1;
    case kSearch: run_search(dlg, st); return 1;
    case kResults:
        if (command_code(wparam) == LBN_DBLCLK) show_hit(dlg, st);
        return 1;
    case kPrint:
        // Nothing is printed until an article has been shown, even if the command arrives some
        // other way than by the button.
        if (!st.shown.empty()) print_text(dlg, st.shown);
        return 1;
    case kClose:
    case IDCANCEL: end_dialog(dlg, 0); return 1;
    default: return 0;
    }
}

}  // namespace

void news_article_search_dialog(Hwnd window) {
    const NewsGroup* g = news_open_group();
    if (!g) return;
    // Lives in this frame and is captured by reference. That holds because run_dialog_box returns
    // only after the dialog has ended; a modeless dialog would outlive it. The group's name is
    // copied, so the search stays with the group that was open at the start.
    Search st{g->name, {}, {}};
    run_dialog_box(window, 127, [&st](Hwnd dlg, unsigned message, WParam wparam, LParam) {
        return search_proc(dlg, message, wparam, st);
    });
}

// Until this has run, the tool hooks do not lead to these three dialogs.
void news_register_tool_dialogs() {
    NewsToolHooks& h = news_tool_hooks();
    h.edit_kill = news_edit_kill_dialog;
    h.create_threads = news_thread_dialog_create;
    h.search = news_article_search_dialog;
}
