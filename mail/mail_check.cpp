// The background mail check: timer 1 polls, and once the next check time has come the
// check connects, logs in, counts the messages (by unique id when the server has UIDL)
// and announces new mail or downloads it once into newmail.
#include "mail/mail_session.h"
#include "mail/mail_window.h"
#include "mail/mailbox_store.h"

#include "log/console_log.h"
#include "mail/seen_ids.h"
#include "platform/msgbox.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/message_loop.h"

namespace {

std::uint32_t g_interval_ms = 0;
std::uint32_t g_first_ms = 0;
std::uint32_t g_tick_ms = 0;

void debug_log(const std::string& text) {
    if (settings().console.debug) console_log(text);
}

MailState& s() { return mail_state(); }
Pop3Account& account() { return s().pop.account; }
bool credentials_set() { return !account().host.empty() && !account().user.empty() && !account().password.empty(); }

void write_mail_back() { mail_internal::set_write_available(); }

// Ends the check in hand; true when the window asked to close meanwhile (the close is posted).
bool end_check() {
    s().checking = false;
    mail_internal::set_busy(false);
    if (!s().close_requested) return false;
    s().scheduled = false;
    mail_internal::post_self(WM_CLOSE);
    return true;
}

void give_up() {
    if (s().retain_mode == 2) s().retain_mode = 1;
    if (end_check()) return;
    s().keep_checking = false;
    s().scheduled = false;
    write_mail_back();
}

// Step 7: the server refused the login or the connection died; no further checks.
void fatal() {
    debug_log("Mail: background check state 7, fatal error");
    pop_close(s().pop);
    account().host.clear();
    account().user.clear();
    account().password.clear();
    s().scheduled = s().keep_checking = false;
    if (s().retain_mode == 2) s().retain_mode = 1;
    if (end_check()) return;
    show_error(mail_window(), false, 320);
    mail_clear_view();
    mail_set_status("Background mail check deactivated");
    write_mail_back();
}

// The end of every check that reached the server: remember the count, reschedule.
void finish(long count) {
    ++s().checks_done;
    s().previous_count = count;
    if (!s().mailbox.empty()) mail_remember_count(s().mailbox, count);
    if (s().pop.connected) pop_quit(s().pop);
    debug_log("Mail: QUIT command OK");
    pop_close(s().pop);
    if (end_check()) return;
    write_mail_back();
    if (!s().keep_checking) {
        s().scheduled = false;
        debug_log("Mail: background mail check deactivated");
        return;
    }
    if (!set_timer(mail_window(), kMailCheckTimer, mail_check_tick_ms())) {
        mail_set_status("Background mail check terminated");
        debug_log("Mail: unable to set timer for background mail check");
        s().keep_checking = s().scheduled = false;
        return;
    }
    s().next_check = get_tick_count() + mail_check_interval_ms();
    mail_set_status("Background mail check active");
    debug_log("Mail: timer set for next mailcheck");
}

// The unique ids on the server (UIDL); false when the answer failed.
bool list_ids(std::vector<std::string>& ids) {
    if (pop_command(s().pop, "UIDL") != POP_OK) return false;
    return pop_receive(s().pop, [&](std::string_view line) {
               long n = 0;
               std::string uid;
               if (pop3_uidl_line(line, n, uid)) ids.push_back(uid);
           }) == 1;
}

// The window caption and icon, and the console, tell that new mail is there.
void show_new_mail() {
    mail_internal::set_caption("[New] Mail");
    mail_internal::set_icon(true);
    if (app().console) post_message(app().console, WM_CONSOLE_NEW_MAIL, 1, 0);
}

void announce() {
    message_beep();
    s().login_mode = 2;
    if (auto& flash = mail_view_hooks().flash) flash();
    wait_quarter_seconds(1);
    if (auto& flash = mail_view_hooks().flash) flash();
    show_new_mail();
}

// The one-shot download: every new message into newmail, deleted on the server once it
// is stored whole. A failure ends the check here with the credentials kept: messages
// stored completely are still deleted, the rest stay on the server.
void download(long count, const std::vector<std::string>& ids) {
    s().retain_mode = 1;
    mail_set_status("Downloading new mail...");
    const std::string user_folder = make_mail_user_folders(settings().mail.savedir, account().user);
    if (user_folder.empty()) {
        console_log("Mail: background download failed (no folder for the user)");
        finish(count);
        return;
    }
    SeenIds seen = seen_ids_load(seen_ids_path(user_folder, account().host));
    Pop3ListOptions o;
    o.summaries = false;
    o.new_only = true;
    o.previous_count = s().previous_count;
    // Ids tell new mail once some were recorded; before that, numbers above the last count.
    o.seen = s().pop.caps.uidl && !seen.order.empty() ? &seen : nullptr;
    const bool listed = pop_list(s().pop, o) == POP_OK;
    bool ok = listed;
    long stored = 0;
    if (ok) {
        const long wanted = static_cast<long>(s().pop.table.size());
        stored = pop_download(s().pop, user_folder + "/newmail", s().pop.caps.uidl ? &seen : nullptr);
        ok = stored == wanted;
    }
    // Once listed, every message on the server is known except the new ones that did not
    // arrive whole: those are fetched by the next download. Without the list nothing tells
    // which are new, so nothing more is marked seen.
    if (listed) {
        std::unordered_set<std::string> missing;
        for (const MailEntry& e : s().pop.table)
            if (e.state != MAIL_READ && !e.uid.empty()) missing.insert(e.uid);
        for (const std::string& id : ids)
            if (!missing.count(id) && !seen.contains(id)) seen.add(id);
    }
    std::string error;
    if (s().pop.caps.uidl && !seen_ids_save(seen, error)) console_log("Mail: " + error);
    if (!ok) console_log("Mail: background download failed, " + std::to_string(stored) + " message(s) stored");
    if (s().pop.connected) mail_end_remote(s().pop, user_folder, 1, true);
    s().pop.table.clear();
    if (stored > 0) show_new_mail();
    // A failed download keeps the last count, so the next check still finds the rest new.
    if (!ok && s().previous_count >= 0) {
        finish(s().previous_count);
        return;
    }
    finish(s().pop.message_count >= 0 ? s().pop.message_count : count);
}

void dialogue() {
    debug_log("Mail: connected OK");
    if (pop_command(s().pop, "STAT") != POP_OK) {
        console_log("Mail: background mail check failed (STAT)");
        if (s().pop.connected) pop_quit(s().pop);
        fatal();
        return;
    }
    const long count = pop3_stat_count(s().pop.reply_line).value_or(0);
    s().pop.message_count = count;
    debug_log("Mail: STAT command OK, msgs=" + std::to_string(count));
    const long previous = s().previous_count;
    bool fresh = false;
    std::vector<std::string> ids;
    if (s().pop.caps.uidl && count > 0) {
        if (!list_ids(ids)) {
            console_log("Mail: background mail check failed (UIDL)");
            fatal();
            return;
        }
        if (s().announced_known) {
            for (const std::string& id : ids) fresh = fresh || !s().announced.count(id);
        } else {
            fresh = previous >= 0 && count > previous;
        }
        if (s().retain_mode != 2 || !fresh) {
            s().announced.clear();
            s().announced.insert(ids.begin(), ids.end());
            s().announced_known = true;
        }
    } else {
        fresh = previous >= 0 && count > previous;
    }
    if (s().close_requested) {
        finish(count);
        return;
    }
    if (fresh) {
        mail_clear_view();
        if (s().retain_mode == 2) {
            download(count, ids);
            return;
        }
        announce();
    } else if (previous >= 0 && count < previous) {
        mail_clear_view();
        s().login_mode = 0;
        if (auto& flash = mail_view_hooks().flash) flash();
        mail_internal::set_caption("Tarnvik Mail");
        mail_internal::set_icon(false);
    }
    finish(count);
}

}  // namespace

void mail_check_set_intervals_for_tests(std::uint32_t interval_ms, std::uint32_t first_ms, std::uint32_t tick_ms) {
    g_interval_ms = interval_ms;
    g_first_ms = first_ms;
    g_tick_ms = tick_ms;
}
std::uint32_t mail_check_interval_ms() {
    if (g_interval_ms) return g_interval_ms;
    return static_cast<std::uint32_t>(std::max(1, settings().mail.mailcheck_interval)) * 60000u;
}
std::uint32_t mail_check_first_ms() { return g_first_ms ? g_first_ms : 120000u; }
std::uint32_t mail_check_tick_ms() { return g_tick_ms ? g_tick_ms : kMailCheckTickMs; }

void mail_check_timer() {
    if (!s().scheduled || s().pop.connected || s().checking || !credentials_set()) return;
    if (!tick_reached(s().next_check)) return;
    kill_timer(mail_window(), kMailCheckTimer);
    s().keep_checking = true;
    s().step = 0;
    mail_internal::post_self(WM_MAIL_CHECK, 0);
}

void mail_check_step(int step) {
    if (step == 5) {
        finish(s().pop.message_count);
        return;
    }
    if (step == 7) {
        fatal();
        return;
    }
    debug_log("Mail: beginning background mail check");
    s().checking = true;
    s().close_requested = false;
    s().pop.close_requested = false;
    write_mail_back();
    mail_internal::set_busy(true);
    const int r = pop_connect(s().pop);
    s().pop.busy = false;
    s().busy = false;
    if (r != POP_OK) {
        if (s().pop.error_id == 308) {
            console_log("Mail: background mail check failed (PASS)");
            fatal();
        } else {
            if (!s().close_requested) console_log("Mail: background mail check timed out on connect");
            pop_close(s().pop);
            give_up();
        }
        return;
    }
    mail_internal::set_busy(true);
    dialogue();
    mail_internal::set_busy(false);
}

namespace {
// A new schedule compares with what its own first check finds.
void forget_announced() {
    s().announced.clear();
    s().announced_known = false;
}
}  // namespace

void mail_start_check() {
    if (!credentials_set()) {
        s().login_mode = 1;
        if (!mail_view_hooks().login || mail_view_hooks().login(mail_window()) != 1) return;
    }
    mail_clear_view();
    forget_announced();
    s().previous_count = mail_previous_count(s().mailbox);
    if (!set_timer(mail_window(), kMailCheckTimer, mail_check_tick_ms())) {
        show_error(mail_window(), false, 317);
        return;
    }
    s().scheduled = true;
    s().next_check = get_tick_count() + mail_check_first_ms();
    s().keep_checking = true;
    mail_set_status("Background mail check active");
    if (mail_view_hooks().minimize) mail_view_hooks().minimize();
}

void mail_stop_check() {
    if (s().pop.connected || s().checking || !s().scheduled) return;
    kill_timer(mail_window(), kMailCheckTimer);
    s().scheduled = false;
    s().keep_checking = false;
    mail_clear_view();
    mail_set_status("Background mail check deactivated");
}

void mail_download_new() {
    if (s().pop.connected || s().checking) return;
    if (s().retain_mode != 2) {
        s().retain_mode = 2;
        s().login_mode = 1;
        if (!mail_view_hooks().login || mail_view_hooks().login(mail_window()) != 1) {
            s().retain_mode = 1;
            return;
        }
    }
    mail_clear_view();
    forget_announced();
    s().previous_count = mail_previous_count(s().mailbox);
    s().scheduled = true;
    s().keep_checking = false;
    s().step = 0;
    mail_internal::post_self(WM_MAIL_CHECK, 0);
}

// The window opened minimized at program start: ask for the mailbox (a display-less start
// asks nothing and checks the default mailbox when its password is in the keyring).
void mail_background_start() {
    s().login_mode = 1;
    if (!mail_view_hooks().login || mail_view_hooks().login(mail_window()) != 1) return;
    forget_announced();
    if (!set_timer(mail_window(), kMailCheckTimer, std::min<std::uint32_t>(5000, mail_check_tick_ms()))) {
        show_error(mail_window(), false, 304);
        return;
    }
    s().scheduled = true;
    s().next_check = get_tick_count();
    mail_set_status("Background mail check active");
}
