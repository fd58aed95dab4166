/*
 * Builds a strip of bitmap buttons from a caller's table and runs their pressed look, clicks and
 * hover tip. Each button is a window paired with a Qt view: the view turns Qt mouse events into
 * messages for button_proc, which updates the caller's record and the shared tip state. A click
 * takes another route: it is posted to the toolbar window, whose procedure looks up the record and
 * sends its command to the owner. Button windows hold raw pointers into the table, so its entries
 * must not move while the toolbar exists.
 */
#include "shell/toolbar.h"

#include "platform/dialog.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "resources/bitmaps/bitmaps.h"
#include "shell/app.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr int kTableSlot = 0;   // toolbar window: the button table
constexpr int kRecordSlot = 0;  // button window: its record
constexpr int kMargin = 3;

// Program-wide tip state: one tip at a time.
struct TipState {
    bool timer_running = false;
    Hwnd timer_button = 0;
    bool pressed = false;  // a button is held down
    Hwnd window = 0;       // the tip window
};
TipState g_tip;
bool g_classes_registered = false;

ToolbarButton* record_of(Hwnd button) { return reinterpret_cast<ToolbarButton*>(get_window_data(button, kRecordSlot)); }

// A bitmap holds three images of equal width side by side: normal, pressed, disabled. A strip 72
// pixels wide gives buttons of 24; a bitmap that fails to load gives 0 by 0.
QSize image_size(int bitmap_id) {
    const QPixmap strip = load_bitmap(bitmap_id);
    return strip.isNull() ? QSize(0, 0) : QSize(strip.width() / 3, strip.height());
}

LParam pack_point(QPoint p) {
    // The masks keep a negative coordinate inside its own half: (-1, 5) packs to 0x5FFFF. Without
    // them the sign bits of x would overwrite y.
    return static_cast<LParam>((static_cast<unsigned>(p.y()) & 0xFFFF) << 16 | (static_cast<unsigned>(p.x()) & 0xFFFF));
}

QPoint unpack_point(LParam l) {
    // Going through int16_t restores the sign, so 0xFFFF comes back as -1 and is seen as outside
    // the button.
    return {static_cast<std::int16_t>(l & 0xFFFF), static_cast<std::int16_t>((l >> 16) & 0xFFFF)};
}

// An owner-drawn button: paints one of its bitmap's three images and hands its mouse input
// to the button procedure before Qt's own button handling runs.
class ButtonView : public QAbstractButton {
public:
    ButtonView(Hwnd hwnd, QWidget* parent) : QAbstractButton(parent), hwnd_(hwnd) {
        // Without tracking, Qt reports moves only while a mouse button is held, and hovering would
        // go unnoticed.
        setMouseTracking(true);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        ToolbarButton* rec = record_of(hwnd_);
        const QPixmap strip = load_bitmap(get_control_id(hwnd_));
        if (!rec || strip.isNull()) return;
        int image = 0;
        if (!isEnabled()) {
            // Painting also writes the view's enabled state back into the record, where
            // set_button_bitmap reads it.
            rec->flags |= TBF_DISABLED;
            image = 2;
        } else {
            rec->flags &= ~TBF_DISABLED;
            if ((rec->flags & TBF_PRESSED) || isDown()) image = 1;
        }
        const int w = strip.width() / 3;
        // With a 72-pixel strip, w is 24 and the disabled image is cut out from x = 48.
        QPainter(this).drawPixmap(0, 0, strip, image * w, 0, w, strip.height());
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        moved_to(e->position().toPoint());
        QAbstractButton::mouseMoveEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) send_message(hwnd_, WM_LBUTTONDOWN, 0, pack_point(e->position().toPoint()));
        QAbstractButton::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Sent before the base class runs, because that is where clicked is emitted; the pressed
        // flag is already cleared by then.
        if (e->button() == Qt::LeftButton) send_message(hwnd_, TB_LBUTTONUP, 0, pack_point(e->position().toPoint()));
        QAbstractButton::mouseReleaseEvent(e);
    }
    void enterEvent(QEnterEvent* e) override {
        // Coming onto the button is the first move over it.
        moved_to(e->position().toPoint());
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override {
        // Leaving the button is a move outside it (the classic capture saw that move).
        moved_to(QPoint(-1, -1));
        QAbstractButton::leaveEvent(e);
    }

private:
    // A move is a change of position: the same point reported twice is one move.
    void moved_to(QPoint p) {
        // Repeats must be dropped because on_mouse_at takes a second report while the timer runs
        // as the cue to show the tip. Leaving sets last_ to (-1, -1), so coming back at the same
        // point counts as a move again.
        if (p == last_) return;
        last_ = p;
        send_message(hwnd_, TB_MOUSEMOVE, 0, pack_point(p));
    }
    Hwnd hwnd_;
    QPoint last_{-1, -1};
};

// ---- the tip ----

LResult tip_proc(Hwnd dlg, unsigned msg, WParam, LParam lparam) {
    if (msg != WM_INITDIALOG) return 0;
    auto* d = qobject_cast<QDialog*>(view_of(dlg));
    const Hwnd button = static_cast<Hwnd>(lparam);
    const QWidget* bv = view_of(button);
    auto* label = qobject_cast<QLabel*>(dialog_control(dlg, kToolbarTipText));
    if (!d || !bv || !label) return 1;
    // These flags and the attribute keep the tip from becoming the active window. Otherwise
    // owner_is_active could turn false and the next mouse report would take the tip down.
    d->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    d->setAttribute(Qt::WA_ShowWithoutActivating);
    const QColor yellow(255, 255, 192);
    QPalette pal = d->palette();
    pal.setColor(QPalette::Window, yellow);
    pal.setColor(QPalette::WindowText, Qt::black);
    d->setPalette(pal);
    d->setAutoFillBackground(true);
    label->setPalette(pal);
    label->setAutoFillBackground(true);
    set_dlg_item_text(dlg, kToolbarTipText, get_window_text(button));
    const QFontMetrics fm(label->font());
    const int text_width = fm.horizontalAdvance(label->text());
    const int height = fm.height() + 2;
    // For text 60 pixels wide in a font 14 high, the label is 64 by 16 at (2, 1) and the tip 68 by
    // 18, leaving an even border of 2 at the sides and 1 above and below.
    label->setGeometry(2, 1, text_width + 4, height);
    d->setFixedSize(text_width + 8, height + 2);
    d->move(bv->mapToGlobal(QPoint(0, bv->height() + 2)));
    return 1;
}

void show_tip(Hwnd button) {
    // The button's parent is the toolbar window, and the toolbar's parent is the owner.
    const Hwnd owner = get_parent(get_parent(button));
    g_tip.window = create_modeless_dialog(owner, kToolbarTipDialog, tip_proc, static_cast<LParam>(button));
}

void stop_tip() {
    if (g_tip.timer_running) kill_timer(g_tip.timer_button, kToolbarTipTimer);
    g_tip.timer_running = false;
    g_tip.timer_button = 0;
    if (g_tip.window) {
        const Hwnd tip = g_tip.window;
        // Cleared before the window is destroyed, so a nested call or a look at the tip during
        // destruction finds none.
        g_tip.window = 0;
        destroy_window(tip);
    }
}

bool owner_is_active(Hwnd button) {
    const QWidget* owner = view_of(get_parent(get_parent(button)));
    return owner && QApplication::activeWindow() == owner->window();
}

void on_mouse_at(Hwnd button, QPoint p) {
    ToolbarButton* rec = record_of(button);
    const QWidget* v = view_of(button);
    // Serves mouse moves and timer ticks alike. The first report inside the button starts the
    // timer, and a later one shows the tip unless one is up or a button is held. A report from
    // outside, or while the owner is inactive, cancels timer, tip and pressed look. The timer is
    // not stopped when the tip opens, so a further tick checks the cursor again.
    if (rec && v && owner_is_active(button) && v->rect().contains(p)) {
        if (g_tip.timer_running || g_tip.pressed) {
            if (!g_tip.window && !g_tip.pressed) show_tip(button);
        } else if (rec->tip_string_id) {
            set_timer(button, kToolbarTipTimer, kToolbarTipDelayMs);
            g_tip.timer_running = true;
            g_tip.timer_button = button;
        }
        return;
    }
    stop_tip();
    if (rec) rec->flags &= ~TBF_PRESSED;
    g_tip.pressed = false;
}

LResult button_proc(Hwnd hwnd, unsigned msg, WParam wparam, LParam lparam) {
    switch (msg) {
    case TB_MOUSEMOVE: on_mouse_at(hwnd, unpack_point(lparam)); return 0;
    case WM_TIMER:
        if (wparam == kToolbarTipTimer)
            if (const QWidget* v = view_of(hwnd)) on_mouse_at(hwnd, v->mapFromGlobal(QCursor::pos()));
        return 0;
    case WM_LBUTTONDOWN:
    case TB_LBUTTONUP: {
        const bool down = msg == WM_LBUTTONDOWN;
        if (ToolbarButton* rec = record_of(hwnd)) rec->flags = down ? rec->flags | TBF_PRESSED : rec->flags & ~TBF_PRESSED;
        g_tip.pressed = down;
        // Press and release both end the tip and its timer; it takes a new move over the button to
        // begin again.
        stop_tip();
        return 0;
    }
    case WM_DESTROY:
        // The timer is tied to this window, so g_tip must not keep its handle once the window is
        // gone.
        if (g_tip.timer_button == hwnd) stop_tip();
        return 0;
    default: return 0;
    }
}

LResult toolbar_proc(Hwnd hwnd, unsigned msg, WParam wparam, LParam lparam) {
    if (msg == WM_COMMAND && command_code(wparam) == BN_CLICKED) {
        // The record's command goes to the owner, never the button's control id: the bitmap
        // numbers of some windows are also command numbers of their own.
        const Hwnd button = static_cast<Hwnd>(lparam);
        // Clicks arrive by post, so the button may have been destroyed in the meantime, for
        // example by set_button_bitmap.
        if (const ToolbarButton* rec = is_window(button) ? record_of(button) : nullptr)
            send_message(get_parent(hwnd), WM_COMMAND, make_command(rec->command_id), 0);
    }
    return 0;
}

// Creates the button window and view for a record at x; returns the image width.
int make_button(Hwnd toolbar, ToolbarButton& rec, int x) {
    const QSize size = image_size(rec.bitmap_id);
    const std::string text = rec.tip_string_id ? load_string(rec.tip_string_id) : std::string();
    const Hwnd button = create_window("InetToolbarButton", text, toolbar, rec.bitmap_id, button_proc);
    // The width is returned even on failure, so the buttons that follow keep their places.
    if (!button) return size.width();
    // Stored before the view exists, because painting and mouse handling look the record up
    // through the window.
    set_window_data(button, kRecordSlot, reinterpret_cast<LParam>(&rec));
    auto* view = new ButtonView(button, view_of(toolbar));
    view->setText(QString::fromStdString(text));
    view->setAccessibleName(QString::fromStdString(text));
    view->setGeometry(x, kMargin, size.width(), size.height());
    QObject::connect(view, &QAbstractButton::clicked, view, [toolbar, button] {
        // Posted, not sent: the command may replace this button, and its view must not be deleted
        // while Qt is still inside its release handling.
        post_message(toolbar, WM_COMMAND, make_command(get_control_id(button), BN_CLICKED), static_cast<LParam>(button));
    });
    attach_view(button, view);
    rec.button = button;
    if (rec.flags & TBF_DISABLED) enable_window(button, false);
    view->show();
    return size.width();
}

void register_classes() {
    if (g_classes_registered) return;
    g_classes_registered = true;
    // The main loop offers its messages to the tip window (once per program).
    static const bool offered = (register_modeless_dialog([] { return g_tip.window; }), true);
    (void)offered;
}

}  // namespace

ToolbarSize create_toolbar(Hwnd owner, ToolbarButton* table) {
    QWidget* owner_view = view_of(owner);
    if (!owner_view || !table) return {};
    register_classes();
    // The first record's bitmap sets the height of the whole strip, even if that entry is not a
    // button.
    const int button_height = image_size(table[0].bitmap_id).height();
    const Hwnd toolbar = create_window("InetToolbarWindow", "", owner, 0, toolbar_proc);
    if (!toolbar) return {};
    set_window_data(toolbar, kTableSlot, reinterpret_cast<LParam>(table));
    auto* view = new QWidget(owner_view);
    view->setObjectName(QStringLiteral("toolbar"));
    QPalette pal = view->palette();
    pal.setColor(QPalette::Window, QColor(192, 192, 192));
    view->setPalette(pal);
    view->setAutoFillBackground(true);
    attach_view(toolbar, view);
    // Example: two 24-pixel buttons, the first flagged TBF_GAP, go to x = 3 and x = 3 + 24 + 12 =
    // 39. x ends at 63, and the toolbar is 66 wide.
    int x = kMargin;
    for (ToolbarButton* rec = table;; ++rec) {
        if (rec->flags & TBF_BUTTON) {
            const int width = make_button(toolbar, *rec, x);
            x += width;
            if (rec->flags & TBF_GAP) x += width / 2;
        }
        if (rec->flags & TBF_LAST) break;
    }
    const ToolbarSize size{x + kMargin, button_height + 2 * kMargin, toolbar};
    view->setGeometry(0, 0, size.width, size.height);
    view->setFixedSize(size.width, size.height);
    view->show();
    return size;
}

void set_button_bitmap(ToolbarButton& rec) {
    const Hwnd old = rec.button;
    if (!is_window(old)) return;
    const Hwnd toolbar = get_parent(old);
    const QWidget* old_view = view_of(old);
    // Position and enabled state are read before the old window goes. The new button takes the
    // same x and its neighbours stay put, so an image of another width would leave a gap or
    // overlap.
    const int x = old_view ? old_view->x() : kMargin;
    const bool enabled = is_window_enabled(old) && !(rec.flags & TBF_DISABLED);
    if (g_tip.timer_button == old) stop_tip();
    destroy_window(old);
    // A new button window carries the new bitmap number as its control id.
    if (!enabled) rec.flags |= TBF_DISABLED;
    make_button(toolbar, rec, x);
}

void enable_toolbar_button(ToolbarButton& rec, bool enabled) {
    // The flag is set even when no window exists yet; make_button then applies it.
    rec.flags = enabled ? rec.flags & ~TBF_DISABLED : rec.flags | TBF_DISABLED;
    if (is_window(rec.button)) enable_window(rec.button, enabled);
}

Hwnd toolbar_tip_window() { return is_window(g_tip.window) ? g_tip.window : 0; }

void destroy_toolbar_classes() {
    // Must come before the reset, which would otherwise lose the handles of a running timer and an
    // open tip.
    stop_tip();
    g_tip = TipState{};
    g_classes_registered = false;
}
