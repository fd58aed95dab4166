// Edit Kill File (dialog 120): the subject and author entries of one group's section,
// written back whole when the person presses OK.
#include "news/kill_file.h"
#include "news/views/news_tool_dialogs.h"
#include "platform/ascii.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/app.h"
#include "shell/dialog_helpers.h"
#include "shell/ui_helpers.h"

#include <vector>

namespace {

enum : int {
    kGroup = 12001, kSubjects = 12002, kUsers = 12003,
    kDeleteSubject = 12004, kNewSubject = 12005, kAddSubject = 12006,
    kDeleteUser = 12007, kNewUser = 12008, kAddUser = 12009,
    kHelp = 9, kHelpContext = 328,
};

// The control ids of one list box with its Delete button, input field and Add button. Subjects and
// authors differ only in these ids, so one set of functions serves both.
struct EntryList {
    int list, remove, field, add;
};
constexpr EntryList kSubjectList{kSubjects, kDeleteSubject, kNewSubject, kAddSubject};
constexpr EntryList kUserList{kUsers, kDeleteUser, kNewUser, kAddUser};

struct KillEdit {
    std::string group, subject, from;
};

// Gives the entries in the order the list shows them, which is the order they are handed over for
// saving.
std::vector<std::string> list_lines(Hwnd dlg, int id) {
    std::vector<std::string> out;
    for (int i = 0; i < list_count(dlg, id); ++i) out.push_back(list_text(dlg, id, i));
    return out;
}

// The preset goes into the input field, not into the list: it becomes an entry only when the
// person presses Add.
void fill(Hwnd dlg, const EntryList& l, const std::vector<std::string>& entries, const std::string& preset) {
    list_reset(dlg, l.list);
    for (const std::string& e : entries) list_add(dlg, l.list, e);
    enable_dlg_item(dlg, l.remove, false);
    set_dlg_item_text(dlg, l.field, preset);
    // Read back from the field, so the button follows what the field really holds.
    enable_dlg_item(dlg, l.add, !get_dlg_item_text(dlg, l.field).empty());
}

void remove_selected(Hwnd dlg, const EntryList& l) {
    const int at = list_selection(dlg, l.list);
    if (at >= 0) list_delete(dlg, l.list, at);
    // With the selection cleared and Delete off, the next removal needs a fresh selection, and a
    // second click cannot take the row that moved up.
    list_select(dlg, l.list, -1);
    enable_dlg_item(dlg, l.remove, false);
}

// An entry equal but for case counts as held: with "spam" in the list, typing "Spam" adds nothing,
// yet the field is cleared just as after an addition.
void add_typed(Hwnd dlg, const EntryList& l) {
    const std::string text = get_dlg_item_text(dlg, l.field);
    if (text.empty()) return;
    bool held = false;
    for (const std::string& e : list_lines(dlg, l.list)) held = held || equals_nocase(e, text);
    if (!held) list_add(dlg, l.list, text);
    set_dlg_item_text(dlg, l.field, "");
    enable_dlg_item(dlg, l.add, false);
}

// OK: the section becomes the lists; a failed write leaves the file and the dialog as they were.
void write_section(Hwnd dlg, const KillEdit& k) {
    std::string error;
    // Only the lists are written. Text still sitting in an input field without Add having been
    // pressed is not saved.
    if (!kill_save_section(kill_file_path(app().data_dir), k.group, list_lines(dlg, kSubjects), list_lines(dlg, kUsers),
                           error)) {
        show_error(dlg, false, 0, "Unable to write the kill file: " + error);
        return;
    }
    end_dialog(dlg, 1);
}

LResult kill_proc(Hwnd dlg, unsigned message, WParam wparam, const KillEdit& k) {
    if (message == WM_INITDIALOG) {
        set_dlg_item_text(dlg, kGroup, k.group);
        // The file is read again each time the dialog opens, so the lists start from what is on
        // disk.
        const KillSection s = kill_section(kill_read_file(kill_file_path(app().data_dir)), k.group);
        fill(dlg, kSubjectList, s.subjects, k.subject);
        fill(dlg, kUserList, s.users, k.from);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    const int id = command_id(wparam);
    const unsigned code = command_code(wparam);
    // Each command is tried against both id sets. The loop does not return, so these commands go
    // on to the switch, match nothing there and yield 0.
    for (const EntryList& l : {kSubjectList, kUserList}) {
        if (id == l.list && code == LBN_SELCHANGE) enable_dlg_item(dlg, l.remove, list_selection(dlg, l.list) >= 0);
        if (id == l.field && code == EN_CHANGE) enable_dlg_item(dlg, l.add, !get_dlg_item_text(dlg, l.field).empty());
        if (id == l.remove && code == BN_CLICKED) remove_selected(dlg, l);
        if (id == l.add && code == BN_CLICKED) add_typed(dlg, l);
    }
    switch (id) {
    case IDOK: write_section(dlg, k); return 1;
    case IDCANCEL: end_dialog(dlg, 0); return 1;
    case kHelp: show_help_context(kHelpContext); return 1;
    default: return 0;
    }
}

}  // namespace

bool news_edit_kill_dialog(Hwnd window, const std::string& group, const std::string& subject, const std::string& from) {
    const KillEdit k{group, subject, from};
    // The strings are captured by value, so the dialog's procedure owns its copy. The result is
    // true only when the section was written, since a failed write does not end the dialog.
    return run_dialog_box(window, 120, [k](Hwnd dlg, unsigned message, WParam wparam, LParam) {
               return kill_proc(dlg, message, wparam, k);
           }) == 1;
}
