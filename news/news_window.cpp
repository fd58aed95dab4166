// The news window: session record, connection life cycle, session start and end, the
// window procedure and its dispatch. The list commands and reading are in their own files.
#include "news/news_window.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "news/group_store.h"
#include "news/kill_file.h"
#include "news/news_batch_window.h"
#include "news/news_store_paths.h"
#include "news/news_tools.h"
#include "news/news_window_internal.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <strings.h>

#include <unistd.h>

#include <ctime>

namespace news_internal {

// Drives a news session from window messages. g_s (session), g_p (pane contents), g_tb and g_items
// (what is enabled) are shared by the functions here, and the setters also tell the view hooks
// about a change. Opening a session goes straight to load_groups when off-line; otherwise
// connect_to_server only starts the attempt, and on_connected later reads the greeting, after
// which greeting_accepted loads the groups or starts the batch. The busy flag marks work under
// way, and on_command drops all but three command ids while it is set. end_session returns the
// window to its idle state, while close_window also destroys it.
NewsSession g_s;
NewsPanes g_p;
NewsToolbar g_tb;
// Holds only the items enable() has touched. news_item_enabled reports an item without an entry as
// enabled, so one that must start disabled needs an explicit enable(item, false).
std::map<int, bool> g_items;
Hwnd g_window = 0;

namespace {

NewsViewHooks g_hooks;
constexpr unsigned kConnectTimer = 1;
constexpr std::uint32_t kConnectMs = 60000;
std::uint32_t g_close_grace_ms = 5000;
bool g_dialog_wait = false;  // a dialog's download waits for the connection itself
int g_dialog_result = 0;     // 1 connected, -1 failed

// The signed difference keeps the test right when the tick counter wraps: with deadline 0x00000010
// and a count of 0xFFFFFFF0 the difference is -32, so the deadline is still ahead. It holds while
// the two are less than 2^31 ms apart.
bool reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }

}  // namespace

NewsViewHooks& hooks() { return g_hooks; }

void panes_changed() {
    if (g_hooks.panes_changed) g_hooks.panes_changed();
}

void toolbar_changed() {
    if (g_hooks.toolbar_changed) g_hooks.toolbar_changed();
}

// The state is recorded even without a hook, so a view can ask news_item_enabled for it later.
void enable(int item, bool on) {
    g_items[item] = on;
    if (g_hooks.enable_item) g_hooks.enable_item(item, on);
}

// button is the index NewsToolbar::command takes, so enabled[6] belongs to NEWS_SAVE and
// enabled[3] to both Read and Next.
void set_button(int button, bool on) {
    g_tb.enabled[static_cast<std::size_t>(button)] = on;
    toolbar_changed();
}

void set_status(const std::string& text) {
    g_p.status = text;
    panes_changed();
}

void set_caption(const std::string& text) {
    if (g_window) set_window_text(g_window, text);
    if (g_hooks.caption_changed) g_hooks.caption_changed(text);
}

// Going idle also disarms the close grace, so a close request during a later operation starts a
// new grace period instead of finding an old, expired one.
void set_busy(bool busy) {
    g_s.busy = busy;
    if (!busy) g_s.close_grace_armed = false;
    toolbar_changed();
}

bool online() { return g_s.mode == NEWS_ONLINE && g_s.connected; }
// True for a download started from an off-line session: start_choice has changed to START_DOWNLOAD
// but mode is still NEWS_OFFLINE. start_failed then leaves the loaded session in place.
bool keeps_offline_session() { return g_s.start_choice == START_DOWNLOAD && g_s.mode == NEWS_OFFLINE; }

// Out-of-range indexes, including the -1 that stands for no group, give nullptr. The pointer goes
// into the g_s.groups vector, so adding or clearing groups invalidates it.
NewsGroup* group_at(int index) {
    if (index < 0 || index >= static_cast<int>(g_s.groups.size())) return nullptr;
    return &g_s.groups[static_cast<std::size_t>(index)];
}

std::string count_status(const NewsGroup& g) { return g.name + ": " + std::to_string(g.unread) + " article(s)"; }

void fill_group_list() {
    g_p.group_lines.clear();
    for (const NewsGroup& g : g_s.groups) g_p.group_lines.push_back(group_list_line(g));
    panes_changed();
}

std::int64_t article_limit() { return settings().news.article_limit; }
const std::string& savedir() { return settings().news.savedir; }

// ---- connection ----

namespace {

bool unattended_start() { return g_s.start_choice == START_SCHEDULE || g_s.start_choice == START_DOWNLOAD; }

// An attended start shows the error box; an unattended one has nobody to close it and
// leaves a console line instead.
void report_start_failure(bool unattended, int error, const std::string& what) {
    if (unattended) console_log("news: download not started: " + what);
    else show_error(g_window, false, error, settings().news.host);
}

}  // namespace

// True means only that the attempt has started. The window then stays busy until greeting_accepted
// or start_failed releases it.
bool connect_to_server() {
    set_busy(true);
    const std::string& host = settings().news.host;
    const int slot = comm_open(g_window, host, news_server_port(), 0);
    if (slot < 0) {
        set_busy(false);
        report_start_failure(unattended_start(), 351, "cannot connect to " + host);
        return false;
    }
    g_s.slot = slot;
    g_s.own_close = false;
    // SECURITY: a scheduled start or Download... runs with nobody to answer; from the
    // greeting on, a silent server fails the read instead of asking.
    g_s.link.set_unattended(unattended_start());
    set_status("Connecting to server...");
    // Limits the wait for the connection to 60 seconds. on_connected kills the timer before it
    // reads the greeting, so the greeting is not covered by it.
    set_timer(g_window, kConnectTimer, kConnectMs);
    return true;
}

void close_slot_own() {
    if (g_s.slot >= 0) {
        // Must be set before comm_close: on_closed reads it to tell a close made here from a lost
        // connection, which would bring up an error box and close the window. It stays set until
        // the next connection attempt clears it.
        g_s.own_close = true;
        comm_close(g_s.slot);
    }
    g_s.link.detach();
    g_s.link.set_unattended(false);
    g_s.slot = -1;
    g_s.connected = false;
}

// The connection or the greeting failed: the session goes back to where the start left it
// (an off-line session stays, ready for another Download...).
void start_failed(int error, const std::string& what) {
    const bool unattended = unattended_start();
    close_slot_own();
    set_status("");
    set_caption(keeps_offline_session() ? "Tarnvik News - " + savedir() : "Tarnvik News");
    // The kept off-line session gets its Download... item back for another try. Any other start
    // falls back to view_state -1, the value for no session.
    if (keeps_offline_session()) enable(NEWS_DOWNLOAD, true);
    else g_s.view_state = -1;
    set_busy(false);
    report_start_failure(unattended, error, what);
}

void connect_failed() {
    kill_timer(g_window, kConnectTimer);
    start_failed(351, "cannot connect to " + settings().news.host);
}

void menus_after_open() {
    enable(NEWS_OPEN, false);
    enable(NEWS_CLOSE, true);
    enable(NEWS_UNSUBSCRIBE, true);
    enable(NEWS_SUBSCRIBE, g_s.mode == NEWS_ONLINE);
    enable(NEWS_DOWNLOAD, g_s.mode == NEWS_OFFLINE);
    enable(NEWS_SEARCH, g_s.mode == NEWS_OFFLINE);
    // A non-zero result is the number of the message to show; zero means there is nothing to say
    // about the kill file.
    if (const int warning = kill_check_age(kill_file_path(app().data_dir), std::time(nullptr)))
        show_message(g_window, MESSAGE_INFORMATION, warning);
}

void load_groups() {
    set_busy(true);
    g_s.groups.clear();
    for (const std::string& name : group_store_subscribed_names()) {
        NewsGroup g;
        g.name = name;
        g_s.groups.push_back(std::move(g));
    }
    std::vector<std::string> failed;
    if (g_s.mode == NEWS_ONLINE) {
        // One write asks every group; the replies come back in order.
        failed = init_newsgroups_pipelined(g_s.link, g_s.groups, article_limit());
    } else {
        for (NewsGroup& g : g_s.groups) {
            // Lets the window handle messages between groups, as reading many stored groups can
            // take a while. Busy is already set, so on_command drops most of the commands that
            // arrive here.
            pump_messages();
            if (!init_newsgroup_offline(savedir(), g)) failed.push_back(g.name);
        }
    }
    // A group that failed is reported but stays in g_s.groups, so it still gets a line in the
    // list.
    for (const std::string& name : failed) show_error(g_window, false, 361, name);
    fill_group_list();
    set_status("No newsgroup selected");
    g_s.view_state = 0;
    g_s.current_group = g_s.selected_group = -1;
    set_busy(false);
}

// Runs once the greeting has a 2xx code and both security steps have succeeded. It asks for the
// server's features before logging in, because the login depends on what they say.
void greeting_accepted() {
    g_s.connected = true;
    set_busy(false);
    if (comm_async_mode()) comm_async_select(g_s.slot, g_window, FD_CLOSE);
    read_server_features(g_s.link, g_s.features);
    // Logs in only when the server offers the user/password method and a user name is configured;
    // otherwise the session goes on without a login.
    if (g_s.features.authinfo_user && !read_setting("nntp", "user", "").empty()) news_authenticate(g_s.link);
    if (g_s.start_choice == START_ONLINE) {
        g_s.display_allocated = true;
        set_caption("Tarnvik News - " + settings().news.host);
        set_status("Initializing newsgroups...");
        load_groups();
        set_status("No newsgroup selected");
        menus_after_open();
        g_s.ever_opened = true;
    } else if (g_s.start_choice == START_SCHEDULE || g_s.start_choice == START_DOWNLOAD) {
        news_batch_start();
    }
}

void on_connected(int slot) {
    // Messages can still be queued for a slot that has since been given up; they must not touch
    // the current connection.
    if (slot != g_s.slot) return;
    kill_timer(g_window, kConnectTimer);
    g_s.link.attach(slot, g_window);
    if (!news_secure_before_greeting(slot)) {
        // While news_connect_and_wait runs its modal loop, the outcome is only recorded in
        // g_dialog_result. That function does its own clean-up and error box, so connect_failed
        // must not run as well.
        if (g_dialog_wait) g_dialog_result = -1;
        else connect_failed();
        return;
    }
    int code = g_s.link.read_reply();
    // A failed security step after a good greeting is turned into -1, which the range tests below
    // treat like a refusal: a greeting of 200 followed by a failure ends in error 352.
    if (code >= 200 && code <= 299 && !news_secure_after_greeting(g_s.link, slot)) code = -1;
    if (g_dialog_wait) {
        // The value -2 means the server was reached but the session was not accepted, where -1
        // means there was no connection. news_connect_and_wait shows box 352 for the first and 351
        // for the second.
        g_dialog_result = code >= 200 && code <= 299 ? 1 : -2;
        if (g_dialog_result == 1) g_s.connected = true;
        return;
    }
    if (code < 200 || code > 299) {
        // read_reply's -3 is worded as a missing greeting; any other code outside 200 to 299
        // counts as a refusal.
        start_failed(352, settings().news.host + (code == -3 ? " sent no greeting" : " refused the session"));
        return;
    }
    greeting_accepted();
}

void on_failed(int slot) {
    if (slot != g_s.slot) return;
    if (g_dialog_wait) {
        g_dialog_result = -1;
        return;
    }
    connect_failed();
}

void on_closed(int slot) {
    // A negative slot passes this test and is taken as the current connection; a non-negative one
    // must match it.
    if (slot != g_s.slot && slot >= 0) return;
    if (g_s.connected) {
        // Cleared before anything else, so that code reached from here, such as close_window after
        // the posted WM_CLOSE, does not send QUIT over the lost connection.
        g_s.connected = false;
        // A running download logs the loss itself; nobody may be there to answer a box.
        if (!g_s.own_close && news_batch_running()) {
            comm_close(g_s.slot);
            g_s.slot = -1;
            g_s.link.detach();
        } else if (!g_s.own_close) {
            comm_close(g_s.slot);
            g_s.slot = -1;
            g_s.link.detach();
            show_error(g_window, false, 355);
            // Posted rather than called, so the window is destroyed from a later message and not
            // from inside this handler.
            post_message(g_window, WM_CLOSE, 0, 0);
        }
    } else if (!g_s.own_close && g_s.slot >= 0) {
        // The stream ended before the greeting was accepted, so this counts as a failed start and
        // not as a lost session.
        connect_failed();
    }
}

// Idle data on the connection: only the end of the stream matters (a reader that waits for
// a reply reads it itself).
void on_readable(int slot) {
    if (slot != g_s.slot || g_s.busy || !g_s.connected || news_batch_running()) return;
    char scratch[4096];
    // Data that does arrive while idle is read and dropped. A negative result is passed on as a
    // WM_COMM_CLOSED message, so on_closed handles the loss in one place.
    if (comm_read(slot, scratch, sizeof scratch) < 0) post_message(g_window, WM_COMM_CLOSED, static_cast<WParam>(slot), 0);
}

// ---- session start and end ----

void open_session() {
    int choice = 0;
    // Without a start dialog the choice follows the settings: an empty host name opens the stored
    // groups off-line, any other connects.
    if (g_hooks.start_dialog) choice = g_hooks.start_dialog(g_window);
    else choice = settings().news.host.empty() ? START_OFFLINE : START_ONLINE;
    // Zero means no choice was made; nothing in the session has been changed yet.
    if (choice == 0) return;
    g_s.start_choice = choice;
    install_news_kill_filter(app().data_dir);
    if (choice == START_ONLINE || choice == START_SCHEDULE) {
        // A scheduled start uses NEWS_BATCH, so online() stays false for it even once the
        // connection is up.
        g_s.mode = choice == START_ONLINE ? NEWS_ONLINE : NEWS_BATCH;
        connect_to_server();
    } else if (choice == START_OFFLINE) {
        g_s.mode = NEWS_OFFLINE;
        g_s.display_allocated = true;
        set_caption("Tarnvik News - " + savedir());
        set_status("Loading newsgroup list...");
        load_groups();
        menus_after_open();
        g_s.ever_opened = true;
    }
}

void free_temp_files() {
    for (const std::string& f : g_s.temp_files) ::unlink(f.c_str());
    g_s.temp_files.clear();
}

void expire_if_due() {
    if (g_s.mode != NEWS_OFFLINE) return;
    const bool due = expiry_due(read_setting("nntp", "last-expire", "0"),
                                [](const std::string& v) { write_setting("nntp", "last-expire", v); },
                                static_cast<long>(std::time(nullptr)));
    if (!due) return;
    const std::string confirm = read_setting("nntp", "expire-confirm", "yes");
    // Any value other than "yes", in upper or lower case, skips the question and expires at once.
    if (strcasecmp(confirm.c_str(), "yes") == 0 && !show_message(g_window, MESSAGE_QUESTION, 250)) return;
    expire_all_groups();
}

void expire_all_groups() {
    for (const NewsGroup& g : g_s.groups) {
        set_status("Expiring: " + g.name);
        expire_group(savedir(), g.name, settings().news.expire, static_cast<long>(std::time(nullptr)));
        pump_messages();
    }
}

void clear_panes() {
    g_p.group_lines.clear();
    g_p.article_lines.clear();
    g_p.numbers.clear();
    g_p.article_text.clear();
    g_p.group_selection = g_p.article_selection = -1;
    g_p.article_list_shown = false;
    g_p.status.clear();
    panes_changed();
}

// Ends the session but keeps the window, ready for another Open. A running download may take over
// the request through news_batch_defer_close, and then nothing is changed here.
void end_session() {
    if (news_batch_defer_close(WM_COMMAND)) return;
    set_busy(true);
    destroy_thread_dialog();
    for (NewsGroup& g : g_s.groups) clear_group(g);
    if (g_s.connected) {
        g_s.link.send_command("QUIT");
        close_slot_own();
    }
    set_caption("Tarnvik News");
    clear_panes();
    g_s.display.reset();
    g_s.display_allocated = false;
    enable(NEWS_OPEN, true);
    enable(NEWS_SUBSCRIBE, true);
    for (int item : {NEWS_CLOSE, NEWS_DOWNLOAD, NEWS_SHOW_GROUPS, NEWS_PURGE_PARTIAL, NEWS_UNSUBSCRIBE, NEWS_RESET,
                     NEWS_PURGE_ALL, NEWS_SHOW_ARTICLES, NEWS_SHOW_THREADS, NEWS_EDIT_KILLFILE, NEWS_UNDELETE_LAST,
                     NEWS_UNDELETE_ALL})
        enable(item, false);
    reset_toolbar();
    set_busy(false);
    // Must come before the groups are cleared: expire_all_groups walks g_s.groups for the names to
    // expire.
    expire_if_due();
    g_s.groups.clear();
    free_temp_files();
    set_status("No Session");
    g_s.view_state = -1;
    g_s.current_group = g_s.selected_group = -1;
}

bool session_exists() { return g_s.view_state >= 0 || g_s.connected || !g_s.groups.empty(); }

// While busy, the first request only arms the grace period and returns; nothing here repeats it,
// so another WM_CLOSE has to follow. With the default 5000 ms, a close at tick 10000 sets the
// deadline to 15000, one at 12000 is ignored, and one at 15000 goes through even if the work has
// not ended.
void close_window() {
    if (news_batch_defer_close(WM_CLOSE)) return;
    const bool was_busy = g_s.busy;
    if (g_s.busy) {
        if (!g_s.close_grace_armed) {
            g_s.close_grace_armed = true;
            g_s.close_grace = get_tick_count() + g_close_grace_ms;
            return;
        }
        if (!reached(g_s.close_grace)) return;
    }
    set_busy(true);
    destroy_thread_dialog();
    g_p.article_text.clear();
    int x = 0, y = 0, width = 0, height = 0;
    // A minimized window is skipped, which leaves the last saved position and size in the
    // settings.
    if (g_hooks.geometry && !is_minimized(g_window) && g_hooks.geometry(x, y, width, height)) {
        write_setting("nntp", "winpos", std::to_string(x) + "," + std::to_string(y));
        write_setting("nntp", "winsize", std::to_string(width) + "," + std::to_string(height));
    }
    if (session_exists()) {
        if (g_s.connected) {
            g_s.link.send_command("QUIT");
            close_slot_own();
        }
        g_p.group_lines.clear();
        g_p.status.clear();
        set_caption("Tarnvik News");
        g_s.display.reset();
        // Runs while g_s.groups still holds the names it needs, and with busy set, so commands
        // arriving through its pump_messages calls are mostly dropped.
        expire_if_due();
        // An operation still under way (a close after its grace) holds a group: the array
        // goes with the next session instead.
        if (!was_busy) g_s.groups.clear();
    }
    free_temp_files();
    g_s.busy = false;
    g_s.view_state = -1;
    // on_destroy sets g_window to 0 while the window is being destroyed, so the handle is copied
    // first.
    const Hwnd w = g_window;
    destroy_window(w);
}

// Also covers a window destroyed without close_window: a slot still open is closed here without a
// QUIT. Setting g_window to 0 lets news_open_window create a new window.
void on_destroy() {
    kill_timer(g_window, kConnectTimer);
    if (g_s.slot >= 0) close_slot_own();
    group_store_stop();
    g_window = 0;
}

// ---- keys ----

void on_key(unsigned vk, bool alt) {
    // An on-line session without its connection ignores keys; an off-line one never has a
    // connection and must still get them.
    if (!g_s.connected && g_s.mode == NEWS_ONLINE) return;
    if (g_s.busy) {
        message_beep();
        return;
    }
    const int v = g_s.view_state;
    int command = 0;
    // Alt+D and Alt+U work in view states 1 to 3 without looking at the toolbar. Other Alt keys in
    // these states do nothing, since the plain-key branches are not tried.
    if (alt && v >= 1 && v <= 3) {
        if (vk == 'D') command = NEWS_DELETE;
        if (vk == 'U') command = NEWS_MARK_UNREAD;
    } else if (v == 1) {
        if (vk == 'S' && g_tb.enabled[6]) command = NEWS_SAVE;
        if (vk == 'D') command = NEWS_SAVE;
        if (vk == 'R' && g_p.article_selection >= 0) command = NEWS_READ;
    } else if (v == 3) {
        if (vk == 'D') command = NEWS_DELETE;
        if (vk == 'F' && g_tb.enabled[7]) command = NEWS_FOLLOWUP;
        // N and R share toolbar button 3, whose next flag decides between them, so only one of the
        // two can work at a time.
        if (vk == 'N' && g_tb.enabled[3] && g_tb.next) command = NEWS_NEXT;
        if (vk == 'P' && g_tb.enabled[8]) command = NEWS_PRINT;
        if (vk == 'R' && g_tb.enabled[3] && !g_tb.next) command = NEWS_READ;
        if (vk == 'S' && g_tb.enabled[6]) command = NEWS_SAVE;
        if (vk == 'U' && g_tb.enabled[5]) command = NEWS_MARK_UNREAD;
    }
    // Posting sends the key through on_command like a menu choice, so its busy test applies again
    // when the message is handled.
    if (command) post_message(g_window, WM_COMMAND, static_cast<WParam>(command), 0);
}

// Brings the items that depend on the current view or selection up to date just before the menu
// opens. With no article view open, Unsubscribe depends on a selected group line.
void on_init_menu() {
    if (g_s.view_state <= 0) {
        for (int item : {NEWS_COPY, NEWS_SHOW_THREADS, NEWS_UNDELETE_LAST, NEWS_SEARCH}) enable(item, false);
        enable(NEWS_UNSUBSCRIBE, g_p.group_selection >= 0);
    } else {
        if (thread_dialog_visible()) enable(NEWS_SHOW_THREADS, false);
        enable(NEWS_UNDELETE_LAST, g_s.last_deleted != 0);
        enable(NEWS_COPY, g_s.view_state == 3);
        enable(NEWS_SEARCH, true);
        enable(NEWS_UNSUBSCRIBE, false);
    }
}

// ---- commands ----

void on_command(int id, unsigned code) {
    // These three ids pass while busy: closing must reach end_session, where a running download
    // can defer it, and the other two can arrive while work is still going on.
    if (g_s.busy && id != NEWS_CLOSE && id != NEWS_ARTICLE_PANE && id != NEWS_BATCH_DONE) return;
    switch (id) {
    case NEWS_OPEN: open_session(); return;
    case NEWS_CLOSE: end_session(); return;
    case NEWS_DOWNLOAD: news_download_command(); return;
    case NEWS_BATCH_DONE: news_batch_done(); return;
    case NEWS_EXIT: post_message(g_window, WM_CLOSE, 0, 0); return;
    case NEWS_COPY:
        if (g_hooks.copy_text) g_hooks.copy_text(g_p.article_text);
        return;
    case NEWS_SHOW_GROUPS: show_group_list(); return;
    case NEWS_SUBSCRIBE: subscribe_command(); return;
    case NEWS_UNSUBSCRIBE: unsubscribe_command(); return;
    case NEWS_RESET: reset_command(); return;
    case NEWS_PURGE_ALL: purge_all_command(); return;
    case NEWS_PURGE_PARTIAL: purge_partial_command(); return;
    case NEWS_SHOW_ARTICLES: show_articles_command(); return;
    case NEWS_UNDELETE_LAST: undelete_last_command(); return;
    case NEWS_UNDELETE_ALL: undelete_all_command(); return;
    case NEWS_GROUP_PANE: group_pane_notify(code); return;
    case NEWS_ARTICLE_PANE: article_pane_notify(code); return;
    // Goes through the message queue, so read_message runs after this command has returned.
    case NEWS_READ: post_message(g_window, WM_NEWS_READ, 0, 0); return;
    case NEWS_NEXT: next_command(); return;
    case NEWS_DELETE: delete_command(); return;
    case NEWS_MARK_UNREAD: mark_unread_command(); return;
    case NEWS_SAVE: save_command(false); return;
    case NEWS_FOLLOWUP: followup_command(); return;
    case NEWS_PRINT: print_command(); return;
    case NEWS_EDIT_KILLFILE: edit_kill_command(); return;
    case NEWS_SHOW_THREADS: show_threads_command(); return;
    case NEWS_SEARCH: search_command(); return;
    case NEWS_THREAD_READ: thread_read_command(); return;
    case NEWS_THREADS_REMOVED: threads_removed_command(); return;
    case NEWS_THREADS_CLOSE: threads_close_command(); return;
    case NEWS_POST:
        if (g_hooks.post) g_hooks.post(g_window, 1, "", "");
        return;
    default:
        if (g_hooks.menu_command) g_hooks.menu_command(g_window, id);
        return;
    }
}

}  // namespace news_internal

using namespace news_internal;

// Buttons 0 and 3 have two roles each: button 0 gives NEWS_SHOW_ARTICLES, or NEWS_SHOW_THREADS
// when threads is set. An index outside 0 to 9 gives 0, meaning no command.
int NewsToolbar::command(int button) const {
    static const int commands[10] = {NEWS_SHOW_ARTICLES, NEWS_SHOW_GROUPS, NEWS_PURGE_PARTIAL, NEWS_READ, NEWS_DELETE,
                                     NEWS_MARK_UNREAD, NEWS_SAVE, NEWS_FOLLOWUP, NEWS_PRINT, NEWS_POST};
    if (button == 0 && threads) return NEWS_SHOW_THREADS;
    if (button == 3 && next) return NEWS_NEXT;
    return button >= 0 && button < 10 ? commands[button] : 0;
}

NewsViewHooks& news_view_hooks() { return hooks(); }
Hwnd news_window() { return g_window; }
bool news_is_connected() { return g_window && g_s.connected; }
NewsSession& news_session() { return g_s; }
const NewsPanes& news_panes() { return g_p; }
const NewsToolbar& news_toolbar() { return g_tb; }
bool news_item_enabled(int item) {
    const auto it = g_items.find(item);
    return it == g_items.end() || it->second;
}
bool news_is_pane(Hwnd hwnd) { return hwnd != 0 && g_window != 0 && get_parent(hwnd) == g_window; }

std::string news_group_table_path() { return app().data_dir.empty() ? "groups.dbf" : app().data_dir + "/groups.dbf"; }

// Single entry point for the window's messages; the numbers of the longer operations' steps are
// passed along in further posted messages.
LResult news_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_COMMAND: on_command(command_id(wparam), command_code(wparam)); return 0;
    case WM_COMM_CONNECTED: on_connected(static_cast<int>(wparam)); return 0;
    case WM_COMM_FAILED: on_failed(static_cast<int>(wparam)); return 0;
    case WM_COMM_CLOSED: on_closed(static_cast<int>(wparam)); return 0;
    case WM_COMM_READABLE: on_readable(static_cast<int>(wparam)); return 0;
    case WM_SOCKET_NOTIFY: {
        // A notification carries the socket's descriptor, not the slot number, so it is compared
        // with the descriptor of the current slot. One left over from an earlier socket is
        // dropped.
        if (g_s.slot < 0 || static_cast<int>(wparam) != SGETSOCKETSD(g_s.slot)) return 0;
        // Translates the notification into one of the window's own messages and handles it by a
        // direct call, so both ways of reporting a socket event end in the same handlers. Zero
        // means there is nothing to handle.
        if (const unsigned m = comm_translate_notify(g_s.slot, lparam)) news_window_proc(hwnd, m, static_cast<WParam>(g_s.slot), 0);
        return 0;
    }
    case WM_TIMER:
        if (wparam == kConnectTimer) {
            kill_timer(hwnd, kConnectTimer);
            if (g_dialog_wait) g_dialog_result = -1;
            else connect_failed();
        }
        return 0;
    case WM_KEYDOWN: on_key(static_cast<unsigned>(wparam), false); return 0;
    case WM_SYSKEYDOWN: on_key(static_cast<unsigned>(wparam), true); return 0;
    case WM_INITMENU: on_init_menu(); return 0;
    case WM_SIZE:
        // A wparam of 0 is SIZE_RESTORED; other size changes are ignored.
        if (wparam == 0) news_batch_window_restored();
        return 0;
    case WM_NEWS_OPEN_GROUP: open_group_message(static_cast<std::size_t>(wparam)); return 0;
    case WM_NEWS_REFILL:
        // Busy is set before the fetch is posted, so commands already waiting in the queue do not
        // start other work on the connection in between. Off-line there is no server to wait for.
        if (g_s.mode == NEWS_ONLINE) set_busy(true);
        post_message(hwnd, WM_NEWS_FETCH, g_s.header_batch, WM_NEWS_FIRST_DONE);
        return 0;
    case WM_NEWS_MORE:
        if (g_s.mode == NEWS_ONLINE) set_busy(true);
        post_message(hwnd, WM_NEWS_FETCH, wparam, WM_NEWS_MORE_DONE);
        return 0;
    // wparam is the number of headers to fetch. The low 16 bits of lparam name the message for the
    // end of the fetch, which is how a first fill and a request for more share this step.
    case WM_NEWS_FETCH: fetch_message(static_cast<std::size_t>(wparam), static_cast<unsigned>(lparam & 0xFFFF)); return 0;
    case WM_NEWS_FIRST_DONE: first_done_message(); return 0;
    case WM_NEWS_MORE_DONE: more_done_message(); return 0;
    case WM_NEWS_SHOW_STORED: show_stored_message(); return 0;
    case WM_NEWS_LIST_READY: list_ready_message(); return 0;
    case WM_NEWS_READ: read_message(); return 0;
    case WM_NEWS_NEXT: next_command(); return 0;
    case WM_CLOSE: close_window(); return 0;
    case WM_SYSCOMMAND:
        // A close from the system menu is ignored while busy and does not arm the grace period;
        // only a WM_CLOSE message does that.
        if (wparam == SC_CLOSE && g_s.busy) return 0;
        if (wparam == SC_CLOSE) post_message(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_ENDSESSION:
        // A wparam of 0 means the system's shutdown was called off, so the session is left as it
        // is.
        if (wparam) {
            g_s.groups.clear();
            if (g_s.connected) close_slot_own();
        }
        return 0;
    case WM_DESTROY: on_destroy(); return 0;
    default: return 0;
    }
}

// There is one news window at a time: a second call returns the existing one unchanged. The shared
// state is reset only when a new window is made.
Hwnd news_open_window(bool minimized) {
    if (g_window) return g_window;
    g_s = NewsSession{};
    g_p = NewsPanes{};
    g_tb = NewsToolbar{};
    g_items.clear();
    g_s.header_batch = static_cast<std::size_t>(settings().news.list_height);
    g_window = create_window("InetNewsWndClass", "Tarnvik News", 0, 0, news_window_proc);
    if (!g_window) {
        show_error(0, false, 350);
        return 0;
    }
    for (int id : {4080, 4081, 4082})
        create_window("InetNewsPane", "", g_window, id, [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
    enable(NEWS_CLOSE, false);
    enable(NEWS_DOWNLOAD, false);
    for (int item : {NEWS_SHOW_GROUPS, NEWS_UNSUBSCRIBE, NEWS_RESET, NEWS_PURGE_ALL, NEWS_PURGE_PARTIAL,
                     NEWS_EDIT_KILLFILE, NEWS_SHOW_ARTICLES, NEWS_SHOW_THREADS, NEWS_UNDELETE_LAST, NEWS_UNDELETE_ALL,
                     NEWS_SEARCH, NEWS_COPY})
        enable(item, false);
    // Called after the panes and the initial item states exist, so the view can pick them up while
    // it is being built.
    if (hooks().create_view) hooks().create_view(g_window, minimized);
    const std::string table = news_group_table_path();
    // Looked up before the store starts, so a table that starting might create cannot pass for one
    // that was already there.
    const bool existed = group_store_table_exists(table);
    group_store_start(table);
    if (!minimized) {
        // With an existing table, autologin opens a session; without one, the subscribe command
        // comes up instead. A minimized start does neither. Both are posted, so they run after
        // this function has returned.
        if (existed && settings().news.autologin) post_message(g_window, WM_COMMAND, NEWS_OPEN, 0);
        if (!existed) post_message(g_window, WM_COMMAND, NEWS_SUBSCRIBE, 0);
    }
    return g_window;
}

void news_subscribe(const std::vector<std::string>& names) {
    set_busy(true);
    // Kept as a copy of the name, because the group_at pointer would dangle once push_back makes
    // the vector grow.
    const std::string selected = group_at(g_s.selected_group) ? group_at(g_s.selected_group)->name : std::string();
    const bool session = g_s.view_state >= 0;
    for (const std::string& name : names) {
        group_store_subscribe(name);
        // Without an open session only the stored subscription changes; load_groups reads it when
        // the next session starts.
        if (!session) continue;
        NewsGroup g;
        g.name = name;
        const bool ok = g_s.mode == NEWS_ONLINE && g_s.connected ? init_newsgroup_online(g_s.link, g, article_limit())
                                                                  : init_newsgroup_offline(savedir(), g);
        if (!ok) show_error(g_window, false, 361, name);
        g_s.groups.push_back(std::move(g));
    }
    if (session) {
        fill_group_list();
        for (std::size_t i = 0; i < g_s.groups.size(); ++i)
            if (g_s.groups[i].name == selected) {
                g_p.group_selection = static_cast<int>(i);
                g_s.selected_group = static_cast<int>(i);
            }
    }
    set_busy(false);
}

// Blocks in a modal loop until the connection is settled, for a dialog that needs it at once.
// Returns 1 when connected, 0 when no connection was made and -1 when the greeting was not
// accepted.
int news_connect_and_wait(Hwnd owner) {
    if (g_s.connected) return 1;
    const std::string& host = settings().news.host;
    const int slot = comm_open(g_window, host, news_server_port(), 0);
    if (slot < 0) return 0;
    g_s.slot = slot;
    g_s.own_close = false;
    g_dialog_wait = true;
    g_dialog_result = 0;
    set_timer(g_window, kConnectTimer, kConnectMs);
    // on_connected, on_failed and the connect timer end the loop by setting g_dialog_result, which
    // they do only while g_dialog_wait is true.
    run_modal_loop([] { return g_dialog_result != 0; });
    g_dialog_wait = false;
    kill_timer(g_window, kConnectTimer);
    if (g_dialog_result == 1) {
        read_server_features(g_s.link, g_s.features);
        return 1;
    }
    // Both failures need this, since the slot may still be open after a timeout or a refusal.
    close_slot_own();
    if (g_dialog_result == -2) {
        set_status("");
        show_error(owner, false, 352, host);
        return -1;
    }
    show_error(owner, false, 351, host);
    return 0;
}

void news_close_connection() { close_slot_own(); }

void news_set_close_grace_for_tests(std::uint32_t ms) { news_internal::g_close_grace_ms = ms; }

// Changes only the recorded selection; no hook is called and no pane command is sent.
void news_select_group_line(int index) { g_p.group_selection = index; }
void news_select_article_line(int index) { g_p.article_selection = index; }
