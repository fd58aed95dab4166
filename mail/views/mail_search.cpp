// Message Search (dialog 127): the stored messages of every local mailbox whose from and
// subject hold the texts asked for, oldest first; a double click shows one, Print prints it.
#include "mail/mail_date.h"
#include "mail/mail_window.h"
#include "mail/mailbox_defs.h"
#include "mail/mailbox_store.h"
#include "mail/mime/message_line.h"
#include "mail/views/mail_dialogs.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/printing.h"

#include <QPlainTextEdit>
#include <QGuiApplication>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Row i of list 12703 is g_found[i]; show_found relies on that to turn the selected row into a
// file. run_search refills it, and mail_search_dialog empties it once the dialog has ended.
std::vector<MailEntry> g_found;
// Text of the message last opened by a double click, with its carriage returns, as Print sends it.
// While it is empty, Print does nothing.
std::string g_shown;

// An empty part matches any text, so a field left blank sets no condition. The casts matter
// because tolower is undefined for negative char values, which bytes above 127 can be.
bool contains_folded(const std::string& text, const std::string& part) {
    if (part.empty()) return true;
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

void search_enable(Hwnd dlg) {
    // One filled field is enough to search; with both blank every stored message would match.
    enable_dlg_item(dlg, 12705, !get_dlg_item_text(dlg, 12701).empty() || !get_dlg_item_text(dlg, 12702).empty());
}

// True when something was found.
bool run_search(Hwnd dlg) {
    const std::string user = get_dlg_item_text(dlg, 12701), subject = get_dlg_item_text(dlg, 12702);
    list_reset(dlg, 12703);
    set_dlg_item_text(dlg, 12704, "");
    set_dlg_item_text(dlg, 12708, "");
    g_found.clear();
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    for (const MailboxDef& d : mailboxes_load(mailbox_rc_path(app().data_dir))) {
        if (d.kind == MAILBOX_REMOTE) continue;
        set_dlg_item_text(dlg, 12708, "Searching '" + d.name + "'");
        for (const std::string& path : list_message_files(d.location)) {
            MailEntry e;
            e.file = path;
            if (!read_stored_header(e.file, e.header)) continue;
            // Has to run before the test below, which compares the summary's from and subject.
            summarize_mail_header(e);
            if (contains_folded(e.subject, subject) && contains_folded(e.from, user)) g_found.push_back(std::move(e));
        }
    }
    QGuiApplication::restoreOverrideCursor();
    if (g_found.empty()) return false;
    // Sorting comes before numbering, so that the numbers run in the order of the rows.
    sort_oldest_first(g_found, [](const MailEntry& e) { return e.when; });
    char head[16];
    for (std::size_t i = 0; i < g_found.size(); ++i) {
        g_found[i].number = static_cast<long>(i + 1);
        // Pads the number to three places: 7 gives "  7  ", while 1000 simply takes four.
        std::snprintf(head, sizeof head, "%3d  ", static_cast<int>(i + 1));
        std::string line = head;
        if (!g_found[i].date.empty()) line += g_found[i].date + " ";
        line += g_found[i].subject;
        list_add(dlg, 12703, line.substr(0, 512));
    }
    set_dlg_item_text(dlg, 12708, std::to_string(g_found.size()) + " message(s) found");
    return true;
}

void show_found(Hwnd dlg) {
    const int at = list_selection(dlg, 12703);
    if (at < 0 || at >= static_cast<int>(g_found.size())) return;
    MessageProcessor p;
    p.save_dir = settings().mail.savedir;
    const std::string& file = g_found[static_cast<std::size_t>(at)].file;
    if (!message_process_file(p, file, MessageMode::Display)) {
        show_error(dlg, false, 328, file);
        return;
    }
    g_shown = p.display;
    // The pane gets a copy without carriage returns; g_shown keeps them for printing.
    std::string plain = p.display;
    std::erase(plain, '\r');
    set_dlg_item_text(dlg, 12704, plain);
    enable_dlg_item(dlg, 12706, true);
}

LResult search_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        set_window_text(dlg, "Message Search");
        // Starts from the message selected in the mail window, if there is one. The texts are set
        // before search_enable, which reads them back.
        if (MailEntry* e = mail_selected_entry()) {
            set_dlg_item_text(dlg, 12701, e->from);
            set_dlg_item_text(dlg, 12702, e->subject);
        }
        enable_dlg_item(dlg, 12706, false);
        search_enable(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case 12701:
    case 12702: search_enable(dlg); break;
    case 12705:
        // A search without results ends the dialog with 0 after the notice; closing or cancelling
        // ends it with 1.
        if (!run_search(dlg)) {
            show_message(dlg, MESSAGE_INFORMATION, 215, get_dlg_item_text(dlg, 12701));
            end_dialog(dlg, 0);
        }
        break;
    case 12703:
        if (command_code(wparam) == LBN_DBLCLK) show_found(dlg);
        break;
    case 12706:
        if (!g_shown.empty()) print_text(dlg, g_shown);
        break;
    case 12707:
    case IDCANCEL: end_dialog(dlg, 1); break;
    default: break;
    }
    return 0;
}

}  // namespace

int mail_search_dialog(Hwnd window) {
    // Text left from an earlier opening must not be printable before a message is opened in this
    // one.
    g_shown.clear();
    const int r = run_dialog_box(window, 127, search_proc);
    g_found.clear();
    return r;
}
