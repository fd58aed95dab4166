/*
 * Joins the window layer, which knows windows by handle, to Qt widgets. Input events on a view
 * become messages posted to its window, so the window code decides what they mean. In the other
 * direction, install_widget_platform hands over callbacks that find the widget in g_views and
 * change it. Menu state lives in g_menus whether or not a widget exists, and Qt actions only
 * mirror it. Choosing an item leads back to a posted message, like other input, while a matched
 * accelerator is sent directly.
 */
#include "platform/qt_views.h"

#include "platform/clipboard.h"
#include "platform/menu.h"
#include "platform/msgbox.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <map>

void platform_forget_menu(Hwnd hwnd);

// ---- key translation ----

namespace {

// A result of 0 means the key has no code here; post_key_event still posts it, so a character such
// as ';' arrives through the message's text.
unsigned virtual_key(const QKeyEvent* e) {
    const int k = e->key();
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<unsigned>('A' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) {
        // Keypad digits get codes of their own: keypad 5 gives 0x65, while the 5 of the main row
        // gives 0x35.
        if (e->modifiers() & Qt::KeypadModifier) return 0x60 + static_cast<unsigned>(k - Qt::Key_0);
        return static_cast<unsigned>('0' + (k - Qt::Key_0));
    }
    if (k >= Qt::Key_F1 && k <= Qt::Key_F12) return 0x70 + static_cast<unsigned>(k - Qt::Key_F1);
    switch (k) {
    case Qt::Key_Cancel: return VK_CANCEL;  // Ctrl+Break
    case Qt::Key_Pause: return (e->modifiers() & Qt::ControlModifier) ? unsigned{VK_CANCEL} : 0x13u;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Plus: return (e->modifiers() & Qt::KeypadModifier) ? unsigned{VK_ADD} : 0xBBu;
    case Qt::Key_Minus: return (e->modifiers() & Qt::KeypadModifier) ? unsigned{VK_SUBTRACT} : 0xBDu;
    case Qt::Key_Space: return 0x20;
    default: return 0;
    }
}

}  // namespace

void post_key_event(Hwnd hwnd, const QKeyEvent* e) {
    const bool alt = e->modifiers() & Qt::AltModifier;
    const unsigned vk = virtual_key(e);
    QByteArray text = e->text().toLatin1();
    // A letter pressed with Alt may come without text, so its small letter is filled in: for
    // Alt+F, 0x46 - 0x41 + 0x61 is 0x66, which is 'f'.
    if (alt && text.isEmpty() && vk >= 'A' && vk <= 'Z') text.append(static_cast<char>(vk - 'A' + 'a'));
    // Control characters come from the text too (Ctrl-C is 3), as the classic translation did.
    LParam data = e->isAutoRepeat() ? 0x40000001 : 1;
    // translate_accelerator reads this bit. It travels with the message, so it still holds when
    // Ctrl has been released before the message is handled.
    if (e->modifiers() & Qt::ControlModifier) data |= LParam{1} << 28;  // for accelerators
    post_key_message(hwnd, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, data,
                     std::string(text.constData(), static_cast<std::size_t>(text.size())));
}

// ---- WindowView ----

WindowView::WindowView(Hwnd hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {
    // A plain QWidget takes no keyboard focus by default; this lets a click or Tab bring the keys
    // to keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
}

void WindowView::set_accept_files(bool accept) { setAcceptDrops(accept); }

void WindowView::keyPressEvent(QKeyEvent* e) { post_key_event(hwnd_, e); }

void WindowView::closeEvent(QCloseEvent* e) {
    // The window procedure decides; the view closes only through destroy_window.
    e->ignore();
    post_message(hwnd_, WM_CLOSE, 0, 0);
}

void WindowView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Height goes into the upper 16 bits and width into the lower: 800 by 600 gives 0x02580320.
    const auto packed = static_cast<LParam>((height() & 0xFFFF) << 16 | (width() & 0xFFFF));
    post_message(hwnd_, WM_SIZE, isMinimized() ? 1 : 0, packed);
}

void WindowView::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    post_message(hwnd_, WM_MOVE, 0, 0);
}

void WindowView::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange) {
        const bool min = isMinimized();
        // The window state also changes on maximizing, so only a difference from the recorded
        // minimized state counts. The new state is noted before the message is posted.
        if (min != is_minimized(hwnd_)) {
            note_minimized_state(hwnd_, min);
            post_message(hwnd_, WM_SIZE, min ? 1 : 0, 0);
        }
    }
}

void WindowView::mousePressEvent(QMouseEvent* e) {
    QWidget::mousePressEvent(e);
    post_message(hwnd_, WM_LBUTTONDOWN, 0, 0);
}

void WindowView::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void WindowView::dropEvent(QDropEvent* e) {
    // Paths are joined by a newline with none at the end, as in "/a/x\n/a/y". Addresses that are
    // not local files are skipped, and if nothing remains no message is posted.
    std::string paths;
    for (const QUrl& url : e->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        if (!paths.empty()) paths += '\n';
        paths += url.toLocalFile().toStdString();
    }
    if (!paths.empty()) post_message_text(hwnd_, WM_DROPFILES, 0, paths);
    e->acceptProposedAction();
}

// ---- the widget backends ----

namespace {

// QPointer turns null by itself when Qt deletes the widget, for example together with its parent,
// so an entry may outlive its view. Go through live_view, which gives null both for that and for
// an unknown window.
std::map<Hwnd, QPointer<QWidget>> g_views;

QWidget* live_view(Hwnd hwnd) {
    auto it = g_views.find(hwnd);
    return it == g_views.end() ? nullptr : it->second.data();
}

void view_show(Hwnd hwnd, ShowCmd cmd) {
    QWidget* w = live_view(hwnd);
    if (!w) return;
    switch (cmd) {
    case SW_HIDE: w->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE: w->showMinimized(); break;
    case SW_RESTORE:
    case SW_SHOWNORMAL: w->showNormal(); break;
    case SW_SHOW: w->show(); break;
    }
}

// Bits 4 to 7 of the flags choose the icon, bits 0 to 3 the buttons. Returns the id of the chosen
// button, or -1 when no box could be seen.
int present_box(const BoxRecord& box) {
    if (headless()) return -1;
    QMessageBox mb;
    mb.setWindowTitle(QString::fromStdString(box.caption));
    mb.setText(QString::fromStdString(box.text));
    switch (box.flags & 0xF0) {
    case MB_ICONSTOP: mb.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: mb.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: mb.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: mb.setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct Choice { QMessageBox::StandardButton button; int id; };
    std::vector<Choice> choices;
    switch (box.flags & 0x0F) {
    case MB_YESNO: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_YESNOCANCEL: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_RETRYCANCEL: choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: choices = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons buttons;
    for (const auto& c : choices) buttons |= c.button;
    mb.setStandardButtons(buttons);
    // The last choice answers Escape and the window's close button, so the order in the lists
    // above matters: Cancel where there is one, else No, else OK.
    mb.setEscapeButton(choices.back().button);
    exec_in_loop(&mb);
    const auto clicked = mb.standardButton(mb.clickedButton());
    for (const auto& c : choices)
        if (c.button == clicked) return c.id;
    // Reached when the box ended without one of its own buttons being clicked.
    return negative_answer(box.flags);
}

}  // namespace

bool headless() {
    return QGuiApplication::platformName() == QLatin1String("offscreen") ||
           QGuiApplication::platformName() == QLatin1String("minimal");
}

void attach_view(Hwnd hwnd, QWidget* view) {
    g_views[hwnd] = view;
    set_window_view(hwnd, view);
}

QWidget* view_of(Hwnd hwnd) { return live_view(hwnd); }

// The callbacks look the widget up at each call instead of holding it, so a window without a live
// view is simply skipped.
void install_widget_platform() {
    ViewBackend b;
    b.show = view_show;
    b.set_text = [](Hwnd h, const std::string& t) {
        if (QWidget* w = live_view(h)) w->setWindowTitle(QString::fromStdString(t));
    };
    b.enable = [](Hwnd h, bool on) {
        if (QWidget* w = live_view(h)) w->setEnabled(on);
    };
    b.focus = [](Hwnd h) {
        if (QWidget* w = live_view(h)) w->setFocus();
    };
    // The menu record goes first, even for a window that has no view, so a late click on an old
    // action finds no item and posts nothing.
    b.destroyed = [](Hwnd h) {
        platform_forget_menu(h);
        auto it = g_views.find(h);
        if (it == g_views.end()) return;
        if (QWidget* w = it->second.data()) {
            // hide takes the view off the screen at once and, unlike close, does not pass through
            // closeEvent, which would refuse. Deletion waits for the event loop, because this may
            // run inside one of the widget's own event handlers.
            w->hide();
            w->deleteLater();
        }
        g_views.erase(it);
    };
    set_view_backend(std::move(b));
    set_box_presenter(present_box);
    set_beep_sound([] {
        if (!headless()) QApplication::beep();
    });
}

// open returns at once; run_modal_loop then runs until the finished signal sets done. The handler
// refers to local variables, so this function must not return before the dialog has finished.
int exec_in_loop(QDialog* dialog) {
    bool done = false;
    int result = 0;
    QObject::connect(dialog, &QDialog::finished, dialog, [&](int r) {
        result = r;
        done = true;
    });
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();
    run_modal_loop([&done] { return done; });
    return result;
}

// ---- clipboard ----

bool set_clipboard_text(const std::string& text) {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return false;
    // Text is Latin-1 on the program's side, one byte per character, and is converted in both
    // directions. Passing the size keeps text with an embedded NUL whole.
    cb->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    return true;
}

std::optional<std::string> get_clipboard_text() {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return std::nullopt;
    const QMimeData* data = cb->mimeData();
    // Nothing means the clipboard holds no text, for example only an image; an empty text gives an
    // empty string.
    if (!data || !data->hasText()) return std::nullopt;
    return cb->text().toLatin1().toStdString();
}

// ---- menus ----

namespace {

// The program's settings for each command, keyed by id. The record is the authority and action
// only shows it; without a view action is null and queries still work. system decides between
// WM_SYSCOMMAND and WM_COMMAND when the item is chosen.
struct MenuState {
    struct Item {
        std::string text;
        bool enabled = true;
        bool checked = false;
        bool system = false;
        QPointer<QAction> action;
    };
    std::map<int, Item> items;
    QPointer<QMenu> system_menu;
};
std::map<Hwnd, MenuState> g_menus;

// Brings the Qt action in line with the record. setChecked does not emit triggered, so this cannot
// start choose_menu_item again.
void sync_action(const MenuState::Item& it) {
    if (!it.action) return;
    it.action->setEnabled(it.enabled);
    if (it.action->isCheckable()) it.action->setChecked(it.checked);
}

// An empty text is a separator, an entry with children a submenu, anything else a command.
// Commands of all levels go into one flat map, so an id used twice keeps only the last entry.
void build_popup(Hwnd hwnd, MenuState& state, QMenu* menu, const std::vector<MenuItem>& items, bool system) {
    for (const MenuItem& mi : items) {
        if (mi.text.empty()) {
            menu->addSeparator();
            continue;
        }
        if (!mi.items.empty()) {
            QMenu* sub = menu->addMenu(QString::fromStdString(mi.text));
            build_popup(hwnd, state, sub, mi.items, system);
            continue;
        }
        QAction* a = menu->addAction(QString::fromStdString(mi.text));
        a->setCheckable(true);
        const int id = mi.id;
        // Window and id are captured, not a pointer to the item, since set_window_menu may erase
        // the item.
        QObject::connect(a, &QAction::triggered, a, [hwnd, id] { choose_menu_item(hwnd, id); });
        MenuState::Item& it = state.items[id];
        it.text = mi.text;
        it.enabled = !mi.grayed;
        it.checked = mi.checked;
        it.system = system;
        it.action = a;
        sync_action(it);
    }
}

// Fills the same records as build_popup for a window without a view, so enabling, checking and
// choosing by id work with no widget.
void record_items(MenuState& state, const std::vector<MenuItem>& items, bool system) {
    for (const MenuItem& mi : items) {
        if (!mi.items.empty()) {
            record_items(state, mi.items, system);
        } else if (!mi.text.empty()) {
            MenuState::Item& it = state.items[mi.id];
            it.text = mi.text;
            it.enabled = !mi.grayed;
            it.checked = mi.checked;
            it.system = system;
        }
    }
}

// Uses find and not the index operator, so asking about an unknown window or id creates no entry.
MenuState::Item* find_item(Hwnd hwnd, int id) {
    auto m = g_menus.find(hwnd);
    if (m == g_menus.end()) return nullptr;
    auto it = m->second.items.find(id);
    return it == m->second.items.end() ? nullptr : &it->second;
}

}  // namespace

void platform_forget_menu(Hwnd hwnd) { g_menus.erase(hwnd); }

QMenuBar* menu_bar_of(Hwnd hwnd) {
    QWidget* w = live_view(hwnd);
    if (!w) return nullptr;
    auto* bar = w->findChild<QMenuBar*>(QStringLiteral("tv_menubar"), Qt::FindDirectChildrenOnly);
    if (!bar) {
        bar = new QMenuBar(w);
        bar->setObjectName(QStringLiteral("tv_menubar"));
    }
    return bar;
}

void set_window_menu(Hwnd hwnd, const MenuTemplate& menu) {
    MenuState& state = g_menus[hwnd];
    // Drops the old menu's commands; entries added by append_system_menu_items stay known by id.
    for (auto it = state.items.begin(); it != state.items.end();)
        it = it->second.system ? std::next(it) : state.items.erase(it);
    if (QMenuBar* bar = menu_bar_of(hwnd)) {
        bar->clear();
        for (const MenuItem& popup : menu) {
            if (popup.items.empty() && popup.id != 0) {
                // A command on the bar itself ("Write &Mail!").
                QAction* a = bar->addAction(QString::fromStdString(popup.text));
                const int id = popup.id;
                QObject::connect(a, &QAction::triggered, a, [hwnd, id] { choose_menu_item(hwnd, id); });
                MenuState::Item& it = state.items[id];
                it.text = popup.text;
                it.enabled = !popup.grayed;
                it.action = a;
                sync_action(it);
                continue;
            }
            QMenu* m = bar->addMenu(QString::fromStdString(popup.text));
            build_popup(hwnd, state, m, popup.items, false);
        }
    } else {
        for (const MenuItem& popup : menu) {
            if (popup.items.empty() && popup.id != 0) {
                MenuState::Item& it = state.items[popup.id];
                it.text = popup.text;
                it.enabled = !popup.grayed;
            }
            record_items(state, popup.items, false);
        }
    }
}

// May be called more than once: the Window menu is created when needed and later items are added
// to it.
void append_system_menu_items(Hwnd hwnd, const std::vector<MenuItem>& items) {
    MenuState& state = g_menus[hwnd];
    if (QMenuBar* bar = menu_bar_of(hwnd)) {
        // Linux windows have no system menu of the program's own; the items live in a
        // "Window" menu at the end of the menu bar.
        if (!state.system_menu) state.system_menu = bar->addMenu(QStringLiteral("&Window"));
        build_popup(hwnd, state, state.system_menu, items, true);
    } else {
        record_items(state, items, true);
    }
}

void enable_menu_item(Hwnd hwnd, int id, bool enabled) {
    if (MenuState::Item* it = find_item(hwnd, id)) {
        it->enabled = enabled;
        sync_action(*it);
    }
}

void check_menu_item(Hwnd hwnd, int id, bool checked) {
    if (MenuState::Item* it = find_item(hwnd, id)) {
        it->checked = checked;
        sync_action(*it);
    }
}

bool menu_item_exists(Hwnd hwnd, int id) { return find_item(hwnd, id) != nullptr; }

bool menu_item_enabled(Hwnd hwnd, int id) {
    const MenuState::Item* it = find_item(hwnd, id);
    return it && it->enabled;
}

bool menu_item_checked(Hwnd hwnd, int id) {
    const MenuState::Item* it = find_item(hwnd, id);
    return it && it->checked;
}

std::string menu_item_text(Hwnd hwnd, int id) {
    const MenuState::Item* it = find_item(hwnd, id);
    return it ? it->text : std::string();
}

// Clicks on Qt actions and direct calls both end here, so the enabled test covers both. A click on
// an unmarked item makes Qt mark it; sync_action takes the mark off again, and it appears only
// when check_menu_item sets it.
bool choose_menu_item(Hwnd hwnd, int id) {
    MenuState::Item* it = find_item(hwnd, id);
    if (!it || !it->enabled) return false;
    // Check marks belong to the program; undo Qt's own toggle.
    sync_action(*it);
    return post_message(hwnd, it->system ? WM_SYSCOMMAND : WM_COMMAND, static_cast<WParam>(id), 0);
}

// ---- accelerators ----

namespace {
bool g_control_down = false;
}

// A second source for Ctrl, used by translate_accelerator when a key message lacks bit 28.
void note_control_key(bool down) { g_control_down = down; }

bool translate_accelerator(Hwnd target, const std::vector<Accelerator>& table, const Msg& msg) {
    if (msg.message != WM_KEYDOWN) return false;
    // Key-downs carry Ctrl in bit 28 of lParam when the view saw it held.
    const bool ctrl = (msg.lparam & (1 << 28)) != 0 || g_control_down;
    for (const Accelerator& a : table) {
        // Ctrl must match exactly, so an entry for plain F5 does not fire on Ctrl+F5. The first
        // fitting entry wins, and its command is sent, not posted, before true is returned.
        if (a.vk == msg.wparam && a.ctrl == ctrl) {
            send_message(target, WM_COMMAND, static_cast<WParam>(a.command), 0);
            return true;
        }
    }
    return false;
}
