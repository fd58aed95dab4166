/*
 * Builds the mail window's widget and keeps it in step with the mail engine. mail_view_create
 * makes the view, attaches it to its window, adds toolbar and menu, and fills and places it before
 * showing it. From then on the refresh methods copy the engine's panes, toolbar and busy state
 * into the widgets, touching the list and text only when they changed. Input goes the other way:
 * selections, double clicks and letter keys are posted to the window as messages. The view pointer
 * and the button table are shared by the whole file, so it serves one mail view at a time.
 */
#include "mail/views/mail_view.h"

#include "mail/mail_window.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "resources/menus.h"
#include "shell/config.h"
#include "shell/fonts.h"
#include "shell/toolbar.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// A QPointer turns null by itself when the widget is destroyed, so mail_view() never hands out a
// dangling view.
QPointer<MailView> g_view;
ToolbarSize g_toolbar;

// Read (or Next), Save, Reply, Delete, Print, Move, Forward, a gap, Write Mail.
ToolbarButton g_buttons[] = {
    {5090, MAIL_READ_MSG, 0, TBF_BUTTON | TBF_DISABLED, 0},   {5092, MAIL_SAVE, 0, TBF_BUTTON | TBF_DISABLED, 0},
    {5093, MAIL_REPLY, 0, TBF_BUTTON | TBF_DISABLED, 0},  {5094, MAIL_DELETE, 0, TBF_BUTTON | TBF_DISABLED, 0},
    {5095, MAIL_PRINT, 0, TBF_BUTTON | TBF_DISABLED, 0},  {5096, MAIL_MOVE, 0, TBF_BUTTON | TBF_DISABLED, 0},
    {5097, MAIL_FORWARD, 0, TBF_BUTTON | TBF_DISABLED | TBF_GAP, 0},
    {5098, MAIL_WRITE, 0, TBF_BUTTON | TBF_DISABLED | TBF_LAST, 0},
};

// An envelope, with a red mark for new mail, where the desktop's theme has no mail icons.
QIcon drawn_icon(bool new_mail) {
    QIcon icon;
    for (const int size : {16, 32, 48}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // The envelope is laid out on a grid of 16 units and scaled by m. At size 32, m is 2: the
        // body starts at (2, 6) and measures 28 by 20, and the red mark covers the 14 pixels at
        // the top right.
        const qreal m = size / 16.0;
        const QRectF body(m, 3 * m, 14 * m, 10 * m);
        p.setPen(QPen(QColor(60, 60, 60), m));
        p.setBrush(QColor(250, 250, 245));
        p.drawRect(body);
        p.drawPolyline(QPolygonF{body.topLeft(), QPointF(body.center().x(), body.top() + 5.5 * m), body.topRight()});
        if (new_mail) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(220, 30, 30));
            p.drawEllipse(QRectF(9 * m, 0, 7 * m, 7 * m));
        }
        // Painting has to end before the pixmap is copied into the icon.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

QIcon mail_window_icon(bool new_mail) {
    // Both icons are made at the first call and kept. Pixmaps need the running QGuiApplication, so
    // that call cannot come earlier than the application object.
    static const QIcon normal = QIcon::fromTheme(QStringLiteral("internet-mail"), drawn_icon(false));
    static const QIcon fresh = QIcon::fromTheme(QStringLiteral("mail-unread"), drawn_icon(true));
    return new_mail ? fresh : normal;
}

MailView::MailView(Hwnd hwnd) : WindowView(hwnd) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(4, 0, 4, 4);
    body->setSpacing(2);
    list_ = new QListWidget(this);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Lets Qt measure one row instead of each, which keeps long mailboxes quick.
    list_->setUniformItemSizes(true);
    list_->setFont(create_font("MS Sans Serif", 8, true));
    body->addWidget(list_);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    // The text pane takes the spare height; the list has a fixed one, set by
    // apply_font_and_colours.
    body->addWidget(text_, 1);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setProperty("ctlId", 5090);
    auto* fl = new QHBoxLayout(frame);
    fl->setContentsMargins(4, 2, 4, 2);
    status_ = new QLabel(QStringLiteral("No Session"), frame);
    status_->setProperty("ctlId", MAIL_STATUS);
    status_->setFont(create_font("MS Sans Serif", 8, false));
    fl->addWidget(status_);
    body->addWidget(frame);
    column_->addLayout(body, 1);
    QObject::connect(list_, &QListWidget::currentRowChanged, this, [this, hwnd](int row) {
        // Changes made by refresh_panes are not the user's and must not be reported back to the
        // engine.
        if (syncing_) return;
        // The engine is told the row first, so the command posted next meets the new selection.
        mail_select_line(row);
        post_message(hwnd, WM_COMMAND, make_command(MAIL_LIST, LBN_SELCHANGE), 0);
    });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, this,
                     [hwnd] { post_message(hwnd, WM_COMMAND, make_command(MAIL_LIST, LBN_DBLCLK), 0); });
    // Key events go to the pane with the focus, not to the view. Without the filters the list
    // would take a letter as a search for a row starting with it.
    list_->installEventFilter(this);
    text_->installEventFilter(this);
}

// Index 0 puts the toolbar above the panes, and the alignment keeps it at its own size instead of
// stretching it.
void MailView::place_toolbar(QWidget* toolbar) { column_->insertWidget(0, toolbar, 0, Qt::AlignLeft | Qt::AlignTop); }
void MailView::place_menu_bar(QWidget* bar) { column_->setMenuBar(bar); }

bool MailView::eventFilter(QObject* watched, QEvent* event) {
    // The message keys reach the window from the list and the view, as from the window.
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        static const int letters[] = {Qt::Key_D, Qt::Key_F, Qt::Key_M, Qt::Key_N,
                                      Qt::Key_P, Qt::Key_R, Qt::Key_S, Qt::Key_Y};
        // Combinations with Ctrl or Alt stay with the pane. Shift is not tested, so Shift+D counts
        // as D. A letter passed on is consumed here, so the pane does not act on it as well.
        if (!(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
            std::find(std::begin(letters), std::end(letters), k->key()) != std::end(letters)) {
            post_key_event(hwnd(), k);
            return true;
        }
    }
    return WindowView::eventFilter(watched, event);
}

void MailView::changeEvent(QEvent* event) {
    WindowView::changeEvent(event);
    // The user came to the window: activated and shown again, in either order.
    const bool seen = event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange;
    if (seen && isActiveWindow() && !isMinimized()) attention_ = false;
}

void MailView::flash() {
    // A window the user is already looking at needs no mark. Otherwise attention_ stays set until
    // changeEvent finds the window active and not minimized.
    if (isActiveWindow() && !isMinimized()) return;
    attention_ = true;
    QApplication::alert(this, 0);  // until the window is activated again
}

void MailView::refresh_panes() {
    const MailPanes& p = mail_panes();
    // Clearing the list and setting the row both emit currentRowChanged. The flag mutes the
    // handler until the panes agree with the model.
    syncing_ = true;
    // Rebuilding only when the lines differ keeps the list's scroll position through refreshes
    // that change something else.
    if (cache_ != p.lines) {
        list_->setUpdatesEnabled(false);
        list_->clear();
        for (const std::string& l : p.lines) list_->addItem(QString::fromStdString(l));
        list_->setUpdatesEnabled(true);
        cache_ = p.lines;
    }
    // Comes after the rebuild, since clearing the list loses the current row. A selection of -1
    // leaves no row current.
    if (list_->currentRow() != p.selection) list_->setCurrentRow(p.selection);
    // The cache holds the model's text with its carriage returns, so the comparison is like with
    // like. Unchanged text is not set again, which would lose the reader's place and selection.
    if (text_cache_ != p.text) {
        text_cache_ = p.text;
        std::string shown = p.text;
        std::erase(shown, '\r');
        text_->setPlainText(QString::fromStdString(shown));
    }
    status_->setText(QString::fromStdString(p.status));
    syncing_ = false;
}

void MailView::refresh_toolbar() {
    const MailToolbar& t = mail_toolbar();
    const bool busy = mail_state().busy;
    ToolbarButton& first = g_buttons[0];
    // The first button serves two commands: Read with bitmap 5090, Next with 5091. Picture and
    // command are switched together, and only when the state changed.
    const int bitmap = t.next ? 5091 : 5090;
    if (first.bitmap_id != bitmap && first.button) {
        first.bitmap_id = bitmap;
        first.command_id = t.next ? MAIL_NEXT : MAIL_READ_MSG;
        set_button_bitmap(first);
    }
    // t.enabled runs parallel to g_buttons, so the order of both must match. While the engine is
    // busy all buttons are off, whatever the flags say.
    for (int i = 0; i < 8; ++i)
        if (g_buttons[i].button) enable_toolbar_button(g_buttons[i], !busy && t.enabled[static_cast<std::size_t>(i)]);
    setCursor(busy ? Qt::WaitCursor : Qt::ArrowCursor);
}

void MailView::refresh_caption() {
    const MailPanes& p = mail_panes();
    setWindowTitle(QString::fromStdString(p.caption));
    setWindowIcon(mail_window_icon(p.new_mail_icon));
}

void MailView::apply_font_and_colours() {
    const MailSettings& m = settings().mail;
    text_->setFont(font_from_spec(m.font));
    QPalette pal = text_->palette();
    // A colour that is not set leaves the palette's present one alone.
    if (m.forecolor) pal.setColor(QPalette::Text, QColor(m.forecolor->r, m.forecolor->g, m.forecolor->b));
    if (m.backcolor) pal.setColor(QPalette::Base, QColor(m.backcolor->r, m.backcolor->g, m.backcolor->b));
    text_->setPalette(pal);
    const QFontMetrics fm(list_->font());
    // A list_height of 20 is held to 15; with a font 13 pixels high the list becomes 15 * 13 + 8 =
    // 203 pixels.
    const int lines = std::clamp(m.list_height, 2, 15);
    list_->setFixedHeight(fm.height() * lines + 8);
}

void mail_view_create(Hwnd window, bool minimized) {
    auto* v = new MailView(window);
    g_view = v;
    attach_view(window, v);
    // The table outlives a window. Button handles from an earlier one are dropped and the first
    // button is Read again before the new toolbar is made.
    for (ToolbarButton& b : g_buttons) b.button = 0;
    g_buttons[0].bitmap_id = 5090;
    g_buttons[0].command_id = MAIL_READ_MSG;
    g_toolbar = create_toolbar(window, g_buttons);
    if (QWidget* tb = view_of(g_toolbar.window)) v->place_toolbar(tb);
    v->place_menu_bar(menu_bar_of(window));
    set_window_menu(window, load_menu("pop"));
    // findChildren sees only menus that exist, so this follows set_window_menu. The message is
    // sent, not posted, so that the window has handled it before the menu appears.
    for (QMenu* m : menu_bar_of(window)->findChildren<QMenu*>())
        QObject::connect(m, &QMenu::aboutToShow, v, [window] { send_message(window, WM_MAIL_INITMENU, 0, 0); });
    v->apply_font_and_colours();
    v->refresh_caption();
    const MailSettings& m = settings().mail;
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1024, 768);
    int w = m.winsize.first > 0 ? m.winsize.first : 600;
    int h = m.winsize.second > 0 ? m.winsize.second : 460;
    // With no saved width and a toolbar of 700 pixels, 600 is raised to 708, then held to the
    // width of the screen's free area.
    w = std::clamp(std::max(w, g_toolbar.width + 8), 200, area.width());
    h = std::clamp(h, 200, area.height());
    v->resize(w, h);
    // A place outside the screen is replaced by 0 in that direction.
    int x = std::max(0, m.winpos.first), y = std::max(0, m.winpos.second);
    // Positions count from the corner of the free area. In an area 1024 wide, x = 500 with w = 600
    // would end at 1100, so x becomes 0; y is treated separately.
    if (x + w > area.width()) x = 0;
    if (y + h > area.height()) y = 0;
    v->move(area.x() + x, area.y() + y);
    // Filled before it is shown, so the window does not first appear empty.
    v->refresh_panes();
    v->refresh_toolbar();
    show_window(window, minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
}

// Null before the first mail window is created and after the view is destroyed; callers have to
// test it.
MailView* mail_view() { return g_view; }
