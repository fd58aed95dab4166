/*
 * Shows the FTP client's dialogs: login, one-line prompt, local files, remote names and local
 * directory. Each public function passes a window procedure to run_dialog_box and returns true
 * when the dialog ended with 1, the code of the accepting paths; cancelling ends it with 0. Login
 * results go into fields of ftp_session(), the file and name dialogs leave their choice as lines
 * in its capture buffer, and the other two write the caller's answer. The remote dialog also reads
 * its names from capture, so the buffer must be filled before it opens.
 */
#include "ftp/views/ftp_dialogs.h"

#include "ftp/ftp_session.h"
#include "platform/dialog.h"
#include "platform/qt_views.h"
#include "shell/config.h"
#include "shell/ui_helpers.h"
#include "socktbl/socktbl.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The three list dialogs share the ids from kListPath on, which lets show_directory and the
// selection helpers work for more than one of them.
enum : int {
    kOk = 1,
    kCancel = 2,
    kHelp = 3,
    // FTP Login (404).
    kLoginHost = 4045,
    kLoginUser = 4046,
    kLoginPassword = 4047,
    kLoginPort = 4048,
    // Prompt (1010).
    kPromptLabel = 10101,
    kPromptEdit = 10102,
    // File and directory lists (401, 402, 403).
    kListPath = 4011,
    kList = 4012,
    kSendClipboard = 4013,
    kListButton = 4031,
};

// Limits applied when a dialog is accepted; the host limit also restricts typing in the combo box.
constexpr std::size_t kHostMax = 63;
constexpr std::size_t kUserMax = 127;
constexpr std::size_t kAnswerMax = 255;
constexpr std::size_t kCaptureFill = 8190;  // names are put in while the buffer stays below this
constexpr int kLoginHelpContext = 301;
constexpr int kLocalFileList = 401;
constexpr int kLocalDirectoryList = 403;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string text_of(Hwnd dlg, int id) { return get_dlg_item_text(dlg, id); }

QWidget* control(Hwnd dlg, int id) { return dialog_control(dlg, id); }

void show_control(Hwnd dlg, int id, bool shown) {
    if (QWidget* w = control(dlg, id)) w->setVisible(shown);
}

bool control_shown(Hwnd dlg, int id) {
    QWidget* w = control(dlg, id);
    // Asks isHidden() and not isVisible(), since a control in a dialog that is not yet on screen
    // is not visible even if nobody hid it. A missing control counts as not shown.
    return w && !w->isHidden();
}

// An editable combo box limits its edit field and reports typing there as edit controls do.
void set_up_combo_edit(Hwnd dlg, int id, int max_length) {
    auto* combo = qobject_cast<QComboBox*>(control(dlg, id));
    if (!combo) return;
    // A combo box that is not editable has no line edit.
    if (QLineEdit* edit = combo->lineEdit()) edit->setMaxLength(max_length);
    // Turns typing into the same WM_COMMAND a plain edit field would cause, so the login procedure
    // can check the OK button again.
    QObject::connect(combo, &QComboBox::editTextChanged, combo,
                     [dlg, id] { post_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0); });
}

// Splits the capture at CR or LF and skips empty pieces, so the CR LF pair in "a\r\nb" gives two
// lines and no blank one between them.
std::vector<std::string> capture_lines() {
    std::vector<std::string> lines;
    const std::string& capture = ftp_session().capture;
    std::size_t start = 0;
    while (start < capture.size()) {
        std::size_t end = capture.find_first_of("\r\n", start);
        if (end == std::string::npos) end = capture.size();
        if (end > start) lines.push_back(capture.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void capture_append(const std::string& name) {
    std::string& capture = ftp_session().capture;
    // The size is tested before adding, so the last name may carry the buffer past the limit;
    // names after that are dropped without notice.
    if (capture.size() < kCaptureFill) capture += name + "\r\n";
}

// ---- FTP Login ----

void fill_login(Hwnd dlg) {
    FtpSession& s = ftp_session();
    // Cleared on opening, so a cancelled login leaves no user or password from an earlier one.
    s.login_user.clear();
    s.login_password.clear();
    list_reset(dlg, kLoginHost);
    set_up_combo_edit(dlg, kLoginHost, static_cast<int>(kHostMax));
    std::string newest;
    bool first = true;
    // The step that clears first also runs after continue, so newest can come from the first entry
    // alone and stays empty when that entry is hidden.
    for (HostEntry* h = SGETFIRSTHOST(); h; h = SGETNEXTHOST(), first = false) {
        if (h->hidden) continue;
        if (first) newest = h->name;
        list_add(dlg, kLoginHost, h->name);
    }
    // A host already in the session takes precedence over the first one in the list.
    set_dlg_item_text(dlg, kLoginHost, s.host.empty() ? newest : s.host);
    set_dlg_item_text(dlg, kLoginUser, settings().ftp.username);
    set_dlg_item_text(dlg, kLoginPassword, settings().ftp.password);
    set_dlg_item_text(dlg, kLoginPort, "21");
    // Set together with the field, so that accept_login has a port to fall back on.
    s.default_port = 21;
}

// Host, user and port are required for OK; the password may stay empty.
void update_login_ok(Hwnd dlg) {
    enable_dlg_item(dlg, kOk, !text_of(dlg, kLoginHost).empty() && !text_of(dlg, kLoginUser).empty() &&
                                   !text_of(dlg, kLoginPort).empty());
}

std::optional<std::uint16_t> port_number(const std::string& text) {
    // At most five digits and nothing else, so std::stol can neither throw nor overflow. "70000"
    // passes here and is refused by the range test below; "-1" is refused here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long n = std::stol(text);
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

void accept_login(Hwnd dlg) {
    FtpSession& s = ftp_session();
    s.host = text_of(dlg, kLoginHost).substr(0, kHostMax);
    s.login_user = text_of(dlg, kLoginUser).substr(0, kUserMax);
    s.login_password = text_of(dlg, kLoginPassword).substr(0, kUserMax);
    // Text that is not a port from 1 to 65535 leaves default_port at the 21 that fill_login
    // stored.
    if (const auto port = port_number(text_of(dlg, kLoginPort))) s.default_port = *port;
    end_dialog(dlg, 1);
}

// ---- local listings ----

struct Entry {
    std::string name;  // as listed: directories end in '/'
    bool directory = false;
};

// No real directory can be mistaken for this entry, since read_directory skips names that begin
// with a dot and adds "../" itself.
bool is_parent(const Entry& e) { return e.name == "../"; }

// Removes the listing's slash from a directory and avoids a double one at the root: "/" with
// "etc/" gives "/etc", "/home" with "a/" gives "/home/a".
std::string entry_path(const std::string& dir, const Entry& e) {
    const std::string name = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
    const std::string parent = fs::path(dir).parent_path().string();
    // A path without a parent part leads to the root.
    return parent.empty() ? "/" : parent;
}

// The entries of dir: ".." (below the root), then its names in byte order, dot files left out.
std::optional<std::vector<Entry>> read_directory(const std::string& dir, bool directories_only) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that can't be opened gives nullopt, which callers can tell from one that is
    // merely empty.
    if (ec) return std::nullopt;
    std::vector<Entry> entries;
    for (const fs::directory_entry& d : it) {
        const std::string name = d.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // Follows symbolic links, so a link to a directory is listed as a directory. An entry
        // whose type can't be read counts as a file.
        const bool directory = d.is_directory(ec);
        if (directories_only && !directory) continue;
        entries.push_back({directory ? name + "/" : name, directory});
    }
    // The slash of a directory takes part in the order: "a.txt" comes before "a/" because '.'
    // sorts below '/'.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Added after sorting to keep it at the top.
    if (dir != "/") entries.insert(entries.begin(), Entry{"../", true});
    return entries;
}

struct LocalList {
    std::string start;  // the current directory when the dialog opened
    std::string dir;    // the directory listed
    // Kept in the order in which rows are added to the list control, because selected_entries uses
    // row numbers as indexes into it.
    std::vector<Entry> entries;
    bool directories_only = false;
};

bool show_directory(Hwnd dlg, LocalList& l, const std::string& dir) {
    auto entries = read_directory(dir, l.directories_only);
    // Returns before anything is changed, so after a failure the dialog still shows the previous
    // directory and its entries.
    if (!entries) return false;
    l.dir = dir;
    l.entries = std::move(*entries);
    set_dlg_item_text(dlg, kListPath, dir);
    list_reset(dlg, kList);
    for (const Entry& e : l.entries) list_add(dlg, kList, is_parent(e) ? ".." : e.name);
    return true;
}

// The pointers lead into l.entries and become invalid when show_directory replaces it, so work out
// what you need from them first. Row numbers outside the entries are skipped.
std::vector<const Entry*> selected_entries(Hwnd dlg, const LocalList& l) {
    std::vector<const Entry*> chosen;
    for (int i : list_selections(dlg, kList))
        if (i >= 0 && static_cast<std::size_t>(i) < l.entries.size()) chosen.push_back(&l.entries[static_cast<std::size_t>(i)]);
    return chosen;
}

std::string current_directory() {
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    // On failure the path is empty; listing it then fails too, and the dialogs that start from it
    // close as cancelled.
    return ec ? std::string() : p.string();
}

// ---- local file dialog ----

// The clipboard box decides OK: checked clears the selection and allows OK.
void apply_clipboard_box(Hwnd dlg) {
    const bool checked = is_dlg_button_checked(dlg, kSendClipboard);
    if (checked) list_select(dlg, kList, -1);
    enable_dlg_item(dlg, kOk, checked);
}

// A selection and the clipboard box exclude each other: selecting something unchecks the box, just
// as checking the box clears the selection. OK needs one of the two.
void on_file_selection(Hwnd dlg) {
    const bool any = !list_selections(dlg, kList).empty();
    if (any) check_dlg_button(dlg, kSendClipboard, false);
    enable_dlg_item(dlg, kOk, any || is_dlg_button_checked(dlg, kSendClipboard));
}

void accept_files(Hwnd dlg, LocalList& l) {
    const auto chosen = selected_entries(dlg, l);
    // A single directory is opened in place and the dialog stays up; anything else ends it.
    if (chosen.size() == 1 && chosen.front()->directory) {
        const std::string next = is_parent(*chosen.front()) ? parent_of(l.dir) : entry_path(l.dir, *chosen.front());
        // The new listing has no selection yet, so OK waits for one.
        if (show_directory(dlg, l, next)) enable_dlg_item(dlg, kOk, false);
        return;
    }
    std::string& capture = ftp_session().capture;
    capture.clear();
    // The second test matters for titles with "Delete", where the box is hidden and must not
    // count.
    if (is_dlg_button_checked(dlg, kSendClipboard) && control_shown(dlg, kSendClipboard)) {
        // This one word stands in the buffer where file names would otherwise be.
        capture = "clipboard\r\n";
    } else {
        // Directories within a larger selection are left out. Files in the starting directory go
        // in by bare name, others by full path: starting in /home/a, a file b.txt in /home/a/c
        // becomes /home/a/c/b.txt.
        for (const Entry* e : chosen)
            if (!e->directory) capture_append(l.dir == l.start ? e->name : entry_path(l.dir, *e));
    }
    end_dialog(dlg, 1);
}

// ---- remote name dialog ----

struct RemoteList {
    std::string title;
    bool directory_mode = false;
};

void fill_remote(Hwnd dlg, const RemoteList& r) {
    set_window_text(dlg, r.title);
    list_reset(dlg, kList);
    show_control(dlg, kSendClipboard, false);
    show_control(dlg, kListPath, false);
    // The parent is offered just for changing directory, not for other directory titles.
    if (r.directory_mode && contains(r.title, "Change")) list_add(dlg, kList, "..");
    for (const std::string& line : capture_lines()) {
        // In directory mode a line counts if it has a slash and is cut there, so "pub/" becomes
        // "pub"; lines without one are dropped.
        if (!r.directory_mode) list_add(dlg, kList, line);
        else if (const auto slash = line.find('/'); slash != std::string::npos) list_add(dlg, kList, line.substr(0, slash));
    }
    enable_dlg_item(dlg, kOk, false);
    // The names now live in the list control, and the emptied buffer means that cancelling returns
    // nothing.
    ftp_session().capture.clear();
}

void accept_remote(Hwnd dlg, const RemoteList& r) {
    const std::vector<int> chosen = list_selections(dlg, kList);
    // Without a selection the dialog stays open and the capture is not touched.
    if (chosen.empty()) return;
    ftp_session().capture.clear();
    if (r.directory_mode) {
        // Takes the first selected row even if the list allows several.
        capture_append(list_text(dlg, kList, chosen.front()));
    } else {
        for (int i : chosen) capture_append(list_text(dlg, kList, i));
    }
    end_dialog(dlg, 1);
}

}  // namespace

bool ftp_login_dialog(Hwnd owner) {
    WndProc proc = [](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            // Must come before update_login_ok, which reads the fields filled here.
            fill_login(dlg);
            update_login_ok(dlg);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        switch (command_id(w)) {
        // The notification code is not looked at: whatever these three controls report leads to a
        // fresh check of OK.
        case kLoginHost:
        case kLoginUser:
        case kLoginPort: update_login_ok(dlg); break;
        case kOk: accept_login(dlg); break;
        case kCancel: end_dialog(dlg, 0); break;
        case kHelp: show_help_context(kLoginHelpContext); break;
        default: break;
        }
        return 0;
    };
    return run_dialog_box(owner, 404, proc) == 1;
}

bool ftp_prompt_dialog(Hwnd owner, const std::string& title, const std::string& label, bool required,
                       std::string& answer) {
    WndProc proc = [&](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            set_window_text(dlg, title);
            set_dlg_item_text(dlg, kPromptLabel, label);
            // Filled in before the test below, so that a required prompt with this default opens
            // with OK enabled.
            if (contains(title, "List Local")) set_dlg_item_text(dlg, kPromptEdit, "*.*");
            if (required) enable_dlg_item(dlg, kOk, !text_of(dlg, kPromptEdit).empty());
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        switch (command_id(w)) {
        case kPromptEdit:
            if (required) enable_dlg_item(dlg, kOk, !text_of(dlg, kPromptEdit).empty());
            break;
        case kOk:
            // The caller's string is written on OK alone; cancelling leaves it unchanged.
            answer = text_of(dlg, kPromptEdit).substr(0, kAnswerMax);
            end_dialog(dlg, 1);
            break;
        case kCancel: end_dialog(dlg, 0); break;
        default: break;
        }
        return 0;
    };
    return run_dialog_box(owner, 1010, proc) == 1;
}

bool ftp_local_file_dialog(Hwnd owner, const std::string& title) {
    LocalList l;
    l.start = current_directory();
    WndProc proc = [&](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            set_window_text(dlg, title);
            // Hiding the box also turns off its double-click shortcut and its part in
            // accept_files, as both ask control_shown.
            if (contains(title, "Delete")) show_control(dlg, kSendClipboard, false);
            // If the starting directory can't be read the dialog ends at once, and the caller sees
            // it as cancelled.
            if (!show_directory(dlg, l, l.start)) end_dialog(dlg, 0);
            enable_dlg_item(dlg, kOk, false);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        const int id = command_id(w);
        const unsigned code = command_code(w);
        if (id == kList && code == LBN_SELCHANGE) {
            on_file_selection(dlg);
        } else if (id == kList && code == LBN_DBLCLK) {
            // A double-click switches the clipboard box and does not open the entry; directories
            // are opened through OK.
            if (control_shown(dlg, kSendClipboard)) {
                check_dlg_button(dlg, kSendClipboard, !is_dlg_button_checked(dlg, kSendClipboard));
                apply_clipboard_box(dlg);
            }
        } else if (id == kSendClipboard) {
            apply_clipboard_box(dlg);
        } else if (id == kOk) {
            accept_files(dlg, l);
        } else if (id == kCancel) {
            end_dialog(dlg, 0);
        }
        return 0;
    };
    return run_dialog_box(owner, kLocalFileList, proc) == 1;
}

bool ftp_remote_name_dialog(Hwnd owner, int resource, const std::string& title) {
    // The title decides the mode. With "Directory" in it a single name is returned and a
    // double-click accepts; otherwise several names may be returned and OK is needed.
    RemoteList r{title, contains(title, "Directory")};
    WndProc proc = [&](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            fill_remote(dlg, r);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        const int id = command_id(w);
        const unsigned code = command_code(w);
        if (id == kList && code == LBN_SELCHANGE) enable_dlg_item(dlg, kOk, !list_selections(dlg, kList).empty());
        else if (id == kList && code == LBN_DBLCLK && r.directory_mode) accept_remote(dlg, r);
        else if (id == kOk) accept_remote(dlg, r);
        else if (id == kCancel) end_dialog(dlg, 0);
        return 0;
    };
    return run_dialog_box(owner, resource, proc) == 1;
}

bool ftp_local_directory_dialog(Hwnd owner, std::string& answer) {
    LocalList l;
    l.start = current_directory();
    l.directories_only = true;
    // Sets the answer to the selected directory, or to the one being listed when nothing is
    // selected.
    auto change_to = [&](Hwnd dlg) {
        answer = l.dir;
        const auto chosen = selected_entries(dlg, l);
        if (!chosen.empty()) {
            // The short ".." is right just while the starting directory is listed. After browsing
            // from /home/a to /home/a/b, picking the parent answers /home/a in full.
            if (is_parent(*chosen.front())) answer = l.dir == l.start ? ".." : parent_of(l.dir);
            else answer = entry_path(l.dir, *chosen.front());
        }
        end_dialog(dlg, 1);
    };
    WndProc proc = [&](Hwnd dlg, unsigned message, WParam w, LParam) -> LResult {
        if (message == WM_INITDIALOG) {
            set_window_text(dlg, "FTP - Change Local Directory");
            if (!show_directory(dlg, l, l.start)) end_dialog(dlg, 0);
            enable_dlg_item(dlg, kListButton, false);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        const int id = command_id(w);
        const unsigned code = command_code(w);
        if (id == kList && code == LBN_SELCHANGE) {
            enable_dlg_item(dlg, kListButton, !list_selections(dlg, kList).empty());
        } else if (id == kList && code == LBN_DBLCLK) {
            change_to(dlg);
        } else if (id == kListButton) {
            // Browses into the selected directory without ending the dialog or setting the answer;
            // OK or a double-click does that.
            const auto chosen = selected_entries(dlg, l);
            if (chosen.empty()) return 0;
            // Copied into a string first, because show_directory replaces the entries that chosen
            // points to.
            const std::string next = is_parent(*chosen.front()) ? parent_of(l.dir) : entry_path(l.dir, *chosen.front());
            show_directory(dlg, l, next);
            enable_dlg_item(dlg, kListButton, false);
        } else if (id == kOk) {
            change_to(dlg);
        } else if (id == kCancel) {
            end_dialog(dlg, 0);
        }
        return 0;
    };
    return run_dialog_box(owner, kLocalDirectoryList, proc) == 1;
}
