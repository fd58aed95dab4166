/*
 * Runs the news window's modal dialogs and the menu commands that change fonts, colours and the
 * printer. The group selection works on the stored group table and can download a new one over the
 * session's connection, or over one opened just for that. The batch and purge dialogs turn their
 * controls into a number, with 0 for cancelled. Choices of font and colour go to the settings file
 * and to the settings in memory, and an open view then applies them.
 */
#include "news/views/news_dialogs.h"

#include "comm/comm.h"
#include "news/group_store.h"
#include "news/news_window.h"
#include "news/views/news_view.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/printing.h"
#include "shell/ui_helpers.h"

#include <cstdlib>

namespace {

enum : int {
    kGroupList = 1042, kProgress = 1043, kDownload = 1044, kHelp = 9,
    kPurgeCount = 1051, kPurgeKeep = 1052,
    kBatchSome = 13101, kBatchFifty = 13102, kBatchAll = 13103,
};

// ---- 104 Newsgroup Selection ----

void enable_selection_controls(Hwnd dlg, bool on) {
    for (int id : {static_cast<int>(IDOK), static_cast<int>(IDCANCEL), static_cast<int>(kGroupList), static_cast<int>(kDownload)}) enable_dlg_item(dlg, id, on);
}

// Both ways into the dialog end here, with the stored table or after a download, and this is where
// OK and the list become usable again.
void fill_group_list(Hwnd dlg) {
    set_dlg_item_text(dlg, kProgress, "Reading newsgroup list...");
    list_reset(dlg, kGroupList);
    group_store_all_names([dlg](const std::string& name) {
        list_add(dlg, kGroupList, name);
        return true;
    });
    enable_selection_controls(dlg, true);
    set_dlg_item_text(dlg, kProgress, "");
}

// Connects if needed, downloads, and refills the list. The controls are off meanwhile because
// waiting for the server pumps messages, so a second click could otherwise start another download.
void download_list(Hwnd dlg) {
    enable_selection_controls(dlg, false);
    NewsSession& s = news_session();
    // Taken before connecting, since it decides at the end whether the connection stays.
    const bool had_session = s.view_state >= 0;
    if (!s.connected) {
        set_dlg_item_text(dlg, kProgress, "Connecting to server...");
        const int up = news_connect_and_wait(dlg);
        if (up == -1) {
            end_dialog(dlg, 0);
            return;
        }
        // The dialog stays open for another try: Download and Cancel come back, while OK and the
        // list stay off because nothing was loaded. A refused greeting (-1) closes the dialog
        // instead.
        if (up == 0) {
            enable_dlg_item(dlg, kDownload, true);
            enable_dlg_item(dlg, IDCANCEL, true);
            set_dlg_item_text(dlg, kProgress, "");
            return;
        }
    }
    set_dlg_item_text(dlg, kProgress, "Downloading newsgroup list...");
    // Commands and close requests can reach the news window while the download pumps messages; the
    // flag lets them see that the link is in use. It is cleared before the result is looked at, so
    // a failure does not leave it set.
    s.busy = true;
    const bool ok = group_store_download_list(s.link, [dlg](const std::string& p) { set_dlg_item_text(dlg, kProgress, p); });
    s.busy = false;
    // A connection made only for the list does not outlive it.
    const bool keep = had_session && s.mode == NEWS_ONLINE;
    if (!ok) {
        show_error(dlg, false, 367);
        if (!keep) news_close_connection();
        end_dialog(dlg, 0);
        return;
    }
    if (!keep) news_close_connection();
    else if (comm_async_mode()) comm_async_select(s.slot, news_window(), FD_CLOSE);
    enable_dlg_item(dlg, kDownload, true);
    fill_group_list(dlg);
}

void selection_ok(Hwnd dlg) {
    const std::vector<int> rows = list_selections(dlg, kGroupList);
    // With nothing selected the dialog stays open after the message.
    if (rows.empty()) {
        show_message(dlg, MESSAGE_INFORMATION, 263);
        return;
    }
    std::vector<std::string> names;
    for (int r : rows) names.push_back(list_text(dlg, kGroupList, r));
    news_subscribe(names);
    end_dialog(dlg, 1);
}

LResult selection_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        const std::string table = news_group_table_path();
        bool download = false;
        // Without a table the user may decline the download: OK is then disabled, as there is
        // nothing to choose, but Download still works. When the table is merely old, declining
        // shows the stored names.
        if (!group_store_table_exists(table)) {
            if (!show_message(dlg, MESSAGE_QUESTION, 259)) {
                enable_dlg_item(dlg, IDOK, false);
                return 1;
            }
            download = true;
        } else if (group_store_is_old(table) && show_message(dlg, MESSAGE_QUESTION, 260)) {
            download = true;
        }
        // Posted instead of called, so that the dialog finishes its setup before the long download
        // begins; it then runs as if Download had been pressed.
        if (download) post_message(dlg, WM_COMMAND, make_command(kDownload), 0);
        else fill_group_list(dlg);
        return 1;
    }
    // Other notifications, such as those of the list box, are left to the default handling.
    if (message != WM_COMMAND || command_code(wparam) != BN_CLICKED) return 0;
    switch (command_id(wparam)) {
    case kDownload: download_list(dlg); return 1;
    case IDOK: selection_ok(dlg); return 1;
    case IDCANCEL: end_dialog(dlg, 0); return 1;
    case kHelp: show_help_context(325); return 1;
    default: return 0;
    }
}

}  // namespace

// Only OK ends the dialog with 1; cancelling and a failed download both give false.
bool news_select_groups_dialog(Hwnd window) { return run_dialog_box(window, 104, selection_proc) == 1; }

// The dialog returns just a code from 1 to 3, which is turned into a count here. With a list
// height of 20 and 730 headers remaining, the choices give 20, 50 or 730.
std::size_t news_header_batch_dialog(Hwnd window, std::size_t remaining) {
    const int height = settings().news.list_height;
    const int choice = run_dialog_box(window, 13100, [height](Hwnd dlg, unsigned message, WParam wparam, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            set_dlg_item_text(dlg, kBatchSome, "Retrive " + std::to_string(height) + " headers at a time");
            check_dlg_button(dlg, kBatchFifty, true);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        switch (command_id(wparam)) {
        case IDOK:
            // Fifty is also the result when neither of the other two buttons is checked.
            end_dialog(dlg, is_dlg_button_checked(dlg, kBatchSome) ? 1 : is_dlg_button_checked(dlg, kBatchAll) ? 3 : 2);
            return 1;
        case IDCANCEL: end_dialog(dlg, 0); return 1;
        case kHelp: show_help_context(329); return 1;
        default: return 0;
        }
    });
    if (choice == 1) return static_cast<std::size_t>(height);
    if (choice == 2) return 50;
    if (choice == 3) return remaining;
    return 0;
}

long news_purge_partial_dialog(Hwnd window, const std::string& group, std::size_t slot_count) {
    return run_dialog_box(window, 105, [&](Hwnd dlg, unsigned message, WParam wparam, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            set_window_text(dlg, group);
            set_dlg_item_text(dlg, kPurgeCount, "There are " + std::to_string(slot_count) + " articles in this newsgroup");
            // OK stays off until the edit field holds some text; the EN_CHANGE branch switches it
            // with each edit.
            enable_dlg_item(dlg, IDOK, false);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        const int id = command_id(wparam);
        if (id == kPurgeKeep && command_code(wparam) == EN_CHANGE) {
            enable_dlg_item(dlg, IDOK, !get_dlg_item_text(dlg, kPurgeKeep).empty());
            return 1;
        }
        if (id == IDOK) {
            const long n = std::strtol(get_dlg_item_text(dlg, kPurgeKeep).c_str(), nullptr, 10);
            // Text that is no number parses as 0 and is refused here with the dialog left open, so
            // a result of 0 can only mean cancelled. "12 left" parses as 12.
            if (n <= 0) show_message(dlg, MESSAGE_INFORMATION, 258);
            else end_dialog(dlg, static_cast<int>(n));
            return 1;
        }
        if (id == IDCANCEL) {
            end_dialog(dlg, 0);
            return 1;
        }
        return 0;
    });
}

std::optional<std::string> news_save_as_dialog(Hwnd window, const std::string& default_name) {
    // Goes in as the suggested name and comes back as the chosen path.
    std::string path = default_name;
    if (!choose_save_file(window, path, settings().news.savedir, "Save News Article As", "")) return std::nullopt;
    return path;
}

void news_menu_command(Hwnd window, int command) {
    NewsSettings& n = settings().news;
    std::string text;
    switch (command) {
    case NEWS_FONT:
        // A cancelled choice writes nothing. The view is looked up after the dialog has closed and
        // may be absent; the setting is kept all the same.
        if (choose_font(window, n.font, text, false)) {
            write_setting("nntp", "font", text);
            n.font = text;
            if (NewsView* v = news_view()) v->apply_font_and_colours();
        }
        return;
    case NEWS_COLOR_FORE:
    case NEWS_COLOR_BACK: {
        // A reference to the setting itself, so one branch serves both colours. An unset colour
        // opens the dialog with a default Colour and stays unset if the user cancels.
        std::optional<Colour>& c = command == NEWS_COLOR_FORE ? n.forecolor : n.backcolor;
        Colour chosen;
        if (choose_colour(window, c.value_or(Colour{}), chosen, text)) {
            write_setting("nntp", command == NEWS_COLOR_FORE ? "forecolor" : "backcolor", text);
            c = chosen;
            if (NewsView* v = news_view()) v->apply_font_and_colours();
        }
        return;
    }
    case NEWS_PRINTER: select_printer(window); return;
    case NEWS_PRINTER_FONT: select_printer_font(window); return;
    case NEWS_HELP: show_help_context(271); return;
    default: return;
    }
}
