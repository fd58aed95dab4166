// The batch download as a step of the news window: opening its dialog after the greeting,
// running it on the session's connection, and ending the session it belongs to.
#include "news/news_batch_window.h"

#include "log/console_log.h"
#include "news/group_store.h"
#include "news/news_store_paths.h"
#include "news/news_window_internal.h"
#include "shell/config.h"

#include <ctime>

using namespace news_internal;

namespace {

NewsBatchHooks g_hooks;
BatchDownload g_batch;
Hwnd g_dialog = 0;
unsigned g_close_after = 0;  // WM_CLOSE or WM_COMMAND (session close) to make once the loop ended

void grey_session_items() {
    for (int item : {NEWS_OPEN, NEWS_DOWNLOAD, NEWS_SUBSCRIBE, NEWS_UNSUBSCRIBE}) enable(item, false);
}

}  // namespace

NewsBatchHooks& news_batch_hooks() { return g_hooks; }
BatchDownload& news_batch_state() { return g_batch; }
Hwnd news_batch_dialog() { return g_dialog; }
bool news_batch_running() { return g_batch.running; }

void news_batch_start() {
    if (g_s.start_choice == START_SCHEDULE) {
        g_s.groups.clear();
        for (const std::string& name : group_store_subscribed_names()) {
            NewsGroup g;
            g.name = name;
            g_s.groups.push_back(std::move(g));
        }
        set_caption("Tarnvik News - " + settings().news.host);
        set_status("");
    } else {
        set_caption("Tarnvik News - " + savedir());
    }
    grey_session_items();
    g_batch.running = g_batch.cancel = g_batch.skip = g_batch.give_up = false;
    g_dialog = g_hooks.open_dialog ? g_hooks.open_dialog(g_window) : 0;
    if (!g_dialog) {
        console_log("batch_download: the Download Articles dialog cannot be opened");
        news_batch_done();
    }
}

void news_batch_run(const std::vector<std::size_t>& chosen, BatchDownloadView view) {
    view.connected = [] { return g_s.connected && g_s.slot >= 0; };
    // A reply cut off by the time-out leaves the rest of it on the wire: the connection
    // cannot be used for another command.
    view.connection_broken = [] {
        if (g_s.slot >= 0) close_slot_own();
    };
    const bool merge = g_s.start_choice != START_SCHEDULE;
    if (merge) {
        view.session_changed = [] {
            if (g_s.view_state == 0) fill_group_list();
        };
    }
    BatchOptions options;
    options.savedir = savedir();
    options.article_limit = article_limit();
    options.merge = merge;
    // SECURITY: nobody may be there to answer; a silent server fails the article instead
    // of waiting on a question (the link stays so until the session's slot is closed).
    g_s.link.set_unattended(true);
    batch_run(g_batch, g_s.link, g_s.groups, chosen, options, view);
}

void news_batch_done() {
    if (g_dialog) destroy_window(g_dialog);
    g_dialog = 0;
    g_batch.close_log();
    g_batch.running = false;
    if (g_s.connected) g_s.link.send_command("QUIT");
    close_slot_own();
    if (g_s.start_choice == START_SCHEDULE) {
        set_caption("Tarnvik News");
        const long now = static_cast<long>(std::time(nullptr));
        if (expiry_due(read_setting("nntp", "last-expire", "0"),
                       [](const std::string& v) { write_setting("nntp", "last-expire", v); }, now))
            expire_all_groups();
        for (NewsGroup& g : g_s.groups) clear_group(g);
        g_s.groups.clear();
        g_s.mode = NEWS_ONLINE;
        g_s.view_state = -1;
        set_status("No Session");
        enable(NEWS_OPEN, true);
        enable(NEWS_CLOSE, false);
    } else {
        set_caption("Tarnvik News - " + savedir());
        enable(NEWS_DOWNLOAD, true);
    }
    enable(NEWS_SUBSCRIBE, true);
    enable(NEWS_UNSUBSCRIBE, true);
    if (const unsigned message = g_close_after) {
        g_close_after = 0;
        if (message == WM_CLOSE) post_message(g_window, WM_CLOSE, 0, 0);
        else post_message(g_window, WM_COMMAND, NEWS_CLOSE, 0);
    }
}

void news_download_command() {
    if (g_s.mode != NEWS_OFFLINE || g_s.connected || g_dialog) return;
    g_s.start_choice = START_DOWNLOAD;
    enable(NEWS_DOWNLOAD, false);
    if (!connect_to_server()) enable(NEWS_DOWNLOAD, true);
}

bool news_batch_defer_close(unsigned message) {
    if (message == WM_CLOSE && g_hooks.window_closing) g_hooks.window_closing();
    if (!g_dialog) return false;
    if (g_batch.running) {
        // The close came from inside the download loop: it stops before its next article,
        // and the close is made again when the dialog has ended.
        g_batch.cancel = true;
        g_close_after = message;
        return true;
    }
    send_message(g_dialog, WM_COMMAND, 2, 0);
    return false;
}

void news_batch_window_restored() {
    if (g_hooks.window_restored) g_hooks.window_restored();
}
