/*
 * Runs the two dialogs of a download session: a modal one that picks how the session starts, if
 * need be waiting on a timer for a clock time, and a modeless one that lists the session's groups
 * and downloads the selected ones. The start dialog keeps its state in one file-wide record, which
 * news_start_dialog reads and resets after the modal loop returns. The batch dialog shares its
 * flags with the download through news_batch_state(), so a button pressed during a run raises a
 * flag and the download reacts to it. The end of a batch is reported to the news window as a
 * command. Both dialogs are reached through hooks, so the register function has to run first.
 */
#include "news/views/news_download_dialogs.h"

#include "log/console_log.h"
#include "news/news_batch_window.h"
#include "news/news_window.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/message_loop.h"
#include "shell/ui_helpers.h"

#include <QIcon>
#include <QPalette>
#include <QProgressBar>
#include <QStyle>
#include <QWidget>

#include <cstdio>

namespace {

enum : int {
    kServer = 12501, kStored = 12504, kTime = 12505, kSchedule = 12507, kHelp = 3,
    kGroups = 12401, kGroupText = 12402, kCountText = 12403, kProgress = 12404, kSkip = 12405, kDeselect = 12406,
};
constexpr unsigned kScheduleTimer = 2;

// ---- 125 Start News Session ----

struct StartDialog {
    // Nonzero from WM_INITDIALOG until news_start_dialog resets the record; this is the test for a
    // start dialog already being open.
    Hwnd dlg = 0;
    int choice = START_ONLINE;
    bool waiting = false;
    int hour = 0, minute = 0;
};
StartDialog g_start;
// One look at the clock a minute. The value is read when the timer is set, so a change does not
// affect a wait already under way.
unsigned g_tick_ms = 60000;
// Empty means the system clock.
std::function<std::time_t()> g_clock;

// An empty field blocks OK only while the scheduled start is chosen; a field with text must parse
// as a time.
void time_changed(Hwnd dlg) {
    const std::string text = get_dlg_item_text(dlg, kTime);
    int h = 0, m = 0;
    const bool ok = text.empty() ? g_start.choice != START_SCHEDULE : parse_schedule_time(text, h, m);
    enable_dlg_item(dlg, IDOK, ok);
}

void choose(Hwnd dlg, int choice) {
    g_start.choice = choice;
    const bool schedule = choice == START_SCHEDULE;
    enable_dlg_item(dlg, kTime, schedule);
    if (schedule) {
        set_dlg_item_focus(dlg, kTime);
        // Only emptiness is tested here. A filled field that does not parse still gets an enabled
        // OK, and start_ok then refuses it.
        enable_dlg_item(dlg, IDOK, !get_dlg_item_text(dlg, kTime).empty());
    } else {
        enable_dlg_item(dlg, IDOK, true);
    }
}

// OK has two meanings: the first press on a scheduled start begins the wait, and a press during
// the wait puts the dialog out of sight.
void start_ok(Hwnd dlg) {
    if (g_start.waiting) {
        // Hidden, not ended: the timer keeps running and the modal call in news_start_dialog has
        // not returned. The window_restored hook brings the dialog back.
        show_window(dlg, SW_HIDE);
        if (Hwnd w = news_window()) show_window(w, SW_MINIMIZE);
        return;
    }
    if (g_start.choice != START_SCHEDULE) {
        end_dialog(dlg, 1);
        return;
    }
    // A time that does not parse leaves the dialog open and unchanged, with no timer set.
    if (!parse_schedule_time(get_dlg_item_text(dlg, kTime), g_start.hour, g_start.minute)) return;
    set_window_text(dlg, "Delayed Download Scheduled");
    char shown[8];
    // Hour 7 and minute 5 give "07:05", five characters and the terminator in a buffer of eight.
    std::snprintf(shown, sizeof shown, "%02d:%02d", g_start.hour, g_start.minute);
    set_dlg_item_text(dlg, kTime, shown);
    // The choice and the time are frozen for the wait, because start_tick compares the clock with
    // the hour and minute parsed above and does not read the field again.
    for (int id : {kServer, kStored, kSchedule, kTime}) enable_dlg_item(dlg, id, false);
    set_dlg_item_text(dlg, IDOK, "Minimi&ze");
    set_dlg_item_focus(dlg, IDCANCEL);
    set_timer(dlg, kScheduleTimer, g_tick_ms);
    g_start.waiting = true;
}

// Runs once a tick. The first look comes a full tick after OK, so a time that is already due still
// waits that long.
void start_tick(Hwnd dlg) {
    const std::time_t now = g_clock ? g_clock() : std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (!schedule_due(g_start.hour, g_start.minute, local)) return;
    // The timer is stopped and the waiting mark dropped before the dialog ends, so no later tick
    // ends it twice and nothing tries to show it again.
    kill_timer(dlg, kScheduleTimer);
    g_start.waiting = false;
    end_dialog(dlg, 1);
}

LResult start_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        // Whatever an earlier dialog left is dropped first; the handle is stored after that, or
        // the reset would wipe it. The default choice matches the server button checked below.
        g_start = StartDialog{};
        g_start.dlg = dlg;
        check_dlg_button(dlg, kServer, true);
        check_dlg_button(dlg, kStored, false);
        check_dlg_button(dlg, kSchedule, false);
        set_dlg_item_text(dlg, kTime, settings().news.download_time);
        enable_dlg_item(dlg, kTime, false);
        return 1;
    }
    if (message == WM_TIMER) {
        if (wparam == kScheduleTimer) start_tick(dlg);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (command_id(wparam)) {
    case kServer: choose(dlg, START_ONLINE); return 1;
    case kStored: choose(dlg, START_OFFLINE); return 1;
    case kSchedule: choose(dlg, START_SCHEDULE); return 1;
    case kTime:
        if (command_code(wparam) == EN_CHANGE) time_changed(dlg);
        return 1;
    case IDOK: start_ok(dlg); return 1;
    case IDCANCEL:
        // The window_closing hook sends this same command, so it has to work during a wait as well
        // as before one.
        if (g_start.waiting) kill_timer(dlg, kScheduleTimer);
        g_start.waiting = false;
        end_dialog(dlg, 0);
        return 1;
    case kHelp: show_help_context(329); return 1;
    default: return 0;
    }
}

// ---- 124 Download Articles ----

QProgressBar* progress_box(Hwnd dlg) {
    QWidget* view = view_of(dlg);
    if (!view) return nullptr;
    // The bar is found by its control id, kept as a widget property. Callers have to cope with
    // null when there is no view or no match.
    for (QProgressBar* bar : view->findChildren<QProgressBar*>())
        if (bar->property("ctlId").toInt() == kProgress) return bar;
    return nullptr;
}

// -1 clears the box; a percent fills that part and shows "%d%" over it.
void draw_progress(Hwnd dlg, int percent) {
    QProgressBar* bar = progress_box(dlg);
    if (!bar) return;
    bar->setTextVisible(percent >= 0);
    // The value drops to 0 when cleared, so no old fill stays behind the hidden text.
    bar->setValue(percent < 0 ? 0 : percent);
    bar->setFormat(QStringLiteral("%1%").arg(percent < 0 ? 0 : percent));
}

// The command is sent, not posted, so the dialog may be gone when this returns. Callers must not
// touch it afterwards.
void end_batch_dialog() {
    // The news window destroys the dialog and ends the session's connection.
    if (Hwnd w = news_window()) send_message(w, WM_COMMAND, NEWS_BATCH_DONE, 0);
}

void batch_selection_changed(Hwnd dlg) {
    const bool any = !list_selections(dlg, kGroups).empty();
    enable_dlg_item(dlg, IDOK, any);
    enable_dlg_item(dlg, kDeselect, any);
}

void run_download(Hwnd dlg) {
    BatchDownload& b = news_batch_state();
    // Messages are routed during a run, so a second OK can arrive while the first is still on the
    // stack; it is dropped here.
    if (b.running) return;
    const bool scheduled = news_session().start_choice == START_SCHEDULE;
    // The log is opened before the run is marked as started, so after a failure the person can
    // press Download again or cancel.
    if (!b.open_log(settings().news.savedir)) {
        if (scheduled) {
            // Nobody is there to read a box: the console says it, and the session ends.
            console_log("batch_download: unable to create " + b.log_path);
            end_batch_dialog();
        } else {
            show_error(dlg, false, 313, b.log_path);
        }
        return;
    }
    // From here Cancel only raises a flag. Without this mark it would have the dialog destroyed
    // underneath the running download.
    b.running = true;
    set_dlg_item_focus(dlg, IDCANCEL);
    enable_dlg_item(dlg, IDOK, false);
    enable_dlg_item(dlg, kDeselect, false);
    // Rows and names are read before the reset below, which empties the list. With rows 0 and 2 of
    // three selected, chosen becomes {0, 2} and the list then shows just those two names.
    const std::vector<int> rows = list_selections(dlg, kGroups);
    std::vector<std::size_t> chosen;
    std::vector<std::string> names;
    for (int r : rows) {
        chosen.push_back(static_cast<std::size_t>(r));
        names.push_back(list_text(dlg, kGroups, r));
    }
    list_reset(dlg, kGroups);
    for (const std::string& n : names) list_add(dlg, kGroups, n);
    enable_dlg_item(dlg, kGroups, false);
    BatchDownloadView view;
    view.group_text = [dlg](const std::string& t) { set_dlg_item_text(dlg, kGroupText, t); };
    view.count_text = [dlg](const std::string& t) { set_dlg_item_text(dlg, kCountText, t); };
    view.progress = [dlg](int percent) { draw_progress(dlg, percent); };
    view.enable_skip = [dlg](bool on) { enable_dlg_item(dlg, kSkip, on); };
    // The list now holds the chosen groups in order, so the finished one is the top row. This
    // relies on the groups being finished in the order of chosen.
    view.group_done = [dlg] {
        if (list_count(dlg, kGroups) > 0) list_delete(dlg, kGroups, 0);
    };
    // Lets the download handle a waiting message between its steps, which is how Cancel and Skip
    // reach batch_proc during the run.
    view.route_one = [] { route_waiting_message(); };
    news_batch_run(chosen, std::move(view));
    end_batch_dialog();
}

LResult batch_proc(Hwnd dlg, unsigned message, WParam wparam, LParam) {
    if (message == WM_INITDIALOG) {
        // Icon 303: the desktop's download icon.
        if (QWidget* v = view_of(dlg))
            v->setWindowIcon(QIcon::fromTheme(QStringLiteral("folder-download"), v->style()->standardIcon(QStyle::SP_ArrowDown)));
        // The progress box fills in the inactive caption's colour.
        if (QProgressBar* bar = progress_box(dlg)) {
            QPalette p = bar->palette();
            p.setColor(QPalette::Highlight, p.color(QPalette::Inactive, QPalette::Highlight));
            bar->setPalette(p);
        }
        list_reset(dlg, kGroups);
        const NewsSession& s = news_session();
        for (std::size_t i = 0; i < s.groups.size(); ++i) {
            // Row i must stay group i of the session, because run_download passes row numbers on
            // as group indices.
            list_add(dlg, kGroups, s.groups[i].name);
            list_set_selected(dlg, kGroups, static_cast<int>(i), true);
        }
        BatchDownload& b = news_batch_state();
        // The batch state outlives the dialog, so flags and counts of an earlier batch are cleared
        // before this one can start.
        b.running = b.cancel = b.skip = b.give_up = false;
        b.percent = 0;
        b.downloaded = b.unavailable = 0;
        batch_selection_changed(dlg);
        // Posted, so the download starts from the message loop after this initialization has
        // finished, through the same path as a click on OK.
        if (s.start_choice == START_SCHEDULE) post_message(dlg, WM_COMMAND, make_command(IDOK, BN_CLICKED), 0);
        enable_dlg_item(dlg, kSkip, false);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    BatchDownload& b = news_batch_state();
    switch (command_id(wparam)) {
    case kGroups:
        if (command_code(wparam) == LBN_SELCHANGE && !b.running) batch_selection_changed(dlg);
        return 1;
    case kDeselect:
        for (int i = 0, n = list_count(dlg, kGroups); i < n; ++i) list_set_selected(dlg, kGroups, i, false);
        enable_dlg_item(dlg, IDOK, false);
        enable_dlg_item(dlg, kDeselect, false);
        return 1;
    case IDOK: run_download(dlg); return 1;
    case IDCANCEL:
        // During a run the dialog is closed by run_download, once news_batch_run has returned.
        if (b.running) b.cancel = true;
        else end_batch_dialog();
        return 1;
    case kSkip:
        if (b.running) b.skip = true;
        return 1;
    case kHelp: show_help_context(330); return 1;
    default: return 0;
    }
}

}  // namespace

int news_start_dialog(Hwnd window) {
    if (g_start.dlg) {
        // One start at a time: the one waiting for its time is shown instead.
        news_show_waiting_start_dialog();
        return 0;
    }
    const int result = run_dialog_box(window, 125, start_proc);
    // The choice has to be copied before the reset, which also clears the handle and so allows the
    // next start dialog. A cancelled dialog returns 0 whatever was chosen.
    const int choice = g_start.choice;
    g_start = StartDialog{};
    return result == 1 ? choice : 0;
}

Hwnd news_open_batch_dialog(Hwnd window) { return create_modeless_dialog(window, 124, batch_proc); }

void news_show_waiting_start_dialog() {
    // A start dialog that is open but not yet waiting is still visible and needs nothing.
    if (g_start.dlg && g_start.waiting) show_window(g_start.dlg, SW_SHOW);
}

void news_download_dialogs_register() {
    news_view_hooks().start_dialog = news_start_dialog;
    NewsBatchHooks& h = news_batch_hooks();
    h.open_dialog = news_open_batch_dialog;
    h.window_restored = news_show_waiting_start_dialog;
    // The window going away takes a start dialog (perhaps waiting for its time) with it.
    h.window_closing = [] {
        // Sent, so the timer is stopped and the dialog told to end with 0 before the window goes
        // on closing.
        if (g_start.dlg) send_message(g_start.dlg, WM_COMMAND, make_command(IDCANCEL), 0);
    };
}

void news_set_schedule_tick_for_tests(unsigned ms) { g_tick_ms = ms; }
void news_set_schedule_clock_for_tests(std::function<std::time_t()> clock) { g_clock = std::move(clock); }
