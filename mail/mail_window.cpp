/*
 * Drives the mail window: one window procedure takes commands, posted steps, keys and timer ticks,
 * and works on one shared state together with the pane contents and toolbar flags. Many commands
 * just post a message, and the step itself then runs from the message loop. The visible side is
 * reached through hooks, which may be unset and are tested before they are called. The field
 * view_state ties it together: -1 without a session, 0 with the list, 1 once a message was shown.
 * When a session ends, keep_checking decides whether the background check takes over.
 */
#include "mail/mail_window.h"

#include "mail/data_lock.h"

#include "log/console_log.h"
#include "mail/mail_session.h"
#include "mail/mailbox_store.h"
#include "mail/mime/message_line.h"
#include "mail/send/smtp_client.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/file_helpers.h"

#include <cstdio>
#include <memory>

namespace {

// Zero while there is no window. WM_DESTROY clears it, but the state below stays.
Hwnd g_window = 0;
// Made with the window: the session's connection owns a hidden window of its own.
std::unique_ptr<MailState> g_state;
// Built on first use and not replaced, so a reopened window meets the old object; mail_window_open
// therefore resets its fields one by one.
MailState& st() {
    if (!g_state) g_state = std::make_unique<MailState>();
    return *g_state;
}
// The lines leave out deleted and moved messages, so an index into them is not an index into the
// session's table.
MailPanes g_p;
MailToolbar g_tb;
MailViewHooks g_hooks;

constexpr int kRemoteLineMax = 200;
constexpr int kLocalLineMax = 512;

void panes_changed() {
    if (g_hooks.panes_changed) g_hooks.panes_changed();
}
void toolbar_changed() {
    if (g_hooks.toolbar_changed) g_hooks.toolbar_changed();
}
void status(const std::string& text) {
    g_p.status = text;
    panes_changed();
}

bool remote() { return st().kind == MAILBOX_REMOTE; }
const std::string& savedir() { return settings().mail.savedir; }

void set_message_buttons(bool on) {
    // Buttons 0 to 6 act on a message. Button 7 is Write and follows mail_write_available instead.
    for (int i = 0; i < 7; ++i) g_tb.enabled[static_cast<std::size_t>(i)] = on;
    if (!on) g_tb.next = false;
}

// Buttons after a message was shown (or while its line stays selected).
void buttons_after_show() {
    // Button 0 stands for Next here and goes off at the end of the list: with 3 lines and
    // selection 2, 2 + 1 >= 3 makes this the last one.
    const bool last = g_p.selection < 0 || g_p.selection + 1 >= static_cast<int>(g_p.lines.size());
    g_tb.next = !last;
    g_tb.enabled[0] = !last;
    for (int i : {1, 3, 4, 6}) g_tb.enabled[static_cast<std::size_t>(i)] = true;
    g_tb.enabled[2] = mail_write_available();
    g_tb.enabled[5] = st().kind == MAILBOX_LOCAL || st().retain_mode > 0;
    toolbar_changed();
}

// Read, Save and Delete can work from the list alone and need just a selected line. Reply, Print,
// Move and Forward stay off until a message is shown.
void buttons_list_mode() {
    const bool selected = g_p.selection >= 0;
    g_tb.next = false;
    g_tb.enabled[0] = g_tb.enabled[1] = g_tb.enabled[3] = selected;
    g_tb.enabled[2] = g_tb.enabled[4] = g_tb.enabled[5] = g_tb.enabled[6] = false;
    toolbar_changed();
}

void fill_list() {
    g_p.lines.clear();
    const int limit = remote() ? kRemoteLineMax : kLocalLineMax;
    for (const MailEntry& e : st().pop.table) {
        if (e.state == MAIL_DELETED || e.state == MAIL_MOVED) continue;
        std::string line = mail_list_line(e, static_cast<std::size_t>(limit));
        // The line "  7  Bob" becomes "  7 *Bob"; the number in front still reads back as 7, so
        // the selection keeps finding its entry.
        if (e.state == MAIL_READ && line.size() > 4) line[4] = '*';
        g_p.lines.push_back(line);
    }
    // The list may have become shorter than the old selection. An empty list gives 0 - 1 = -1,
    // which means no selection.
    if (g_p.selection >= static_cast<int>(g_p.lines.size())) g_p.selection = static_cast<int>(g_p.lines.size()) - 1;
}

void menus_session_open() {
    using mail_internal::enable;
    enable(MAIL_OPEN, false);
    enable(MAIL_CLOSE_CHECK, st().kind == MAILBOX_REMOTE || st().resume_check);
    enable(MAIL_CLOSE_NO_CHECK, true);
    enable(MAIL_RESET, true);
    enable(MAIL_SEARCH, true);
    enable(MAIL_DOWNLOAD, false);
}

void menus_session_closed() {
    using mail_internal::enable;
    enable(MAIL_OPEN, true);
    for (int id : {MAIL_CLOSE_CHECK, MAIL_CLOSE_NO_CHECK, MAIL_RESET, MAIL_SEARCH}) enable(id, false);
    enable(MAIL_DOWNLOAD, st().retain_mode > 0);
}

std::string title_with_mailbox() { return "Tarnvik Mail - " + st().mailbox; }

// ---- opening ----

void open_local() {
    const long n = local_mailbox_load(st().location, st().pop.table);
    // Returning here leaves view_state at -1, as on_open set it, so no session counts as open
    // after a failed load.
    if (n < 0) {
        show_error(g_window, false, 306);
        return;
    }
    mail_internal::set_caption(title_with_mailbox());
    g_p.selection = -1;
    fill_list();
    g_p.text.clear();
    status(n == 0 ? "Mailbox is empty" : std::to_string(n) + " message(s)");
    menus_session_open();
    mail_internal::set_icon(false);
    // A local session does not lead back to the background check by itself; the menu item
    // MAIL_CLOSE_CHECK sets this again.
    st().keep_checking = false;
    st().view_state = 0;
    buttons_list_mode();
    if (app().console) post_message(app().console, WM_CONSOLE_NEW_MAIL, 0, 0);
}

void open_remote() {
    status("Connecting...");
    // While busy is set, on_command drops commands and on_close just records the wish to close,
    // which is looked at below when the call has returned.
    mail_internal::set_busy(true);
    // No seen ids are passed, so a new-only listing rests on the remembered count; when that is
    // unknown, the whole mailbox is listed.
    const MailOpenResult r = mail_open_remote(st().pop, savedir(), st().new_only, nullptr);
    mail_internal::set_busy(false);
    // The choice holds for one opening; the next lists everything unless it is set again.
    st().new_only = false;
    if (r.result != POP_OK) {
        const bool closing = st().close_requested;
        pop_close(st().pop);
        st().pop.table.clear();
        status("");
        if (closing) {
            // The close was put off while the connect ran. Now that busy is off, the posted
            // message lets on_close finish.
            post_message(g_window, WM_CLOSE, 0, 0);
            return;
        }
        // Cleared before session_ended, which would otherwise schedule the background check after
        // a failed login.
        st().keep_checking = false;
        if (st().pop.error_id) show_error(g_window, false, st().pop.error_id, st().pop.error_arg);
        mail_internal::session_ended();
        return;
    }
    st().user_folder = r.user_folder;
    mail_internal::set_caption(title_with_mailbox());
    mail_internal::set_icon(false);
    st().keep_checking = true;
    st().view_state = 0;
    // Set before fill_list, which lowers it to -1 if no line comes out.
    g_p.selection = r.listed ? 0 : -1;
    fill_list();
    status(r.status);
    menus_session_open();
    // Must follow the change of view_state to 0: without SMTP, writing is offered just while a
    // remote session is open.
    mail_internal::set_write_available();
    buttons_list_mode();
}

// The server closed the connection between commands: say so once; the list stays, and
// the next command connects and logs in again.
void on_connection_notice() {
    // A loss during a running step is left to that step, and without an open remote session there
    // is nothing to tell the user.
    if (g_window == 0 || !remote() || st().view_state < 0 || st().busy || st().checking || st().smtp_sending) return;
    if (pop_idle_check(st().pop)) return;
    console_log("Mail: the server closed the connection; the next command connects again");
    st().keep_checking = false;
}

void on_open() {
    if (st().pop.connected) {
        show_message(g_window, MESSAGE_INFORMATION, 208);
        return;
    }
    // The background check uses the same session object, so a mailbox cannot be opened while it
    // runs.
    if (st().checking) {
        show_message(g_window, MESSAGE_INFORMATION, 209);
        return;
    }
    // Counts as no session until the opening succeeds and sets it to 0; on_end does nothing at
    // this value.
    st().view_state = -1;
    st().displayed = 0;
    g_p.text.clear();
    if (st().kind == MAILBOX_LOCAL) open_local();
    else open_remote();
}

// ---- reading ----

MessageProcessor& processor() {
    // One object serves the whole run: retrieve fills it, and show_message_text copies the text,
    // reply address, subject and attachments out of it.
    static MessageProcessor p;
    return p;
}

void mark_read_line() {
    // Stars the line in place and spares a rebuild of the list. The size test keeps index 4 inside
    // a short line.
    if (g_p.selection >= 0 && g_p.selection < static_cast<int>(g_p.lines.size()) &&
        g_p.lines[static_cast<std::size_t>(g_p.selection)].size() > 4)
        g_p.lines[static_cast<std::size_t>(g_p.selection)][4] = '*';
}

void show_message_text() {
    MessageProcessor& p = processor();
    g_p.text = p.display;
    st().truncated = p.truncated;
    st().reply_address = p.reply_address;
    st().subject = p.subject;
    st().attachments = p.attachments;
    buttons_after_show();
    panes_changed();
    if (st().truncated) show_message(g_window, MESSAGE_INFORMATION, 210);
    for (const std::string& a : st().attachments)
        if (g_hooks.attachment) g_hooks.attachment(g_window, a);
    // This value turns on the letter keys in on_key and the Copy item in the menu.
    st().view_state = 1;
}

bool finish_save(bool ok, const std::string& path) {
    if (!ok) {
        show_error(g_window, false, 313, path);
        return false;
    }
    return true;
}

void print_saved(const std::string& path) {
    status("Sending print job...");
    const bool ok = g_hooks.print_file && g_hooks.print_file(path);
    // Removed whether printing worked or not, so the hook must be done with the file when it
    // returns.
    std::remove(path.c_str());
    status(ok ? "Done" : "");
}

// Fetches the selected message from disk or server, then shows it or writes it to a file. For a
// file, print_mode decides its fate: 0 keeps it under the chosen name, 1 prints and removes it, 2
// hands it to the lpr hook. Once the file has been opened, print_mode goes back to 0 at the end,
// so that the next Save is a plain save.
void retrieve(bool save) {
    if (g_p.lines.empty()) return;
    MailEntry* e = mail_selected_entry();
    if (!e) return;
    MessageProcessor& p = processor();
    p.save_dir = savedir();
    std::string save_path;
    if (save) {
        if (st().print_mode == 0) {
            auto chosen = g_hooks.save_as ? g_hooks.save_as(g_window) : std::nullopt;
            if (!chosen) return;
            save_path = *chosen;
        } else if (!make_temp_name(savedir(), "prt", save_path)) {
            show_error(g_window, false, 313, savedir());
            st().print_mode = 0;
            return;
        }
        // Opened before anything is fetched, so an unusable path ends here without a transfer.
        if (!message_save_open(p, save_path)) {
            show_error(g_window, false, 313, save_path);
            st().print_mode = 0;
            return;
        }
    }
    bool ok = true;
    if (!remote()) {
        ok = message_process_file(p, e->file, save ? MessageMode::Save : MessageMode::Display);
        if (!ok) show_error(g_window, false, 328, e->file);
    } else {
        mail_internal::set_busy(true);
        status("Retrieving...");
        message_start(p, save ? MessageMode::Save : MessageMode::Display);
        // The save directory goes along just when an untouched message is displayed while local
        // copies are retained; saving or showing it again passes none.
        const std::string copy = !save && st().retain_mode > 0 && e->state == MAIL_UNTOUCHED ? savedir() : "";
        const int r = pop_retrieve(st().pop, *e, [&](std::string_view line) { message_line(p, line); }, copy);
        // Runs after a failed retrieval as well, so the processor started above is ended either
        // way.
        message_end(p);
        mail_internal::set_busy(false);
        status("");
        if (r != POP_OK) {
            ok = false;
            st().displayed = 0;
            if (st().pop.error_id) show_error(g_window, false, st().pop.error_id, st().pop.error_arg);
        }
    }
    if (save) {
        // message_save_close stands first so that it runs even when ok is false; behind ok, the
        // short circuit would skip it and leave the file open.
        const bool written = message_save_close(p) && ok && p.save_ok;
        if (st().print_mode == 1) {
            if (written) print_saved(save_path);
            else std::remove(save_path.c_str());
        } else if (st().print_mode == 2) {
            // True makes the file the job's to delete. If the message was not written whole or the
            // hook declines, nobody else will remove it, so that happens here.
            if (written && g_hooks.lpr_print && g_hooks.lpr_print(save_path, true)) status("Done");
            else std::remove(save_path.c_str());
        } else if (finish_save(written, save_path)) {
            status(remote() ? "Saved OK" : "'" + save_path + "' saved");
        }
        st().print_mode = 0;
        return;
    }
    if (!ok) return;
    if (!remote()) e->state = MAIL_READ;
    mark_read_line();
    st().displayed = e->number;
    show_message_text();
}

// ---- deleting, reset, ending ----

void on_delete() {
    MailEntry* e = mail_selected_entry();
    if (!e) return;
    const int at = g_p.selection;
    // Keeps the count in step, as it is remembered when the session ends. The guard stops it at 0,
    // since -1 would mean unknown.
    if (st().pop.message_count > 0) --st().pop.message_count;
    const bool shown = st().displayed == e->number;
    // Just a mark: the file or the message on the server stays until the clean-up at the end of
    // the session, which is what lets Reset undo it.
    e->state = MAIL_DELETED;
    fill_list();
    if (shown) {
        g_p.text.clear();
        st().displayed = 0;
    }
    long remaining = 0;
    for (const MailEntry& x : st().pop.table)
        if (x.state != MAIL_DELETED && x.state != MAIL_MOVED) ++remaining;
    // Stays at the old position, where the following message has moved up. After deleting the last
    // of 4 lines, at is 3 and 3 lines remain, so min(3, 2) selects the new last one.
    g_p.selection = g_p.lines.empty() ? -1 : std::min(at, static_cast<int>(g_p.lines.size()) - 1);
    st().reply_address.clear();
    st().subject.clear();
    st().view_state = 0;
    buttons_list_mode();
    status(remaining < 1 ? "Mailbox is empty" : std::to_string(remaining) + " messages");
}

void on_reset() {
    set_message_buttons(false);
    toolbar_changed();
    g_p.text.clear();
    st().displayed = 0;
    if (remote()) {
        mail_internal::set_busy(true);
        // The second argument says whether local copies are being retained.
        const int r = pop_reset(st().pop, st().retain_mode > 0);
        mail_internal::set_busy(false);
        if (r != POP_OK) {
            show_error(g_window, false, 316, st().pop.reply_line);
            return;
        }
        g_p.selection = 0;
        fill_list();
        status(mail_count_status(static_cast<long>(g_p.lines.size()), -1, false));
    } else {
        // Deletion marks live in the table until the clean-up, so loading the folder again drops
        // them.
        const long n = local_mailbox_load(st().location, st().pop.table);
        g_p.selection = -1;
        fill_list();
        status(n < 1 ? "Mailbox is empty" : std::to_string(n) + " message(s)");
    }
    st().view_state = 0;
    buttons_list_mode();
}

// The store's clean-up and QUIT; false when the window must not go on (a download hand-over).
bool end_remote_session() {
    mail_internal::set_busy(true);
    const MailEndResult r = mail_end_remote(st().pop, st().user_folder, st().retain_mode, st().bulk);
    mail_internal::set_busy(false);
    if (!r.status.empty()) g_p.status = r.status;
    return true;
}

void on_end() {
    // session_ended sets this value, so a second end message finds nothing left to clean up.
    if (st().view_state == -1) return;
    if (remote()) {
        end_remote_session();
    } else {
        CleanupPlan plan;
        plan.local_folder = st().location;
        // There is no server behind a local folder, so the callback for deleting there answers
        // false.
        const CleanupResult r = mailbox_cleanup(st().pop.table, plan, [](MailEntry&) { return false; });
        for (const std::string& line : r.errors) console_log(line);
        // session_ended will schedule the background check, which logs in with the account in the
        // session; the saved one is put back for it.
        if (st().keep_checking) {
            st().mailbox = st().saved.mailbox;
            st().pop.account.host = st().saved.host;
            st().pop.account.user = st().saved.user;
            st().pop.account.password = st().saved.password;
        }
    }
    mail_internal::session_ended();
}

void on_move() {
    const int at = g_p.selection;
    // An answer other than 1 leaves the list, the selection and the shown text as they were.
    if (!g_hooks.store_message || g_hooks.store_message(g_window) != 1) return;
    g_p.text.clear();
    st().displayed = 0;
    fill_list();
    g_p.selection = g_p.lines.empty() ? -1 : std::min(at, static_cast<int>(g_p.lines.size()) - 1);
    st().reply_address.clear();
    st().subject.clear();
    st().view_state = 0;
    buttons_list_mode();
    panes_changed();
}

// Chooses among several ways to print. With Ctrl held the lpr hook gets a local message's own
// file, or a temporary file of a remote one. Without Ctrl the text on display is printed if it is
// complete, and otherwise the message is retrieved again into a temporary file.
void on_print() {
    status("Sending print job...");
    if (g_hooks.ctrl_held && g_hooks.ctrl_held()) {
        if (!g_hooks.lpr_ready || !g_hooks.lpr_ready(g_window) || !g_hooks.lpr_print) {
            status("");
            return;
        }
        MailEntry* e = mail_selected_entry();
        if (!remote() && e) {
            // The stored message itself: the job must not delete it.
            g_hooks.lpr_print(e->file, false);
            status("Done");
            return;
        }
        st().print_mode = 2;
        retrieve(true);
        return;
    }
    // Text that was cut for display would print incomplete, so it takes the way through a file
    // below.
    if (!st().truncated && !g_p.text.empty()) {
        const bool ok = g_hooks.print_text && g_hooks.print_text(g_p.text);
        status(ok ? "Done" : "");
        return;
    }
    st().print_mode = 1;
    retrieve(true);
}

void on_open_command() {
    // Mode 2 is the one-shot download. It is lowered before the dialog, so finding 2 afterwards
    // means that the dialog asked for it.
    if (st().retain_mode == 2) st().retain_mode = 1;
    // Asked before the open session is ended, so cancelling the dialog leaves that session alone.
    if (!g_hooks.login || g_hooks.login(g_window) != 1) return;
    if (st().view_state >= 0) {
        // Keeps session_ended from scheduling a check between the old session and the one chosen
        // now.
        st().keep_checking = false;
        on_end();
    }
    // retain_mode is still 2 when this command arrives, which is why mail_download_new does not
    // show the login a second time.
    if (st().retain_mode == 2) post_message(g_window, WM_COMMAND, MAIL_DOWNLOAD, 0);
    else if (!st().background_login) mail_internal::post_self(WM_MAIL_OPEN);
    else post_message(g_window, WM_COMMAND, MAIL_START_CHECK, 0);
}

void on_compose(WParam step) {
    if (step != 0) return;  // the compose window closed or sent: nothing kept here
    if (st().compose_mode == COMPOSE_REPLY) {
        st().resume_check = false;
    } else if (st().compose_mode == COMPOSE_NEW) {
        // Noted before mail_stop_check clears scheduled; afterwards it could no longer be told
        // that a check was active.
        st().resume_check = st().scheduled;
        if (st().scheduled && !st().checking && !st().pop.connected) mail_stop_check();
    }
    if (g_hooks.compose) g_hooks.compose(g_window, st().compose_mode);
}

void on_command(int id, unsigned code) {
    // Dropping commands here keeps a second step from entering the session while a call is still
    // using it.
    if (st().busy) return;
    switch (id) {
    case MAIL_OPEN: on_open_command(); break;
    // The two closing items differ just in keep_checking, which session_ended reads to schedule
    // the check or leave the window without a session.
    case MAIL_CLOSE_CHECK:
        st().keep_checking = true;
        mail_internal::post_self(WM_MAIL_END);
        break;
    case MAIL_CLOSE_NO_CHECK:
        st().keep_checking = false;
        mail_internal::post_self(WM_MAIL_END);
        break;
    case MAIL_RESET: mail_internal::post_self(WM_MAIL_RESET); break;
    case MAIL_START_CHECK: mail_start_check(); break;
    case MAIL_STOP_CHECK: mail_stop_check(); break;
    case MAIL_DOWNLOAD: mail_download_new(); break;
    case MAIL_ADD_ALIAS:
        if (g_hooks.add_alias) g_hooks.add_alias(g_window);
        break;
    case MAIL_SEARCH:
        if (g_hooks.search) g_hooks.search(g_window);
        break;
    case MAIL_EXIT: post_message(g_window, WM_CLOSE, 0, 0); break;
    case MAIL_COPY:
        if (g_hooks.copy_text) g_hooks.copy_text(g_p.text);
        break;
    case MAIL_WRITE:
        if (!mail_write_available()) break;
        st().compose_mode = COMPOSE_NEW;
        mail_internal::post_self(WM_MAIL_COMPOSE);
        break;
    case MAIL_LIST:
        if (code == LBN_DBLCLK) post_message(g_window, WM_COMMAND, MAIL_READ_MSG, 0);
        else if (code == LBN_SELCHANGE) {
            MailEntry* e = mail_selected_entry();
            // Coming back to the line of the message on display restores its buttons. On another
            // line the list buttons apply, although the old text is still shown.
            if (st().view_state == 1 && e && e->number == st().displayed) buttons_after_show();
            else buttons_list_mode();
        }
        break;
    case MAIL_READ_MSG:
        status("");
        st().bulk = false;
        mail_internal::post_self(WM_MAIL_RETRIEVE, 0);
        break;
    case MAIL_NEXT:
        status("");
        // On the last line the selection stays, and the same message is retrieved again.
        if (g_p.selection + 1 < static_cast<int>(g_p.lines.size())) ++g_p.selection;
        panes_changed();
        mail_internal::post_self(WM_MAIL_RETRIEVE, 0);
        break;
    case MAIL_SAVE:
        status("");
        st().print_mode = 0;
        mail_internal::post_self(WM_MAIL_RETRIEVE, 1);
        break;
    case MAIL_REPLY:
        status("");
        st().compose_mode = COMPOSE_REPLY;
        mail_internal::post_self(WM_MAIL_COMPOSE);
        break;
    case MAIL_DELETE:
        status("");
        mail_internal::post_self(WM_MAIL_DELETE);
        break;
    case MAIL_PRINT: on_print(); break;
    case MAIL_MOVE:
        status("");
        on_move();
        break;
    case MAIL_FORWARD:
        status("");
        st().compose_mode = COMPOSE_FORWARD;
        mail_internal::post_self(WM_MAIL_COMPOSE);
        break;
    default:
        if (g_hooks.menu_command) g_hooks.menu_command(g_window, id);
        break;
    }
}

void on_init_menu() {
    using mail_internal::enable;
    // A check cannot be started beside an open local mailbox, a live connection or another
    // schedule. The value 2 of login_mode is set when the check announces new mail.
    enable(MAIL_START_CHECK, !(st().kind == MAILBOX_LOCAL && st().view_state >= 0) && !st().scheduled &&
                                 !st().pop.connected && st().login_mode != 2);
    enable(MAIL_STOP_CHECK, st().scheduled && !st().checking);
    enable(MAIL_COPY, st().view_state == 1);
}

void on_key(unsigned vk) {
    if (st().busy) {
        message_beep();
        return;
    }
    if (st().view_state != 1) return;
    struct Key {
        unsigned vk;
        int command, button;
    };
    static const Key keys[] = {{'D', MAIL_DELETE, 3}, {'F', MAIL_FORWARD, 6}, {'M', MAIL_MOVE, 5},
                               {'N', MAIL_NEXT, 0},   {'P', MAIL_PRINT, 4},   {'R', MAIL_READ_MSG, 0},
                               {'S', MAIL_SAVE, 1},   {'Y', MAIL_REPLY, 2}};
    // A key works just when its toolbar button is on. N and R share button 0, so the next flag
    // decides which of them is live.
    for (const Key& k : keys) {
        if (k.vk != vk) continue;
        if (!g_tb.enabled[static_cast<std::size_t>(k.button)]) return;
        if (k.command == MAIL_NEXT && !g_tb.next) return;
        if (k.command == MAIL_READ_MSG && g_tb.next) return;
        post_message(g_window, WM_COMMAND, static_cast<WParam>(k.command), 0);
        return;
    }
}

void save_geometry() {
    int x = 0, y = 0, w = 0, h = 0;
    if (!g_hooks.geometry || !g_hooks.geometry(x, y, w, h)) return;
    write_setting("pop", "winpos", std::to_string(x) + "," + std::to_string(y));
    write_setting("pop", "winsize", std::to_string(w) + "," + std::to_string(h));
    // The loaded settings are updated along with the stored ones, so both agree for the rest of
    // the run.
    settings().mail.winpos = {x, y};
    settings().mail.winsize = {w, h};
}

void on_close() {
    // While a call or check is running, closing takes two rounds. This one asks the user and sets
    // the flags; the interrupted step posts WM_CLOSE when it ends, and that round tears the window
    // down.
    if (st().busy || st().checking) {
        if (st().close_requested) return;
        if (!show_message(g_window, MESSAGE_QUESTION, 207)) return;
        st().close_requested = true;
        st().pop.close_requested = true;
        st().close_deadline = get_tick_count() + 2000;
        return;
    }
    if (st().scheduled) kill_timer(g_window, kMailCheckTimer);
    // After a close requested during a running step, the clean-up and QUIT are left out, so
    // deletions merely marked in the table are not carried out.
    if (!st().close_requested && st().view_state >= 0) {
        if (remote()) end_remote_session();
        else {
            CleanupPlan plan;
            plan.local_folder = st().location;
            mailbox_cleanup(st().pop.table, plan, [](MailEntry&) { return false; });
        }
    }
    // Comes after the clean-up, which still needs the connection for its DELE commands and QUIT.
    pop_close(st().pop);
    smtp_close_kept();
    if (g_hooks.close_compose) g_hooks.close_compose();
    save_geometry();
    // A copy, because WM_DESTROY sets g_window to zero.
    const Hwnd w = g_window;
    destroy_window(w);
}

}  // namespace

// ---- shared with the check ----

namespace mail_internal {

void enable(int item, bool on) {
    if (g_hooks.enable_item) g_hooks.enable_item(item, on);
}

void set_caption(const std::string& text) {
    g_p.caption = text;
    if (g_window) set_window_text(g_window, text);
    if (g_hooks.caption_changed) g_hooks.caption_changed();
}

void set_icon(bool new_mail) {
    g_p.new_mail_icon = new_mail;
    if (g_hooks.caption_changed) g_hooks.caption_changed();
}

void set_write_available() {
    const bool on = mail_write_available();
    enable(MAIL_WRITE, on);
    g_tb.enabled[7] = on;
    // Reply needs the same way of sending as Write, but is touched just while a message is shown;
    // in list mode it stays off.
    if (st().view_state == 1) g_tb.enabled[2] = on;
    toolbar_changed();
}

void post_self(unsigned message, WParam wparam) {
    // Without a window the step is dropped and not queued.
    if (g_window) post_message(g_window, message, wparam, 0);
}

void set_busy(bool busy) {
    // The window and the engine each have a busy flag; setting them together keeps them alike.
    st().busy = busy;
    st().pop.busy = busy;
    toolbar_changed();
}

// Puts the window back to its state without a session, then stops or schedules the background
// check as keep_checking says. The callers finish the clean-up first, because the table is emptied
// here.
void session_ended() {
    mail_internal::set_caption("Tarnvik Mail");
    menus_session_closed();
    // Without SMTP, mail leaves over the POP3 connection. That has ended with the session, so an
    // open compose window could no longer send.
    if (!settings().mail.send_by_smtp && g_hooks.close_compose) g_hooks.close_compose();
    g_p.lines.clear();
    g_p.selection = -1;
    set_message_buttons(false);
    g_p.text.clear();
    // Becomes the value the next check compares with. A negative count is unknown and leaves the
    // older one in place.
    if (st().pop.message_count >= 0) st().previous_count = st().pop.message_count;
    st().pop.table.clear();
    st().view_state = -1;
    st().displayed = 0;
    smtp_close_kept();
    // Reads view_state, so it must follow the change to -1.
    set_write_available();
    if (!st().keep_checking) {
        status("No Session");
        return;
    }
    if (!set_timer(g_window, kMailCheckTimer, mail_check_tick_ms())) {
        show_error(g_window, false, 317);
        status("No Session");
        return;
    }
    st().scheduled = true;
    // The first check after a session is due after one tick, normally 60 seconds, and not after
    // the whole check interval.
    st().next_check = get_tick_count() + mail_check_tick_ms();
    // No server count belongs to a local session. With -1, a check that compares counts takes what
    // it finds as the starting point and announces nothing.
    if (st().kind == MAILBOX_LOCAL) st().previous_count = -1;
    st().kind = MAILBOX_REMOTE;
    status("Background mail check active");
}

}  // namespace mail_internal

// ---- the window ----

int MailToolbar::command(int button) const {
    static const int commands[8] = {MAIL_READ_MSG, MAIL_SAVE, MAIL_REPLY, MAIL_DELETE,
                                    MAIL_PRINT, MAIL_MOVE, MAIL_FORWARD, MAIL_WRITE};
    // Button 0 carries two commands and gives Next while the flag is set, Read otherwise.
    if (button == 0 && next) return MAIL_NEXT;
    return button >= 0 && button < 8 ? commands[button] : 0;
}

MailViewHooks& mail_view_hooks() { return g_hooks; }
Hwnd mail_window() { return g_window; }
bool mail_window_exists() { return g_window != 0; }
bool mail_is_connected() { return g_window && st().pop.connected; }
bool mail_is_checking() { return g_window && st().checking; }
MailState& mail_state() { return st(); }
const MailPanes& mail_panes() { return g_p; }
const MailToolbar& mail_toolbar() { return g_tb; }
void mail_select_line(int index) { g_p.selection = index; }
void mail_set_status(const std::string& text) { status(text); }
void mail_clear_view() {
    g_p.text.clear();
    panes_changed();
}
void mail_refill_list() {
    fill_list();
    panes_changed();
}

// Goes by the number in the line and not by its index: with message 2 of 3 deleted, index 1 holds
// "  3  ..." and leads to message 3. The pointer refers into the table and must not be kept across
// a reload.
MailEntry* mail_selected_entry() {
    if (g_p.selection < 0 || g_p.selection >= static_cast<int>(g_p.lines.size())) return nullptr;
    const long n = mail_number_of_line(g_p.lines[static_cast<std::size_t>(g_p.selection)]);
    return n > 0 ? mail_find_message(st().pop.table, n) : nullptr;
}

bool mail_write_available() {
    if (st().smtp_sending) return false;
    // With SMTP no session is needed, and just a running check blocks writing.
    if (settings().mail.send_by_smtp) return !st().checking;
    // A connection the server dropped is still the session's: the next command restores it.
    return remote() && st().view_state >= 0 && mail_connection_wanted();
}

// Also true after the server dropped the connection, when no slot is held and no QUIT is under
// way.
bool mail_connection_wanted() { return st().pop.connected || (st().pop.slot < 0 && !st().pop.quitting); }

void mail_set_sending(bool sending) {
    st().smtp_sending = sending;
    mail_internal::set_write_available();
}

LResult mail_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    (void)lparam;
    switch (message) {
    case WM_COMMAND: on_command(command_id(wparam), command_code(wparam)); return 0;
    case WM_MAIL_INITMENU: on_init_menu(); return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (message == WM_SYSKEYDOWN && st().busy) message_beep();
        else if (message == WM_KEYDOWN) on_key(static_cast<unsigned>(wparam));
        return 0;
    case WM_ACTIVATE: st().active = wparam != 0; return 0;
    case WM_MAIL_OPEN: on_open(); return 0;
    case WM_MAIL_RETRIEVE: retrieve(wparam == 1); return 0;
    case WM_MAIL_DELETE: on_delete(); return 0;
    case WM_MAIL_RESET: on_reset(); return 0;
    case WM_MAIL_END: on_end(); return 0;
    case WM_MAIL_ENDED: mail_internal::session_ended(); return 0;
    case WM_MAIL_COMPOSE: on_compose(wparam); return 0;
    case WM_MAIL_CHECK: mail_check_step(static_cast<int>(wparam)); return 0;
    case WM_TIMER:
        if (wparam == kMailCheckTimer) mail_check_timer();
        return 0;
    // Ends the sending state, which had blocked writing, and brings the Write button up to date.
    case WM_SMTP_DONE: mail_set_sending(false); return 0;
    case WM_CLOSE:
        if (st().close_requested && !tick_reached(st().close_deadline) && (st().busy || st().checking)) return 0;
        on_close();
        return 0;
    case WM_DESTROY:
        if (hwnd == g_window) {
            g_window = 0;
            st().pop.table.clear();
        }
        return 0;
    default: return 0;
    }
}

Hwnd mail_window_open(bool background) {
    // There is at most one mail window, and a second request gets the existing one without
    // touching its session.
    if (g_window) return g_window;
    // One copy of the program per data directory may work on the mail store.
    std::string lock_error;
    // Taken before the state is reset or a window made, so a refusal leaves nothing to undo.
    if (!hold_data_directory(app().data_dir, lock_error)) {
        console_log("Mail: " + lock_error);
        show_message(0, 0, 0, lock_error);
        return 0;
    }
    st().pop.table.clear();
    pop_close(st().pop);
    MailState& s = st();
    s.kind = 0;
    s.view_state = -1;
    s.displayed = 0;
    s.login_mode = 0;
    s.retain_mode = settings().mail.retain_local ? 1 : 0;
    s.keep_checking = true;
    s.scheduled = s.checking = s.bulk = s.busy = s.close_requested = false;
    s.smtp_sending = false;
    // Both counts start as unknown, so a leftover from an earlier window is not taken for this
    // mailbox's count.
    s.previous_count = -1;
    s.pop.message_count = -1;
    s.pop.close_requested = false;
    s.new_only = false;
    s.mailbox = settings().mail.mailbox;
    s.pop.account = Pop3Account{};
    s.pop.account.port = settings().mail.port;
    s.pop.account.security = settings().mail.security;
    s.pop.on_notice = on_connection_notice;
    g_p = MailPanes{};
    g_tb = MailToolbar{};
    g_window = create_window("InetMailWndClass", "Tarnvik Mail", 0, 0, mail_window_proc);
    if (!g_window) {
        show_error(0, false, 303);
        return 0;
    }
    // The child's procedure answers 0 to everything; the list contents are kept in g_p.
    create_window("InetMailList", "", g_window, MAIL_LIST, [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
    if (g_hooks.create_view) g_hooks.create_view(g_window, background);
    for (int id : {MAIL_CLOSE_CHECK, MAIL_CLOSE_NO_CHECK, MAIL_RESET, MAIL_START_CHECK, MAIL_STOP_CHECK, MAIL_DOWNLOAD,
                   MAIL_SEARCH, MAIL_COPY, MAIL_WRITE})
        mail_internal::enable(id, false);
    // Must follow the loop above, which switches Write off; with SMTP it is available even without
    // a session.
    mail_internal::set_write_available();
    status("No Session");
    if (s.retain_mode == 1) mail_internal::enable(MAIL_DOWNLOAD, true);
    if (background) {
        s.login_mode = 1;
        mail_background_start();
    } else if (settings().mail.autologin) {
        // Posted, so this function returns the window before the login dialog opens.
        post_message(g_window, WM_COMMAND, MAIL_OPEN, 0);
    }
    return g_window;
}
