/*
 * Builds the news window's widget and keeps it in step with the pane and toolbar models.
 * news_view_create() makes the view, attaches it, adds toolbar and menu, then sizes, places and
 * fills it before showing it. After that, refresh_panes() and refresh_toolbar() copy the models
 * into the widgets, while row changes, shortcuts and letter keys travel the other way as messages
 * posted to the window. syncing_ keeps the two directions apart, so a row set by a refresh is not
 * taken for the user's choice. The button table and the toolbar are file-wide state and serve one
 * view at a time.
 */
#include "news/views/news_view.h"

#include "news/news_window.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "shell/config.h"
#include "shell/fonts.h"
#include "shell/toolbar.h"

#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QStyle>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// A QPointer turns null by itself when the widget is deleted, so news_view() then returns null
// instead of a dangling pointer.
QPointer<NewsView> g_view;

// The ten buttons: bitmap, command; a gap after the third and the ninth.
ToolbarButton g_buttons[] = {
    {4070, NEWS_SHOW_ARTICLES, 0, TBF_BUTTON, 0}, {4072, NEWS_SHOW_GROUPS, 0, TBF_BUTTON, 0},
    {4073, NEWS_PURGE_PARTIAL, 0, TBF_BUTTON | TBF_GAP, 0}, {4075, NEWS_READ, 0, TBF_BUTTON, 0},
    {4077, NEWS_DELETE, 0, TBF_BUTTON, 0}, {4078, NEWS_MARK_UNREAD, 0, TBF_BUTTON, 0},
    {4079, NEWS_SAVE, 0, TBF_BUTTON, 0}, {4080, NEWS_FOLLOWUP, 0, TBF_BUTTON, 0},
    {4081, NEWS_PRINT, 0, TBF_BUTTON | TBF_GAP, 0}, {4074, NEWS_POST, 0, TBF_BUTTON | TBF_LAST, 0},
};
ToolbarSize g_toolbar;

MenuItem item(int id, const char* text) { return MenuItem{id, text, {}, false, false}; }
MenuItem separator() { return MenuItem{}; }

// The key names after the tabs match the shortcuts set up in the NewsView constructor; a key
// changed here has to be changed there too.
MenuTemplate news_menu() {
    return {
        {0, "&File", {item(NEWS_OPEN, "&Open..."), item(NEWS_DOWNLOAD, "&Download..."), item(NEWS_CLOSE, "&Close"),
                      separator(), item(NEWS_EXIT, "E&xit")}, false, false},
        {0, "&Edit", {item(NEWS_COPY, "&Copy")}, false, false},
        {0, "&Setup", {item(NEWS_FONT, "&Font..."), item(NEWS_PRINTER, "Select &Printer..."),
                       item(NEWS_PRINTER_FONT, "Printer F&ont..."), item(NEWS_COLOR_FORE, "&Text Color..."),
                       item(NEWS_COLOR_BACK, "&Background Color...")}, false, false},
        {0, "&Newsgroups", {item(NEWS_SHOW_GROUPS, "Show &Newsgroups\tCtrl+Home"),
                            item(NEWS_SUBSCRIBE, "&Subscribe...\tCtrl++"), item(NEWS_UNSUBSCRIBE, "&Unsubscribe\tCtrl+-"),
                            item(NEWS_RESET, "&Reset"), item(NEWS_PURGE_ALL, "Purge &All\tCtrl+Del"),
                            item(NEWS_PURGE_PARTIAL, "Purge &Partial...\tDel"), item(NEWS_EDIT_KILLFILE, "Edit &Killfile")},
         false, false},
        {0, "&Articles", {item(NEWS_SHOW_ARTICLES, "Show &Articles"), item(NEWS_SHOW_THREADS, "Show &Threads..."),
                          item(NEWS_UNDELETE_LAST, "Undelete &Last"), item(NEWS_UNDELETE_ALL, "Undelete A&ll"),
                          item(NEWS_SEARCH, "Article &Search..."), separator(), item(NEWS_POST, "&Post Article...")},
         false, false},
        {0, "&Help", {item(NEWS_HELP, "&Help")}, false, false},
    };
}

// Posted, not sent: the command runs from the message queue, after the Qt signal or event handler
// that caused it has returned.
void post_command(Hwnd w, int id, unsigned code = 0) { post_message(w, WM_COMMAND, make_command(id, code), 0); }

QListWidget* make_list(QWidget* parent) {
    auto* l = new QListWidget(parent);
    l->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    l->setUniformItemSizes(true);
    QFont f = create_font("MS Sans Serif", 8, true);
    l->setFont(f);
    return l;
}

// The window's size at creation: the height is reduced an article line at a time until it
// fits the screen; the width is widened in steps of 4 until the toolbar fits, then narrowed
// in steps of 4 while wider than the screen.
QSize fitted_size(const NewsSettings& n, const QRect& area, const QWidget* toolbar) {
    // A saved width or height of zero or less counts as not set and gives way to 560 by 460.
    int w = n.winsize.first > 0 ? n.winsize.first : 560;
    int h = n.winsize.second > 0 ? n.winsize.second : 460;
    // At least 1, or the loop below could run for ever. With lines of 16 and a screen height of
    // 768, a height of 800 goes to 784 and then 768, where it stops.
    const int line = std::max(1, QFontMetrics(font_from_spec(n.font)).height());
    while (h > area.height() && h > line) h -= line;
    // For a toolbar 601 wide, a width of 560 grows to 604, the first step of 4 that is not below
    // it. The screen limit is applied last and so wins over the toolbar.
    const int toolbar_width = toolbar ? toolbar->sizeHint().width() : 0;
    while (w < toolbar_width) w += 4;
    while (w > area.width() && w > 4) w -= 4;
    return {w, h};
}

// The saved place when it is nearer the top left than the centred one (and keeps the window
// on the screen), else centred.
QPoint placed(const NewsSettings& n, const QRect& area, const QSize& size) {
    // Coordinates here count from the top left of the area, which the caller adds. For a 560 by
    // 460 window in 1024 by 768 the centred place is (232, 154): a saved (100, 100) is kept, while
    // (400, 100) lies right of centre and gives way to it.
    const QPoint centre(std::max(0, (area.width() - size.width()) / 2), std::max(0, (area.height() - size.height()) / 2));
    int x = std::max(0, n.winpos.first), y = std::max(0, n.winpos.second);
    // A coordinate that would push the window over the edge becomes 0, which then passes the
    // comparison with the centre. In the same area a saved (700, 50) ends as (0, 50).
    if (x + size.width() > area.width()) x = 0;
    if (y + size.height() > area.height()) y = 0;
    if (x <= centre.x() && y <= centre.y()) return {x, y};
    return centre;
}

}  // namespace

NewsView::NewsView(Hwnd hwnd) : WindowView(hwnd) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The toolbar comes in create(), once the window has this view.
    toolbar_row_ = new QHBoxLayout;
    toolbar_row_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(toolbar_row_);
    lists_ = new QStackedWidget(this);
    groups_ = make_list(lists_);
    articles_ = make_list(lists_);
    lists_->addWidget(groups_);
    lists_->addWidget(articles_);
    layout->addWidget(lists_);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    // The stretch of 1 gives the article text the spare height; the lists above it get a fixed
    // height in apply_font_and_colours().
    layout->addWidget(text_, 1);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Sunken);
    auto* fl = new QHBoxLayout(frame);
    fl->setContentsMargins(4, 2, 4, 2);
    status_ = new QLabel(QStringLiteral("No Session"), frame);
    status_->setFont(create_font("MS Sans Serif", 8, false));
    fl->addWidget(status_);
    layout->addWidget(frame);
    for (QListWidget* l : {groups_, articles_}) {
        const int pane = l == groups_ ? NEWS_GROUP_PANE : NEWS_ARTICLE_PANE;
        QObject::connect(l, &QListWidget::currentRowChanged, this, [this, hwnd, l, pane](int row) {
            // refresh_panes() clears lists and sets rows, which fires this signal as well. Without
            // this check those rows would be written back to the model and posted as user
            // selections.
            if (syncing_) return;
            // The new row goes into the model at once and the message follows through the queue,
            // so the selection is already in place when the window handles it.
            if (l == groups_) news_select_group_line(row);
            else news_select_article_line(row);
            post_command(hwnd, pane, LBN_SELCHANGE);
        });
        QObject::connect(l, &QListWidget::itemDoubleClicked, this,
                         [hwnd, pane] { post_command(hwnd, pane, LBN_DBLCLK); });
        l->installEventFilter(this);
    }
    text_->installEventFilter(this);
    const struct {
        QKeySequence key;
        int command;
    } accelerators[] = {{QKeySequence(Qt::CTRL | Qt::Key_Home), NEWS_SHOW_GROUPS},
                        {QKeySequence(Qt::CTRL | Qt::KeypadModifier | Qt::Key_Plus), NEWS_SUBSCRIBE},
                        {QKeySequence(Qt::CTRL | Qt::KeypadModifier | Qt::Key_Minus), NEWS_UNSUBSCRIBE},
                        {QKeySequence(Qt::CTRL | Qt::Key_Delete), NEWS_PURGE_ALL},
                        {QKeySequence(Qt::Key_Delete), NEWS_PURGE_PARTIAL}};
    for (const auto& a : accelerators) {
        auto* s = new QShortcut(a.key, this);
        const int command = a.command;
        QObject::connect(s, &QShortcut::activated, this, [hwnd, command] {
            // The shortcut follows the state of its menu item, so a key cannot start a command
            // that the menu shows as disabled.
            if (menu_item_enabled(hwnd, command)) post_command(hwnd, command);
        });
    }
}

bool NewsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        const int key = k->key();
        // The letter keys of the reader go to the window while a pane has the focus.
        if (key == Qt::Key_R || key == Qt::Key_N || key == Qt::Key_D || key == Qt::Key_U || key == Qt::Key_S ||
            key == Qt::Key_F || key == Qt::Key_P) {
            // With Ctrl held the key goes on to the widget as usual. Otherwise it is consumed,
            // which also stops the list from using the letter to search for a row.
            if (!(k->modifiers() & Qt::ControlModifier)) {
                post_key_event(hwnd(), k);
                return true;
            }
        }
    }
    // Entering the article list posts a selection change even if the row is the same, since
    // currentRowChanged stays silent in that case. The event itself still goes on to the base
    // class.
    if (event->type() == QEvent::FocusIn && watched == articles_ && !syncing_)
        post_command(hwnd(), NEWS_ARTICLE_PANE, LBN_SELCHANGE);
    return WindowView::eventFilter(watched, event);
}

// cache is a copy of the lines the list now shows, so equal lines cost only a comparison. The
// list's items must not be changed elsewhere, or the cache would no longer describe them.
void NewsView::sync_list(QListWidget* list, std::vector<std::string>& cache, const std::vector<std::string>& lines,
                         int selection) {
    if (cache != lines) {
        list->setUpdatesEnabled(false);
        // Lines added at the end (a batch of headers) are appended; anything else rebuilds.
        const bool appended = lines.size() >= cache.size() && std::equal(cache.begin(), cache.end(), lines.begin());
        if (!appended) list->clear();
        QStringList add;
        for (std::size_t i = appended ? cache.size() : 0; i < lines.size(); ++i) add << QString::fromStdString(lines[i]);
        list->addItems(add);
        list->setUpdatesEnabled(true);
        cache = lines;
    }
    // Done after the lines are in, because a row that does not exist yet cannot be made current.
    // It also runs when only the selection has changed; -1 leaves no current row.
    if (list->currentRow() != selection) list->setCurrentRow(selection);
}

void NewsView::refresh_panes() {
    const NewsPanes& p = news_panes();
    // Must stay set until both lists have been brought up to date, as their row signals fire
    // during these calls.
    syncing_ = true;
    sync_list(groups_, group_cache_, p.group_lines, p.group_selection);
    sync_list(articles_, article_cache_, p.article_lines, p.article_selection);
    lists_->setCurrentWidget(p.article_list_shown ? articles_ : groups_);
    if (text_cache_ != p.article_text) {
        // The cache keeps the model's text with its carriage returns, so the next comparison is
        // like with like; only the displayed copy loses them. Skipping equal text spares the
        // reader's scroll position and selection, which setPlainText() would reset.
        text_cache_ = p.article_text;
        std::string shown = p.article_text;
        std::erase(shown, '\r');
        text_->setPlainText(QString::fromStdString(shown));
    }
    status_->setText(QString::fromStdString(p.status));
    syncing_ = false;
}

void NewsView::refresh_toolbar() {
    const NewsToolbar& t = news_toolbar();
    const bool busy = news_session().busy;
    if (!g_toolbar.window) return;
    for (int i = 0; i < 10; ++i) {
        ToolbarButton& b = g_buttons[i];
        // Buttons 0 and 3 carry one of two commands, each with its own bitmap.
        const int bitmap = i == 0 ? (t.threads ? 4071 : 4070) : i == 3 ? (t.next ? 4076 : 4075) : b.bitmap_id;
        // Buttons other than 0 and 3 compare with their own bitmap and never get in here. For
        // those two, bitmap and command change together, so a button's picture and its action stay
        // matched.
        if (bitmap != b.bitmap_id) {
            b.bitmap_id = bitmap;
            b.command_id = t.command(i);
            set_button_bitmap(b);
        }
        // While the session is busy the whole toolbar is disabled, whatever the model says of the
        // single buttons.
        enable_toolbar_button(b, !busy && t.enabled[static_cast<std::size_t>(i)]);
    }
    // The hourglass while busy, except over the article list and the article pane.
    setCursor(busy ? Qt::WaitCursor : Qt::ArrowCursor);
    groups_->setCursor(busy ? Qt::WaitCursor : Qt::ArrowCursor);
    articles_->setCursor(Qt::ArrowCursor);
    text_->viewport()->setCursor(Qt::IBeamCursor);
}

void NewsView::apply_font_and_colours() {
    const NewsSettings& n = settings().news;
    text_->setFont(font_from_spec(n.font));
    QPalette pal = text_->palette();
    // A colour that is not set leaves the palette entry as it is.
    if (n.forecolor) pal.setColor(QPalette::Text, QColor(n.forecolor->r, n.forecolor->g, n.forecolor->b));
    if (n.backcolor) pal.setColor(QPalette::Base, QColor(n.backcolor->r, n.backcolor->g, n.backcolor->b));
    text_->setPalette(pal);
    const QFontMetrics fm(groups_->font());
    // Room for list_height rows plus 8 pixels: with a line height of 16 and 6 rows, 104. Measuring
    // the group list is enough, since make_list() gives both lists the same font.
    lists_->setFixedHeight(fm.height() * n.list_height + 8);
}

void news_view_create(Hwnd window, bool minimized) {
    auto* v = new NewsView(window);
    g_view = v;
    attach_view(window, v);
    v->setWindowTitle(QStringLiteral("Tarnvik News"));
    // Icon 302: the desktop's news reader icon, drawn when the window is minimized.
    v->setWindowIcon(QIcon::fromTheme(QStringLiteral("internet-news-reader"),
                                      v->style()->standardIcon(QStyle::SP_FileDialogContentsView)));
    v->layout()->setMenuBar(menu_bar_of(window));
    // g_buttons outlives the view, so an earlier window may have left the other bitmap and command
    // in buttons 0 and 3. They go back to their starting values before the toolbar is made from
    // them.
    g_buttons[0].bitmap_id = 4070;
    g_buttons[0].command_id = NEWS_SHOW_ARTICLES;
    g_buttons[3].bitmap_id = 4075;
    g_buttons[3].command_id = NEWS_READ;
    g_toolbar = create_toolbar(window, g_buttons);
    if (QWidget* tb = view_of(g_toolbar.window)) v->place_toolbar(tb);
    set_window_menu(window, news_menu());
    QObject::connect(menu_bar_of(window), &QMenuBar::triggered, v, [] {});
    // Has to follow set_window_menu(), which supplies the menus found here. WM_INITMENU is sent,
    // not posted, so the window can set the item states before the menu appears.
    for (QMenu* m : menu_bar_of(window)->findChildren<QMenu*>())
        QObject::connect(m, &QMenu::aboutToShow, v, [window] { send_message(window, WM_INITMENU, 0, 0); });
    v->apply_font_and_colours();
    const NewsSettings& n = settings().news;
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1024, 768);
    // The size needs the finished toolbar and the chosen fonts, and the place needs the size,
    // which fixes the order of these steps.
    const QSize size = fitted_size(n, area, view_of(g_toolbar.window));
    v->resize(size);
    v->move(area.topLeft() + placed(n, area, size));
    v->refresh_panes();
    v->refresh_toolbar();
    show_window(window, minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
}

NewsView* news_view() { return g_view; }
// g_toolbar keeps its last handle after the view is gone, so the view decides whether it is given
// out.
Hwnd news_view_toolbar() { return g_view ? g_toolbar.window : 0; }

// Giving a widget a new parent hides it, hence the show() at the end. The stretch after it keeps
// the toolbar at the left edge.
void NewsView::place_toolbar(QWidget* toolbar) {
    toolbar->setParent(this);
    toolbar_row_->addWidget(toolbar, 0, Qt::AlignLeft | Qt::AlignTop);
    toolbar_row_->addStretch();
    toolbar->show();
}
