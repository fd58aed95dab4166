/*
 * Runs the modal dialogs for logging in to a mailbox, creating or editing one, storing a message
 * in a local mailbox and adding an alias. Each dialog procedure works on state that its opening
 * function prepares beforehand: g_login, g_edit or g_destinations. The login copies the chosen
 * definition into the shared mail state, from which the session is run, and can open the mailbox
 * dialog on top of itself; it then reloads the definitions from disk. A background login without a
 * display skips the dialog and fills the same state from the default mailbox and the keyring.
 */
#include "mail/views/mail_dialogs.h"

#include "mail/alias_file.h"
#include "mail/mail_session.h"
#include "mail/mail_window.h"
#include "mail/mailbox_defs.h"
#include "mail/mailbox_store.h"
#include "mail/password_store.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "log/console_log.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/programs.h"
#include "shell/text_helpers.h"
#include "shell/ui_helpers.h"

#include <strings.h>

namespace {

constexpr int IDHELP = 3;
// The help pages of the login, mailbox and alias dialogs.
constexpr int kLoginHelp = 350, kMailboxHelp = 351, kAliasHelp = 352;

// Lives on the stack of mail_login_dialog and is reached through g_login, which is set only while
// that dialog runs.
struct LoginState {
    std::vector<MailboxDef> defs;
    std::vector<int> shown;  // list line → definition index
    std::string rc;
    bool had_saved = false;  // the selected mailbox has a password in the keyring
};
LoginState* g_login = nullptr;
std::string g_default_mailbox;  // the first mailbox chosen in this run

MailboxDef* selected_def(Hwnd dlg) {
    const int line = list_selection(dlg, 5011);
    if (!g_login || line < 0 || line >= static_cast<int>(g_login->shown.size())) return nullptr;
    return &g_login->defs[static_cast<std::size_t>(g_login->shown[static_cast<std::size_t>(line)])];
}

// Reloads the definitions and rebuilds the list together with shown; both must grow in step or
// selected_def picks the wrong mailbox.
void fill_mailboxes(Hwnd dlg) {
    MailState& s = mail_state();
    g_login->defs = mailboxes_load(g_login->rc);
    // An old scrambled password moves into the keyring once, and the file keeps " ".
    mailbox_passwords_migrate(g_login->defs, g_login->rc, settings().mail.port);
    g_login->shown.clear();
    list_reset(dlg, 5011);
    for (std::size_t i = 0; i < g_login->defs.size(); ++i) {
        const MailboxDef& d = g_login->defs[i];
        // A background login is for remote mailboxes only.
        if (d.kind == MAILBOX_LOCAL && s.login_mode == 1) continue;
        // With view_state not negative, remote mailboxes are left out, and so is the current
        // mailbox, compared without regard to letter case.
        if (s.view_state >= 0 && (d.kind == MAILBOX_REMOTE || strcasecmp(d.name.c_str(), s.mailbox.c_str()) == 0))
            continue;
        list_add(dlg, 5011, d.name);
        g_login->shown.push_back(static_cast<int>(i));
    }
}

// 5015 and 5017 are opposites, so exactly one is ticked. The four choices are enabled or disabled
// together; callers then adjust single boxes, which is why those calls come after this one.
void choices(Hwnd dlg, bool interactive, bool on) {
    check_dlg_button(dlg, 5015, interactive);
    check_dlg_button(dlg, 5017, !interactive);
    for (int id : {5015, 5016, 5017, 5018}) enable_dlg_item(dlg, id, on);
}

// Brings the password field, the choices and OK in line with the selection. Without a mailbox OK
// is off, a local mailbox needs no password, and a remote one needs a password before OK can be
// pressed.
void show_fields(Hwnd dlg) {
    MailState& s = mail_state();
    const MailboxDef* d = selected_def(dlg);
    enable_dlg_item(dlg, 5012, d != nullptr);
    if (!d) {
        set_dlg_item_text(dlg, 5014, "");
        enable_dlg_item(dlg, 5014, false);
        enable_dlg_item(dlg, IDOK, false);
        const bool background = s.login_mode == 1;
        choices(dlg, !background, !background && !s.scheduled);
        check_dlg_button(dlg, 5016, !background && settings().mail.login_new_only);
        check_dlg_button(dlg, 5018, background && s.retain_mode == 2);
        if (!background) enable_dlg_item(dlg, 5018, !s.scheduled && s.retain_mode > 0);
        if (s.scheduled) enable_dlg_item(dlg, 5016, true);
        return;
    }
    if (d->kind == MAILBOX_LOCAL) {
        set_dlg_item_text(dlg, 5014, "");
        enable_dlg_item(dlg, 5014, false);
        choices(dlg, true, false);
        for (int id : {5016, 5018, 11115}) check_dlg_button(dlg, id, false);
        enable_dlg_item(dlg, IDOK, true);
        return;
    }
    std::string saved;
    // A password still held in the definition counts as saved and skips the keyring lookup. If the
    // lookup gives nothing, the text falls back to that older value.
    const bool have = !d->legacy_password.empty() ||
                      keyring_lookup_password(d->location, settings().mail.port, d->user, saved) == KeyringResult::Ok;
    if (saved.empty()) saved = d->legacy_password;
    // Remembered so that accept_login clears the keyring entry only when there was one and the
    // user has unticked the box.
    g_login->had_saved = have;
    check_dlg_button(dlg, 11115, have);
    enable_dlg_item(dlg, 5014, true);
    set_dlg_item_text(dlg, 5014, saved);
    enable_dlg_item(dlg, IDOK, !saved.empty());
    if (s.login_mode == 1) {
        choices(dlg, false, false);
        check_dlg_button(dlg, 5016, false);
        check_dlg_button(dlg, 5018, s.retain_mode == 2);
    } else if (s.login_mode == 2 || s.scheduled) {
        check_dlg_button(dlg, 5016, settings().mail.login_new_only);
        // The choices are locked for a scheduled login, and in login_mode 2 when the mailbox is on
        // the host already in the account. In login_mode 2 another host leaves them free.
        const bool free = !s.scheduled && !(s.login_mode == 2 && d->location == s.pop.account.host);
        choices(dlg, true, free);
        // choices may just have disabled this box along with the others, so it is enabled again
        // afterwards.
        enable_dlg_item(dlg, 5016, true);
    } else {
        check_dlg_button(dlg, 5016, settings().mail.login_new_only);
        choices(dlg, true, true);
        enable_dlg_item(dlg, 5018, s.retain_mode > 0);
    }
    // With a saved password Enter is enough; otherwise typing starts in the password field.
    set_dlg_item_focus(dlg, have ? IDOK : 5014);
}

// Runs the mailbox dialog; on OK `name` is the name the mailbox was stored under.
int mailbox_dialog(Hwnd owner, MailboxDef* editing, std::string& name);

// The login's OK: the chosen mailbox becomes the session's.
void accept_login(Hwnd dlg) {
    MailState& s = mail_state();
    MailboxDef* d = selected_def(dlg);
    if (!d) return;
    // The previous mailbox and account are kept before the lines below overwrite them, so this
    // must stay first.
    s.saved = {s.mailbox, s.pop.account.host, s.pop.account.user, s.pop.account.password};
    s.mailbox = d->name;
    s.kind = d->kind;
    // A local mailbox fills location and leaves host and password empty; a remote one fills host
    // and leaves location empty.
    s.location = d->kind == MAILBOX_LOCAL ? d->location : "";
    s.address = d->address;
    s.pop.account.name = d->name;
    s.pop.account.user = d->user;
    s.pop.account.host = d->kind == MAILBOX_REMOTE ? d->location : "";
    s.pop.account.password = d->kind == MAILBOX_REMOTE ? get_dlg_item_text(dlg, 5014) : "";
    if (d->kind == MAILBOX_REMOTE) {
        // SECURITY: a kept password goes to the desktop keyring only, never to a file.
        if (is_dlg_button_checked(dlg, 11115))
            keyring_store_password(d->location, settings().mail.port, d->user, s.pop.account.password);
        else if (g_login->had_saved)
            keyring_clear_password(d->location, settings().mail.port, d->user);
    }
    s.new_only = is_dlg_button_checked(dlg, 5016);
    s.background_login = is_dlg_button_checked(dlg, 5017);
    // Ticking the box sets retain_mode to 2; leaving it unticked does not change the mode.
    if (is_dlg_button_checked(dlg, 5018)) s.retain_mode = 2;
    s.login_mode = 0;
    // Ticked, the choice becomes the default in the settings file and in memory. Otherwise only
    // the first mailbox chosen is remembered, for this run, and login_proc uses it when no default
    // is configured.
    if (is_dlg_button_checked(dlg, 5019)) {
        write_setting("pop", "mailbox", d->name);
        settings().mail.mailbox = d->name;
    } else if (g_default_mailbox.empty()) {
        g_default_mailbox = d->name;
    }
    end_dialog(dlg, 1);
}

// Needs the exact name, and leaves the selection alone when no shown mailbox has it. Callers run
// show_fields afterwards to bring the other controls into line.
void select_by_name(Hwnd dlg, const std::string& name) {
    for (std::size_t i = 0; i < g_login->shown.size(); ++i)
        if (g_login->defs[static_cast<std::size_t>(g_login->shown[i])].name == name) list_select(dlg, 5011, static_cast<int>(i));
}

LResult login_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        fill_mailboxes(dlg);
        const std::string def = !settings().mail.mailbox.empty() ? settings().mail.mailbox : g_default_mailbox;
        select_by_name(dlg, def);
        show_fields(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    const int id = command_id(wparam);
    const unsigned code = command_code(wparam);
    switch (id) {
    case 5011:
        if (code == LBN_SELCHANGE) show_fields(dlg);
        if (code == LBN_DBLCLK) {
            const MailboxDef* d = selected_def(dlg);
            // A double click logs in to a local mailbox only; a remote one goes through OK, which
            // checks that there is a password.
            if (d && d->kind == MAILBOX_LOCAL) accept_login(dlg);
        }
        break;
    case 5014:
        if (code == EN_CHANGE)
            enable_dlg_item(dlg, IDOK, selected_def(dlg) && !get_dlg_item_text(dlg, 5014).empty());
        break;
    // 5018 belongs to the background choice and 5016 to the interactive one, so switching to
    // either clears the option of the other.
    case 5015: check_dlg_button(dlg, 5018, false); break;
    case 5017: check_dlg_button(dlg, 5016, false); break;
    case 5013:
    case 5012: {
        MailboxDef* d = id == 5012 ? selected_def(dlg) : nullptr;
        if (id == 5012 && !d) break;
        // The dialog edits a copy, so cancelling leaves the list untouched. d itself is no longer
        // valid once fill_mailboxes has run.
        MailboxDef copy = d ? *d : MailboxDef{};
        std::string name;
        if (mailbox_dialog(dlg, d ? &copy : nullptr, name) == 1) {
            // The order matters: the list is rebuilt from the file, the stored name is selected in
            // it, and then the fields follow that selection.
            fill_mailboxes(dlg);
            select_by_name(dlg, name);
            show_fields(dlg);
        }
        break;
    }
    case IDOK: accept_login(dlg); break;
    case IDCANCEL:
        mail_state().login_mode = 0;
        end_dialog(dlg, 0);
        break;
    case IDHELP: show_help_context(kLoginHelp); break;
    default: break;
    }
    return 0;
}

// ---- Create / Edit Mailbox ----

struct MailboxEdit {
    MailboxDef* def = nullptr;  // the definition being edited (a copy), null for a new one
    // Receives the name the mailbox was stored under, for new and edited ones alike.
    std::string* created_name = nullptr;
};
// Set by mailbox_dialog for the time the dialog runs and cleared afterwards, so only one such
// dialog can be open at a time.
MailboxEdit g_edit;

// OK needs a name and a location, and for a remote mailbox also a user; a local one has its user
// field disabled.
void mailbox_ok_state(Hwnd dlg) {
    const bool local = is_dlg_button_checked(dlg, 5043);
    enable_dlg_item(dlg, 5045, !local);
    enable_dlg_item(dlg, IDOK, !get_dlg_item_text(dlg, 5041).empty() && !get_dlg_item_text(dlg, 5044).empty() &&
                                   (local || !get_dlg_item_text(dlg, 5045).empty()));
}

// Checks the definition and makes a local mailbox's folder before the list is touched, then saves
// the whole list. On an error the dialog stays open with the entries as typed.
void mailbox_accept(Hwnd dlg) {
    MailboxDef d;
    d.name = get_dlg_item_text(dlg, 5041);
    d.kind = is_dlg_button_checked(dlg, 5043) ? MAILBOX_LOCAL : MAILBOX_REMOTE;
    d.location = get_dlg_item_text(dlg, 5044);
    d.user = d.kind == MAILBOX_REMOTE ? get_dlg_item_text(dlg, 5045) : "";
    d.address = get_dlg_item_text(dlg, 5046);
    const std::string problem = mailbox_definition_problem(d);
    if (!problem.empty()) {
        show_error(dlg, false, 0, problem);
        return;
    }
    if (d.kind == MAILBOX_LOCAL && !make_private_folder(d.location)) {
        show_error(dlg, false, 384, d.location);
        return;
    }
    const std::string rc = mailbox_rc_path(app().data_dir);
    // Read again from the file, so the change is applied to what is stored now and not to the list
    // the login dialog holds.
    std::vector<MailboxDef> defs = mailboxes_load(rc);
    if (g_edit.def) {
        // Searched by the old name, since d may carry a new one: renaming "Work" to "Office"
        // replaces the "Work" entry instead of adding a second. If the old name is gone, the
        // definition is appended.
        const int at = mailbox_find(defs, g_edit.def->name);
        if (at >= 0) {
            const MailboxDef& old = defs[static_cast<std::size_t>(at)];
            // An edited remote mailbox forgets its saved password.
            if (old.kind == MAILBOX_REMOTE) keyring_clear_password(old.location, settings().mail.port, old.user);
            defs[static_cast<std::size_t>(at)] = d;
        } else {
            defs.push_back(d);
        }
        *g_edit.def = d;
    } else {
        defs.push_back(d);
    }
    // Set before the save, but callers read it only when the dialog returns 1.
    if (g_edit.created_name) *g_edit.created_name = d.name;
    std::string error;
    if (!mailboxes_save(rc, defs, error)) {
        show_error(dlg, false, 313, rc);
        return;
    }
    end_dialog(dlg, 1);
}

LResult mailbox_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        if (g_edit.def) {
            set_window_text(dlg, "Edit Mailbox");
            set_dlg_item_text(dlg, 5041, g_edit.def->name);
            set_dlg_item_text(dlg, 5044, g_edit.def->location);
            set_dlg_item_text(dlg, 5045, g_edit.def->user);
            set_dlg_item_text(dlg, 5046, g_edit.def->address);
            check_dlg_button(dlg, 5043, g_edit.def->kind == MAILBOX_LOCAL);
            check_dlg_button(dlg, 5042, g_edit.def->kind != MAILBOX_LOCAL);
        } else {
            set_window_text(dlg, "Create New Mailbox");
            check_dlg_button(dlg, 5042, true);
        }
        mailbox_ok_state(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case 5041:
    case 5044:
    case 5045:
    case 5042:
    case 5043:
        // Switching to a local mailbox drops the user name, which has no use there; switching back
        // leaves the field empty.
        if (command_id(wparam) == 5043) set_dlg_item_text(dlg, 5045, "");
        mailbox_ok_state(dlg);
        break;
    case IDOK: mailbox_accept(dlg); break;
    case IDCANCEL: end_dialog(dlg, 0); break;
    case IDHELP: show_help_context(kMailboxHelp); break;
    default: break;
    }
    return 0;
}

// Returns 1 only after the list was saved. The guard on editing matters because a new mailbox
// passes null there.
int mailbox_dialog(Hwnd owner, MailboxDef* editing, std::string& name) {
    g_edit = {editing, &name};
    const int r = run_dialog_box(owner, 504, mailbox_proc);
    if (r == 1 && editing) editing->name = name;
    g_edit = {};
    return r;
}

// ---- Store Message ----

std::vector<MailboxDef> g_destinations;

LResult store_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        list_reset(dlg, 10301);
        // The lines are added in the order of the vector, and the code below uses the list line
        // directly as an index into g_destinations.
        for (const MailboxDef& d : g_destinations) list_add(dlg, 10301, d.name);
        enable_dlg_item(dlg, IDOK, false);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    const int id = command_id(wparam);
    const unsigned code = command_code(wparam);
    if (id == 10301 && code == LBN_SELCHANGE) enable_dlg_item(dlg, IDOK, list_selection(dlg, 10301) >= 0);
    // A double click does the same as OK. Without a selection nothing happens and the dialog stays
    // open.
    if ((id == 10301 && code == LBN_DBLCLK) || id == IDOK) {
        const int at = list_selection(dlg, 10301);
        if (at < 0) return 0;
        const long number = mail_state().displayed;
        const MoveResult r = message_move(mail_state().pop.table, number,
                                          g_destinations[static_cast<std::size_t>(at)].location);
        // Only a completed move closes the dialog. After an error the user can pick another
        // mailbox or cancel.
        if (r == MoveResult::Moved) end_dialog(dlg, 1);
        else if (r == MoveResult::NoEntry) show_error(dlg, false, 324);
        else if (r == MoveResult::NoDestination) show_error(dlg, false, 326, g_destinations[static_cast<std::size_t>(at)].location);
        else show_error(dlg, false, 327);
    }
    // Opens the displayed message's file in the configured editor. A message without a file gives
    // an error, and an editor that does not start also disables the button for the rest of this
    // dialog.
    if (id == 10302) {
        MailEntry* e = mail_find_message(mail_state().pop.table, mail_state().displayed);
        if (!e || e->file.empty()) {
            show_error(dlg, false, 324);
        } else if (!open_in_editor(settings().console.editor, e->file)) {
            show_error(dlg, false, 325, settings().console.editor);
            enable_dlg_item(dlg, 10302, false);
        }
    }
    if (id == IDCANCEL) end_dialog(dlg, 0);
    return 0;
}

// ---- Add New Alias ----

LResult alias_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        // Offers the sender of the selected message as the address; with no message selected the
        // field starts empty.
        if (MailEntry* e = mail_selected_entry()) set_dlg_item_text(dlg, 5052, extract_address(e->from));
        enable_dlg_item(dlg, IDOK, false);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    const int id = command_id(wparam);
    // Both the alias and its address must be filled in before OK is enabled.
    if (id == 5051 || id == 5052)
        enable_dlg_item(dlg, IDOK, !get_dlg_item_text(dlg, 5051).empty() && !get_dlg_item_text(dlg, 5052).empty());
    if (id == IDOK) {
        std::string error;
        // When the alias cannot be written, the dialog stays open so that nothing typed is lost.
        if (!alias_append(alias_file_path(app().data_dir), get_dlg_item_text(dlg, 5051), get_dlg_item_text(dlg, 5052),
                          error)) {
            show_error(dlg, false, 313, alias_file_path(app().data_dir));
            return 0;
        }
        end_dialog(dlg, 1);
    }
    if (id == IDCANCEL) end_dialog(dlg, 0);
    if (id == IDHELP) show_help_context(kAliasHelp);
    return 0;
}

}  // namespace

// With no display nobody can answer the dialog: a background login takes the default
// mailbox with the password the keyring keeps for it, and asks nothing.
int unattended_login() {
    MailState& s = mail_state();
    const std::vector<MailboxDef> defs = mailboxes_load(mailbox_rc_path(app().data_dir));
    const int at = mailbox_find(defs, settings().mail.mailbox);
    std::string password;
    // A missing default or a local one ends the check with a log line, since there is no screen
    // for an error box.
    if (at < 0 || defs[static_cast<std::size_t>(at)].kind != MAILBOX_REMOTE) {
        console_log("Mail: no default remote mailbox for the background check");
        return 0;
    }
    const MailboxDef& d = defs[static_cast<std::size_t>(at)];
    // An empty password counts as none, even when the lookup itself succeeded.
    if (keyring_lookup_password(d.location, settings().mail.port, d.user, password) != KeyringResult::Ok ||
        password.empty()) {
        console_log("Mail: no saved password for '" + d.name + "'; the background check needs one");
        return 0;
    }
    // From here on nothing can fail, so a refused check leaves the mail state as it was.
    s.mailbox = d.name;
    s.kind = MAILBOX_REMOTE;
    s.address = d.address;
    s.pop.account.name = d.name;
    s.pop.account.host = d.location;
    s.pop.account.user = d.user;
    s.pop.account.password = password;
    s.background_login = true;
    // Reset as both ways out of the login dialog do, so the next login starts as an ordinary one.
    s.login_mode = 0;
    console_log("Mail: background check of '" + d.name + "' without a display");
    return 1;
}

int mail_login_dialog(Hwnd window) {
    // All three conditions are needed: an ordinary login still opens the dialog without a display,
    // and a set dialog hook can answer it.
    if (headless() && mail_state().login_mode == 1 && !dialog_hook_set()) return unattended_login();
    LoginState st;
    st.rc = mailbox_rc_path(app().data_dir);
    // g_login points to a local object, so it must be cleared before this function returns.
    g_login = &st;
    const int r = run_dialog_box(window, 501, login_proc);
    g_login = nullptr;
    return r;
}

// Collects the local mailboxes except the current one, because a message cannot usefully be moved
// to where it already is. If none is left, an error is shown and 0 returned without opening the
// dialog.
int mail_store_message_dialog(Hwnd window) {
    g_destinations.clear();
    for (const MailboxDef& d : mailboxes_load(mailbox_rc_path(app().data_dir)))
        if (d.kind == MAILBOX_LOCAL && strcasecmp(d.name.c_str(), mail_state().mailbox.c_str()) != 0)
            g_destinations.push_back(d);
    if (g_destinations.empty()) {
        show_error(window, false, 323);
        return 0;
    }
    return run_dialog_box(window, 1030, store_proc);
}

int mail_add_alias_dialog(Hwnd window) { return run_dialog_box(window, 505, alias_proc); }
