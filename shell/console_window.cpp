/*
 * Runs the program's console window: a menu bar, a toolbar row with a new-mail indicator, and a
 * list that shows the log. Menu choices, toolbar buttons and Alt letters all end as WM_COMMAND in
 * console_proc, which hands them on to open service windows, start sibling programs or run
 * dialogs. Log lines arrive through two callbacks registered with the log module and are drawn in
 * batches. The widgets, measured sizes and enabled commands are shared in g_console, which
 * create_console_window fills in a fixed order and WM_DESTROY partly clears. Closing goes through
 * close_console, which asks the user, or console_end_session, which puts no questions of its own.
 */
#include "shell/console_window.h"
#include "platform/ascii.h"

#include "comm/comm.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "resources/menus.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "shell/dialog_helpers.h"
#include "shell/message_loop.h"
#include "shell/printing.h"
#include "shell/programs.h"
#include "shell/settings_dialogs.h"
#include "shell/sound_server.h"
#include "shell/startup.h"
#include "shell/toolbar.h"
#include "shell/ui_helpers.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <map>

namespace {

// Timer id that console_proc matches in WM_TIMER and that both closing paths kill.
constexpr unsigned kPollTimer = 1;
constexpr int kMaxConsoleLines = 32000;  // the list refuses more; the oldest lines go

// The widgets belong to their Qt parents, so these pointers are borrowed. They are null before the
// view is built and again after WM_DESTROY, which is why log calls test list first.
struct ConsoleState {
    QListWidget* list = nullptr;
    QWidget* toolbar_row = nullptr;  // the toolbar and the new-mail indicator
    QLabel* mail_icon = nullptr;
    ToolbarSize toolbar;
    // The three sizes are placeholders until measure_font() replaces them with values from the
    // list's real font.
    int avg_char_width = 7;
    int line_height = 15;
    int list_height = 162;
    bool collapsed = false;
    // True while comm_poll() runs, so that a nested timer message does not enter it again.
    bool poll_guard = false;
    bool repaint_pending = false;  // lines came; the list is shown again shortly
    // Last state given to console_enable_command() for each command id. An id with no entry counts
    // as disabled.
    std::map<int, bool> enabled;
};
ConsoleState g_console;

// The console's buttons: bitmap, command, window, flags, tip string.
ToolbarButton g_buttons[] = {
    {1064, 1017, 0, TBF_BUTTON, 154},           // browser
    {1062, 1014, 0, TBF_BUTTON, 152},           // mail
    {1061, 1013, 0, TBF_BUTTON | TBF_GAP, 151}, // news
    {1065, 1018, 0, TBF_BUTTON, 155},           // telnet
    {1066, 1019, 0, TBF_BUTTON, 156},           // graphical FTP
    {1060, 1012, 0, TBF_BUTTON | TBF_GAP, 150}, // FTP command line
    {1063, 1016, 0, TBF_BUTTON | TBF_LAST, 153},// lpr
};

// Gives a pointer into g_buttons, so changes reach the shared table. Commands without a button,
// such as 1005, give null.
ToolbarButton* button_for_command(int command) {
    for (ToolbarButton& b : g_buttons)
        if (b.command_id == command) return &b;
    return nullptr;
}

// Sibling programs by command: their path strings.
constexpr std::pair<int, int> kSiblings[] = {{1017, 103}, {1018, 104}, {1019, 105}};

// ---- the view ----

class ConsoleView : public WindowView {
public:
    // Fills the list, toolbar_row and mail_icon pointers of g_console. The toolbar and menu bar
    // are added later through place_toolbar() and place_menu_bar(), because they are created after
    // the view is attached.
    explicit ConsoleView(Hwnd hwnd) : WindowView(hwnd) {
        setWindowTitle(QString::fromStdString(app().caption));
        setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
        column_ = new QVBoxLayout(this);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(0);

        // The menu bar (placed by place_menu_bar) and the toolbar row each have a row of
        // their own, so neither covers the other at any width.
        g_console.toolbar_row = new QWidget(this);
        row_ = new QHBoxLayout(g_console.toolbar_row);
        row_->setContentsMargins(0, 0, 0, 0);
        row_->setSpacing(0);
        // The stretch takes the free width and keeps the mail icon at the right edge.
        // place_toolbar() inserts at index 0, to the left of it.
        row_->addStretch(1);
        g_console.mail_icon = new QLabel(g_console.toolbar_row);
        g_console.mail_icon->setPixmap(
            QIcon::fromTheme(QStringLiteral("mail-unread"), style()->standardIcon(QStyle::SP_MessageBoxInformation))
                .pixmap(24, 24));
        g_console.mail_icon->setToolTip(QString::fromStdString(load_string(203)));
        g_console.mail_icon->hide();
        row_->addWidget(g_console.mail_icon);
        column_->addWidget(g_console.toolbar_row);

        g_console.list = new QListWidget(this);
        // With uniform heights Qt need not measure every row, which matters for a list of up to
        // 32000 lines.
        g_console.list->setUniformItemSizes(true);
        g_console.list->setSelectionMode(QAbstractItemView::NoSelection);
        g_console.list->setFocusPolicy(Qt::StrongFocus);
        g_console.list->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
        g_console.list->installEventFilter(this);
        auto* frame = new QVBoxLayout();
        frame->setContentsMargins(4, 4, 4, 4);
        frame->addWidget(g_console.list);
        // Stretch factor 1 gives the list the extra height when the window grows; the toolbar row
        // has factor 0.
        column_->addLayout(frame, 1);
    }
    void place_menu_bar(QMenuBar* bar) { column_->setMenuBar(bar); }
    void place_toolbar(QWidget* toolbar) {
        toolbar->setParent(g_console.toolbar_row);
        row_->insertWidget(0, toolbar, 0, Qt::AlignLeft | Qt::AlignTop);
        toolbar->show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        // Alt-letter shortcuts work with the focus in the list too.
        if (watched == g_console.list && e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->modifiers() & Qt::AltModifier) {
                // The key is posted to the console's own window, and returning true keeps the list
                // from handling it as well.
                post_key_event(hwnd(), k);
                return true;
            }
        }
        return WindowView::eventFilter(watched, e);
    }

private:
    QVBoxLayout* column_ = nullptr;
    QHBoxLayout* row_ = nullptr;
};

// The cast relies on create_console_window() attaching a ConsoleView to this handle. Without a
// view the result is null, which callers test.
ConsoleView* console_view() { return static_cast<ConsoleView*>(view_of(app().console)); }

// ---- sizes ----

void measure_font() {
    // Falls back to the application font while there is no list. The height is ten lines plus 12
    // pixels: a line height of 15 gives 10 * 15 + 12 = 162.
    const QFontMetrics fm(g_console.list ? g_console.list->font() : QApplication::font());
    g_console.avg_char_width = fm.averageCharWidth();
    g_console.line_height = fm.height() + fm.leading();
    g_console.list_height = 10 * g_console.line_height + 12;
}

int menu_height() {
    QMenuBar* bar = menu_bar_of(app().console);
    // The size hint is used because the bar's actual height is not settled before the first
    // layout.
    return bar ? bar->sizeHint().height() : 0;
}

QSize toolbar_size() { return {g_console.toolbar.width, g_console.toolbar.height}; }

// Narrower than this, a menu title or a button would be cut off.
int minimum_width() {
    QMenuBar* bar = menu_bar_of(app().console);
    return std::max(g_console.toolbar.width, bar ? bar->sizeHint().width() : 0);
}

// Computes the size without the window frame. Collapsed, it covers just the menu and toolbar.
// Open, it is 85 average characters wide plus 8 for the list's margins of 4 on either side: at 7
// pixels a character, 85 * 7 + 8 = 603, or minimum_width() if that is larger. The 8 in the height
// is for the top and bottom margins.
QSize client_size(bool collapsed) {
    const QSize tb = toolbar_size();
    if (collapsed) return {minimum_width(), menu_height() + tb.height()};
    const int width = std::max(85 * g_console.avg_char_width + 8, minimum_width());
    return {width, menu_height() + tb.height() + g_console.list_height + 8};
}

// The available area leaves out space the desktop reserves, such as a task bar. The fixed
// rectangle serves when Qt reports no screen.
QRect available_screen() {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Needs the font measured, the menu and toolbar in place and g_console.collapsed set, since
// client_size() depends on them all.
void place_console_at_start() {
    ConsoleView* v = console_view();
    if (!v) return;
    const WindowRect& pos = settings().console.winpos;
    QSize size = client_size(g_console.collapsed);
    // A saved size can enlarge the window but not shrink it below what its contents need. An
    // absent value is -1 and so loses the comparison.
    if (pos.w > size.width()) size.setWidth(pos.w);
    if (pos.h > size.height()) size.setHeight(pos.h);
    const QRect screen = available_screen();
    int x = pos.x, y = pos.y;
    // A position that would push the window over the right or bottom edge falls back to 0. With a
    // 1024 pixel screen and a width of 603, x = 421 is kept and 422 becomes 0. A window wider than
    // the screen makes the limit negative, so x is 0 then too.
    if (x < 0 || x > screen.width() - size.width()) x = 0;
    if (y < 0 || y > screen.height() - size.height()) y = 0;
    v->resize(size);
    v->move(screen.x() + x, screen.y() + y);
}

void toggle_collapsed() {
    ConsoleView* v = console_view();
    g_console.collapsed = !g_console.collapsed;
    g_console.list->setVisible(!g_console.collapsed);
    if (v) {
        const QSize size = client_size(g_console.collapsed);
        // Set before the resize because Qt holds a resize to the minimum size. The zero height
        // lets the collapsed window shrink to its menu and toolbar.
        v->setMinimumSize(minimum_width(), 0);
        v->resize(size);
        if (!g_console.collapsed) {
            // Keep the enlarged console on the screen.
            const QRect screen = available_screen();
            QPoint p = v->pos();
            // Shifts the window left by just the overhang: with a right edge of 1023 and a frame
            // 620 wide, x = 500 becomes 1023 - 620 = 403. The next line does the same for the
            // bottom edge.
            if (p.x() + v->frameGeometry().width() > screen.right()) p.setX(std::max(0, screen.right() - v->frameGeometry().width()));
            if (p.y() + v->frameGeometry().height() > screen.bottom()) p.setY(std::max(0, screen.bottom() - v->frameGeometry().height()));
            v->move(p);
        }
    }
    // Saved at once for the next start. The live state is g_console.collapsed;
    // settings().console.start_hidden keeps the value loaded at start-up.
    write_setting("console", "window", g_console.collapsed ? "hidden" : "visible");
}

void save_window_position() {
    ConsoleView* v = console_view();
    // A minimized window is skipped, so the position stored earlier stays in the file.
    if (!v || is_minimized(app().console)) return;
    const QRect g = v->frameGeometry();
    // Four ints of up to 11 characters, three commas and the terminator need at most 48 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", g.x(), g.y(), g.width(), g.height());
    write_setting("console", "winpos", text);
}

// ---- log list ----

// A busy server logs a line per message; drawing the list for each would cost more than
// the message. Lines go into the list at once and the list is drawn at most every 50 ms.
constexpr int kRepaintMs = 50;

// Runs once for each batch begun by add_line(). The flag is cleared first, so the next line starts
// a new batch with its own timer.
void show_new_lines() {
    g_console.repaint_pending = false;
    if (!g_console.list) return;
    g_console.list->setUpdatesEnabled(true);
    g_console.list->scrollToBottom();
}

// Log sink registered with set_console_line_sink(). It returns false when there is no list or the
// list is full; drop_oldest_line() is the matching callback that makes room.
bool add_line(const std::string& line) {
    if (!g_console.list) return false;
    if (g_console.list->count() >= kMaxConsoleLines) return false;
    // The first line of a batch stops drawing and starts the timer; later ones are just appended.
    // Two hundred lines within 50 ms thus cost one redraw.
    if (!g_console.repaint_pending) {
        g_console.repaint_pending = true;
        g_console.list->setUpdatesEnabled(false);
        // The list is the timer's context object, so Qt drops the call if the list is destroyed
        // first.
        QTimer::singleShot(kRepaintMs, g_console.list, show_new_lines);
    }
    // Latin-1 maps each byte to one character, so log bytes above 127 cannot fail to decode.
    g_console.list->addItem(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    return true;
}

void drop_oldest_line() {
    // takeItem() hands the item to the caller, which must delete it.
    if (g_console.list && g_console.list->count() > 0) delete g_console.list->takeItem(0);
}

// ---- commands ----

// "..\\browser\\tvbrowse.exe" names the program "tvbrowse" here, found next to the suite or
// on PATH.
std::string sibling_path(int string_id) {
    std::string name = load_string(string_id);
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    // The length test leaves a name that is nothing but ".exe" as it is, so it never becomes empty
    // here.
    if (name.size() > 4 && equals_nocase(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return find_companion_program(name);
}

// Enables a sibling's button and menu item when its program can be found. They stay disabled from
// build_menu() until WM_CONSOLE_PROBE_PROGRAMS brings control here.
void probe_sibling_programs() {
    for (const auto& [command, string_id] : kSiblings) console_enable_command(command, !sibling_path(string_id).empty());
}

void start_sibling(int command) {
    for (const auto& [cmd, string_id] : kSiblings) {
        if (cmd != command) continue;
        // The path is looked up again rather than kept from the probe, so a program that has gone
        // since is simply not started. It runs with its own directory as the working directory.
        const std::string path = sibling_path(string_id);
        if (!path.empty()) start_program({path}, std::filesystem::path(path).parent_path().string());
    }
}

// News needs both a configured host and a registered open hook. build_menu() leaves 1013 disabled
// until WM_CONSOLE_CHECK_NEWS runs this.
void check_news_service() {
    const bool on = !settings().news.host.empty() && service_hooks(ServiceKind::News).open;
    console_enable_command(1013, on);
}

// Keeps each service to one window from here: an existing one is restored if minimized and brought
// to the front. Without a window the service's open hook is called, and without a hook nothing
// happens.
void open_or_activate(ServiceKind kind) {
    const Hwnd w = service_window(kind);
    if (w) {
        if (is_minimized(w)) show_window(w, SW_RESTORE);
        set_focus(w);
        if (QWidget* v = view_of(w)) {
            v->raise();
            v->activateWindow();
        }
        return;
    }
    if (const auto& open = service_hooks(kind).open) open(false);
}

void on_command(Hwnd hwnd, int command) {
    switch (command) {
    case 1005:
        if (g_console.list) g_console.list->clear();
        break;
    case 1051: toggle_collapsed(); break;
    // Posted rather than called, so the window is not destroyed while this command is still being
    // handled.
    case 1037: post_message(hwnd, WM_CLOSE, 0, 0); break;
    case 1017:
    case 1018:
    case 1019: start_sibling(command); break;
    case 1014: open_or_activate(ServiceKind::Mail); break;
    case 1013: open_or_activate(ServiceKind::News); break;
    case 1012: open_or_activate(ServiceKind::Ftp); break;
    case 1016:
        if (lpr_hooks().open) lpr_hooks().open(hwnd);
        break;
    case 1900: show_help_context(256); break;
    case 1006: run_settings_dialog(hwnd, 10); break;
    case 1015: run_settings_dialog(hwnd, 103); break;
    case 1022: run_settings_dialog(hwnd, 115); break;
    case 1023: run_settings_dialog(hwnd, 109); break;
    case 1024: run_settings_dialog(hwnd, 110); break;
    case 1025: run_settings_dialog(hwnd, 111); break;
    case 1027: run_settings_dialog(hwnd, 118); break;
    case 1035: select_printer(hwnd); break;
    case 1036: select_printer_font(hwnd); break;
    default: break;
    }
}

// Handles the items added to the system menu as well as the standard ones: 1001 minimizes the
// service windows and the console, 1002 restores the minimized service windows, and 1003 closes
// the service windows and dismisses the lpr dialog while the console stays.
void on_system_command(Hwnd hwnd, unsigned command) {
    const ServiceKind all[] = {ServiceKind::Ftp, ServiceKind::News, ServiceKind::Mail};
    switch (command) {
    case 1001:
        for (ServiceKind k : all)
            if (Hwnd w = service_window(k); w && !is_minimized(w)) post_message(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        show_window(hwnd, SW_MINIMIZE);
        break;
    case 1002:
        for (ServiceKind k : {ServiceKind::News, ServiceKind::Ftp, ServiceKind::Mail})
            if (Hwnd w = service_window(k); w && is_minimized(w)) show_window(w, SW_RESTORE);
        break;
    case 1003:
        for (ServiceKind k : {ServiceKind::News, ServiceKind::Ftp, ServiceKind::Mail})
            if (Hwnd w = service_window(k)) send_message(w, WM_CLOSE, 0, 0);
        if (lpr_hooks().dialog)
            if (Hwnd d = lpr_hooks().dialog(); is_window(d)) send_message(d, WM_COMMAND, make_command(2), 0);
        break;
    case SC_MINIMIZE: show_window(hwnd, SW_MINIMIZE); break;
    case SC_RESTORE: show_window(hwnd, SW_RESTORE); break;
    case SC_CLOSE: post_message(hwnd, WM_CLOSE, 0, 0); break;
    default: break;
    }
}

// Alt letters become the same WM_COMMAND as the menu items. L, M and N first check that their
// command is enabled; P is posted directly and relies on open_or_activate(), which does nothing
// without a hook.
void on_sys_char(Hwnd hwnd, WParam ch) {
    switch (ch) {
    case 'p':
    case 'P': post_message(hwnd, WM_COMMAND, 1012, 0); break;
    case 'l':
    case 'L':
        if (console_command_enabled(1016)) post_message(hwnd, WM_COMMAND, 1016, 0);
        break;
    case 'm':
    case 'M':
        if (console_command_enabled(1014)) post_message(hwnd, WM_COMMAND, 1014, 0);
        break;
    case 'n':
    case 'N':
        if (console_command_enabled(1013)) post_message(hwnd, WM_COMMAND, 1013, 0);
        break;
    default: break;
    }
}

void set_new_mail(bool on) {
    // Acts on changes alone, so repeated reports of the same state neither beep nor show the
    // message again.
    if (on == app().new_mail) return;
    app().new_mail = on;
    if (on) {
        if (is_minimized(app().console)) show_message(app().console, 0, 203);
        else if (g_console.mail_icon) g_console.mail_icon->show();
        message_beep();
    } else if (g_console.mail_icon) {
        g_console.mail_icon->hide();
    }
}

// In dispatch_async mode the timer does no polling. Otherwise the guard turns away a WM_TIMER that
// arrives while comm_poll() is still running, for instance if one of its handlers routes messages.
void poll_sockets() {
    if (settings().console.dispatch_async || g_console.poll_guard) return;
    g_console.poll_guard = true;
    comm_poll();
    g_console.poll_guard = false;
}

// Answers whether the session may end: false when the user keeps a connected service.
bool may_end_session(Hwnd hwnd) {
    if (service_session_active(ServiceKind::Ftp) && !show_message(hwnd, 2, 204)) return false;
    if (service_session_active(ServiceKind::News) && !show_message(hwnd, 2, 205)) return false;
    if (service_session_active(ServiceKind::Mail) && !show_message(hwnd, 2, 206)) return false;
    return true;
}

// Goes through FTP, news and mail in turn, asking only about active sessions and posting WM_CLOSE
// to each window. A refusal returns at once and the console stays, but closes already posted still
// take effect: agreeing for FTP and refusing for news ends FTP alone.
void close_console(Hwnd hwnd) {
    // Set when the user agreed to end an active session; it decides whether the console waits for
    // the service windows below.
    bool confirmed = false;
    if (service_session_active(ServiceKind::Ftp)) {
        if (!show_message(hwnd, 2, 204)) return;
        confirmed = true;
    }
    if (Hwnd w = service_window(ServiceKind::Ftp)) post_message(w, WM_CLOSE, 0, 0);
    if (service_session_active(ServiceKind::News)) {
        if (!show_message(hwnd, 2, 205)) return;
        confirmed = true;
    }
    if (Hwnd w = service_window(ServiceKind::News)) post_message(w, WM_CLOSE, 0, 0);
    if (service_session_active(ServiceKind::Mail)) {
        // Background mail work offers no choice: the user gets a notice and the console stays
        // open.
        const auto& busy = service_hooks(ServiceKind::Mail).background_busy;
        if (busy && busy()) {
            show_message(hwnd, 0, 202);
            return;
        }
        if (!show_message(hwnd, 2, 206)) return;
        confirmed = true;
    }
    if (Hwnd w = service_window(ServiceKind::Mail)) post_message(w, WM_CLOSE, 0, 0);
    if (lpr_hooks().dialog)
        if (Hwnd d = lpr_hooks().dialog(); is_window(d)) send_message(d, WM_CLOSE, 0, 0);
    if (confirmed) {
        // Let the service windows finish their own close protocols.
        auto any_left = [] {
            return service_window(ServiceKind::Ftp) || service_window(ServiceKind::News) ||
                   service_window(ServiceKind::Mail);
        };
        // Messages must keep flowing here, since the closes were posted and are handled by this
        // same loop. The wait comes before destroy_window() because WM_DESTROY posts the quit
        // message.
        route_messages_until([&] { return !any_left(); });
    }
    if (!settings().console.dispatch_async) kill_timer(hwnd, kPollTimer);
    // Must come before destroy_window(), as the position is read from the live view.
    save_window_position();
    destroy_window(hwnd);
}

LResult console_proc(Hwnd hwnd, unsigned msg, WParam wparam, LParam lparam) {
    switch (msg) {
    case WM_COMMAND: on_command(hwnd, command_id(wparam)); return 0;
    case WM_SYSCOMMAND: on_system_command(hwnd, static_cast<unsigned>(wparam)); return 0;
    case WM_SYSCHAR: on_sys_char(hwnd, wparam); return 0;
    case WM_TIMER:
        if (wparam == kPollTimer) poll_sockets();
        return 0;
    case WM_CONSOLE_PROBE_PROGRAMS: probe_sibling_programs(); return 0;
    case WM_CONSOLE_CHECK_NEWS: check_news_service(); return 0;
    case WM_CONSOLE_LOG:
        // The message carries a plain pointer, so the sender's text must stay valid until it is
        // handled.
        if (lparam) console_log(reinterpret_cast<const char*>(lparam));
        return 0;
    case WM_CONSOLE_START_SERVERS: {
        const ServerSettings& s = settings().servers;
        switch_servers(s.ftp_wanted, s.rcp_wanted, s.smtp_wanted);
        return 0;
    }
    case WM_CONSOLE_NEW_MAIL: set_new_mail(wparam != 0); return 0;
    case WM_CLOSE: close_console(hwnd); return 0;
    case WM_QUERYENDSESSION: return may_end_session(hwnd) ? 1 : 0;
    case WM_ENDSESSION:
        // A zero wparam means the session end was called off, so nothing is closed.
        if (wparam) console_end_session();
        return 0;
    case WM_DESTROY:
        stop_sound_server();
        // The callbacks are withdrawn before the widget pointers are cleared, so the log module no
        // longer calls into a list that is going away.
        set_console_line_sink(nullptr);
        set_console_drop_oldest(nullptr);
        g_console.list = nullptr;
        g_console.toolbar_row = nullptr;
        g_console.mail_icon = nullptr;
        g_console.toolbar = {};
        // g_buttons outlives the window, so its button fields are reset along with the toolbar.
        for (ToolbarButton& b : g_buttons) b.button = 0;
        post_quit_message(0);
        return 0;
    default: return 0;
    }
}

// Needs app().console set and the toolbar created, because console_enable_command() updates both
// menu item and button. FTP, mail and lpr depend on their open hooks; news and the siblings start
// disabled until their check messages arrive.
void build_menu(Hwnd hwnd) {
    set_window_menu(hwnd, load_menu("console"));
    append_system_menu_items(hwnd, console_system_menu_items());
    console_enable_command(1012, static_cast<bool>(service_hooks(ServiceKind::Ftp).open));
    console_enable_command(1014, static_cast<bool>(service_hooks(ServiceKind::Mail).open));
    console_enable_command(1013, false);
    console_enable_command(1016, static_cast<bool>(lpr_hooks().open));
    for (int id : {1017, 1018, 1019}) console_enable_command(id, false);
}

}  // namespace

// The order matters. app().console is set first because the helpers look the window up there. The
// view comes before measure_font(), which reads the list's font, and the toolbar before
// build_menu(), which switches its buttons. Placement needs all of these sizes, and the log
// callbacks are registered once the list exists. Returns 0 when the window cannot be created.
Hwnd create_console_window() {
    Hwnd hwnd = create_window("InetConsoleWndClass", app().caption, 0, 0, console_proc);
    if (!hwnd) return 0;
    app().console = hwnd;
    auto* view = new ConsoleView(hwnd);
    attach_view(hwnd, view);
    g_console.toolbar = create_toolbar(hwnd, g_buttons);
    if (QWidget* tb = view_of(g_console.toolbar.window)) view->place_toolbar(tb);
    build_menu(hwnd);
    view->place_menu_bar(menu_bar_of(hwnd));
    view->setMinimumWidth(minimum_width());
    measure_font();
    g_console.collapsed = settings().console.start_hidden;
    g_console.list->setVisible(!g_console.collapsed);
    place_console_at_start();
    set_console_line_sink(add_line);
    set_console_drop_oldest(drop_oldest_line);
    // A second window whose procedure answers 0 to every message; its handle is kept in
    // app().smtp_window.
    app().smtp_window = create_window("InetSmtpWndClass", "", hwnd, 0,
                                      [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
    return hwnd;
}

// Keeps three places in step: the map read by console_command_enabled(), the toolbar button if
// there is one, and the menu item.
void console_enable_command(int command, bool enabled) {
    g_console.enabled[command] = enabled;
    if (ToolbarButton* b = button_for_command(command)) enable_toolbar_button(*b, enabled);
    enable_menu_item(app().console, command, enabled);
}

bool console_command_enabled(int command) {
    auto it = g_console.enabled.find(command);
    return it != g_console.enabled.end() && it->second;
}

// Copies the lines, oldest first, as UTF-8. A logged byte above 127 therefore comes back as two:
// E9 becomes C3 A9. Without a list the result is empty.
std::vector<std::string> console_lines() {
    std::vector<std::string> lines;
    if (!g_console.list) return lines;
    for (int i = 0; i < g_console.list->count(); ++i) lines.push_back(g_console.list->item(i)->text().toStdString());
    return lines;
}

bool console_collapsed() { return g_console.collapsed; }

// Ends everything without asking here; may_end_session() has its say earlier, at
// WM_QUERYENDSESSION. Unlike close_console() it sends the closes instead of posting them, so each
// window handles its own before the next step. The exit sequence then runs while the console still
// exists, and the window position is not saved.
void console_end_session() {
    const Hwnd console = app().console;
    if (!settings().console.dispatch_async) kill_timer(console, kPollTimer);
    for (ServiceKind k : {ServiceKind::Ftp, ServiceKind::News, ServiceKind::Mail})
        if (Hwnd w = service_window(k)) send_message(w, WM_CLOSE, 0, 0);
    if (lpr_hooks().dialog)
        if (Hwnd d = lpr_hooks().dialog(); is_window(d)) send_message(d, WM_CLOSE, 0, 0);
    run_exit_sequence();
    destroy_window(console);
}
