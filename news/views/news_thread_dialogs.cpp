// Select Thread (dialog 123, modeless) and Save Thread (dialog 121): the threads of the open
// group, read, saved to a file, deleted or killed as a whole.
#include "news/kill_file.h"
#include "news/news_tools.h"
#include "news/news_window.h"
#include "news/views/news_tool_dialogs.h"
#include "news/views/news_view.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/fonts.h"
#include "shell/text_helpers.h"
#include "shell/ui_helpers.h"

#include <QListWidget>
#include <QPoint>

#include <algorithm>
#include <optional>

namespace {

// Control ids: the 123xx ones belong to dialog 123, the 121xx ones to dialog 121.
enum : int {
    kList = 12301, kRead = 12302, kClose = 12303, kSave = 12304, kDelete = 12305, kKill = 12306,
    kFile = 12101, kBrowse = 12102, kThreadText = 12103,
};

// Element i is the thread on list row i, so whatever changes the list must change this in step. It
// is filled by refresh(), shortened by remove_selected() and emptied when the dialog is destroyed.
std::vector<NewsThread> g_listed;       // the dialog's lines, in order
std::optional<QPoint> g_place;          // where the last Close left the dialog
NewsBrowseHook g_browse;

void enable_actions(Hwnd dlg) {
    const bool any = list_count(dlg, kList) > 0;
    for (int id : {kRead, kSave, kDelete, kKill}) enable_dlg_item(dlg, id, any);
}

// Rebuilds the list from the open group and selects the first thread that holds the focused entry.
// With focus on entry 7 and threads {1,4} and {7,9}, row 1 is selected; if no thread holds it,
// select stays -1 and no row is chosen.
void refresh(Hwnd dlg) {
    list_reset(dlg, kList);
    g_listed = news_open_threads();
    const long focus = news_focus_entry();
    int select = -1;
    for (std::size_t i = 0; i < g_listed.size(); ++i) {
        list_add(dlg, kList, g_listed[i].subject);
        const std::vector<std::size_t>& e = g_listed[i].entries;
        // The test for focus >= 0 has to come before the cast, which would turn a negative value
        // into a huge index.
        if (select < 0 && focus >= 0 && std::find(e.begin(), e.end(), static_cast<std::size_t>(focus)) != e.end())
            select = static_cast<int>(i);
    }
    list_select(dlg, kList, select);
    enable_actions(dlg);
}

// The result points into g_listed and is good only until the list is refreshed, shortened or
// cleared. It is null when no row is selected, which callers use as their signal to do nothing.
const NewsThread* selected(Hwnd dlg) {
    const int at = list_selection(dlg, kList);
    return at >= 0 && at < static_cast<int>(g_listed.size()) ? &g_listed[static_cast<std::size_t>(at)] : nullptr;
}

// The command carries only its id, so the thread's entries must be in the shared request before it
// is sent. The article selection is read afterwards, because the command may move it.
void read_thread(Hwnd dlg) {
    const NewsThread* t = selected(dlg);
    if (!t) return;
    news_thread_request().entries = t->entries;
    send_message(news_window(), WM_COMMAND, make_command(NEWS_THREAD_READ), 0);
    // The first article of the thread becomes the article list's top line.
    if (NewsView* v = news_view()) {
        // item() gives null for a row outside the list, -1 included, and then nothing is scrolled.
        QListWidget* pane = v->article_pane();
        if (QListWidgetItem* item = pane->item(news_panes().article_selection))
            pane->scrollToItem(item, QAbstractItemView::PositionAtTop);
    }
}

// The place is noted while the dialog still has its widget; the next WM_INITDIALOG moves the new
// dialog there. The dialog does not destroy itself here but asks the news window to close it.
void close_threads(Hwnd dlg) {
    if (QWidget* v = view_of(dlg)) g_place = v->pos();
    send_message(news_window(), WM_COMMAND, make_command(NEWS_THREADS_CLOSE), 0);
}

// ---- 121 Save Thread ----

struct SaveRequest {
    // On the way in, thread is the text to offer; after OK, both fields hold what the dialog's
    // fields contained. Cancel leaves them as they were.
    std::string file, thread;
    std::string preset;  // the thread text as the field first held it
};

void browse(Hwnd dlg) {
    // Only the last part of the typed path is offered as the file name. If the choice is
    // cancelled, chosen stays empty and the field keeps its text.
    const std::string part = base_name(get_dlg_item_text(dlg, kFile));
    std::optional<std::string> chosen;
    if (g_browse) {
        chosen = g_browse(dlg, part);
    } else {
        std::string path = part;
        if (choose_save_file(dlg, path, settings().news.savedir, "Save Thread As", "") == 1) chosen = path;
    }
    if (chosen) set_dlg_item_text(dlg, kFile, *chosen);
}

// Returns true only for OK with a file name given. An empty name shows error 322 and keeps the
// dialog open.
bool save_thread_dialog(Hwnd owner, SaveRequest& r) {
    return run_dialog_box(owner, 121, [&r](Hwnd dlg, unsigned message, WParam wparam, LParam) -> LResult {
               if (message == WM_INITDIALOG) {
                   set_dlg_item_text(dlg, kFile, r.file);
                   set_dlg_item_text(dlg, kThreadText, r.thread);
                   // Read back from the field instead of copied from r.thread, so that a change
                   // the control itself makes to the text does not count as an edit by the user.
                   r.preset = get_dlg_item_text(dlg, kThreadText);
                   return 1;
               }
               if (message != WM_COMMAND) return 0;
               switch (command_id(wparam)) {
               case kBrowse: browse(dlg); return 1;
               case IDOK:
                   if (get_dlg_item_text(dlg, kFile).empty()) {
                       show_error(dlg, false, 322);
                       return 1;
                   }
                   r.file = get_dlg_item_text(dlg, kFile);
                   r.thread = get_dlg_item_text(dlg, kThreadText);
                   end_dialog(dlg, 1);
                   return 1;
               case IDCANCEL: end_dialog(dlg, 0); return 1;
               default: return 0;
               }
           }) == 1;
}

void save_selected(Hwnd dlg) {
    if (!selected(dlg)) return;
    const NewsThread t = *selected(dlg);  // the list may be refreshed while the dialog is open
    SaveRequest r{"", t.subject, ""};
    if (!save_thread_dialog(dlg, r)) return;
    // The open group is asked for after the dialog has ended, not before, and without one nothing
    // is saved.
    const NewsGroup* g = news_open_group();
    if (!g) return;
    // The thread as listed, unless the person changed its text: then every article whose
    // subject holds that text.
    const std::vector<std::size_t> entries = r.thread == r.preset ? t.entries : news_entries_containing(r.thread);
    const int saved = save_thread(settings().news.savedir, *g, entries, r.file);
    show_message(dlg, MESSAGE_INFORMATION, 0,
                 "Saved thread (" + std::to_string(saved) + " article(s)) to '" + r.file + "'");
}

// Delete and Kill: the thread's articles go; Kill first puts its subject in the kill file.
void remove_selected(Hwnd dlg, bool kill) {
    const int at = list_selection(dlg, kList);
    const NewsGroup* g = news_open_group();
    if (at < 0 || at >= static_cast<int>(g_listed.size()) || !g) return;
    const NewsThread t = g_listed[static_cast<std::size_t>(at)];
    if (kill) {
        std::string error;
        if (!kill_add_thread(kill_file_path(app().data_dir), g->name, t.subject, error)) {
            show_error(dlg, false, 0, "Unable to write the kill file: " + error);
            return;
        }
    }
    g_listed.erase(g_listed.begin() + at);
    list_delete(dlg, kList, at);
    const int left = list_count(dlg, kList);
    // The selection moves to the thread that took the removed row, or to the new last one. Of 5
    // rows, removing row 1 selects row 1 again and removing row 4 selects row 3; removing the only
    // row gives -1.
    list_select(dlg, kList, std::min(at, left - 1));
    enable_actions(dlg);
    // The list and the selection are already up to date here, and both request fields must be set
    // before the command goes out, as it carries neither the entries nor the number of lines left.
    news_thread_request().entries = t.entries;
    news_thread_request().lines_left = left;
    send_message(news_window(), WM_COMMAND, make_command(NEWS_THREADS_REMOVED), 0);
}

// Returns 1 for messages it has dealt with and 0 for the rest. THREADS_REFRESH arrives as a
// command id like the buttons, so code outside the dialog can have the list rebuilt by sending
// WM_COMMAND.
LResult threads_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        if (QWidget* list = dialog_control(dlg, kList)) list->setFont(create_font("MS Sans Serif", 8, false));
        const NewsGroup* g = news_open_group();
        set_window_text(dlg, "Threads in " + (g ? g->name : std::string()));
        // g_place is empty until the dialog has been closed once through close_threads(); until
        // then the dialog stays where it was created.
        if (QWidget* v = view_of(dlg); v && g_place) v->move(*g_place);
        refresh(dlg);
        return 1;
    }
    if (message == WM_DESTROY) {
        g_listed.clear();
        return 0;
    }
    if (message != WM_COMMAND) return 0;
    const int id = command_id(wparam);
    if (id == kList) {
        if (command_code(wparam) == LBN_DBLCLK) read_thread(dlg);
        return 1;
    }
    switch (id) {
    case kRead: read_thread(dlg); return 1;
    case kSave: save_selected(dlg); return 1;
    case kDelete: remove_selected(dlg, false); return 1;
    case kKill: remove_selected(dlg, true); return 1;
    case kClose:
    case IDCANCEL: close_threads(dlg); return 1;
    case THREADS_REFRESH: refresh(dlg); return 1;
    default: return 0;
    }
}

}  // namespace

Hwnd news_thread_dialog_create(Hwnd window) { return create_modeless_dialog(window, 123, threads_proc); }

void set_news_thread_browse_hook(NewsBrowseHook hook) { g_browse = std::move(hook); }
