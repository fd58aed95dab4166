/*
 * Paints the FTP console from the shared model in ftp_console() and turns key presses and scroll
 * bar actions into messages for the window. ftp_view_create builds the widget and g_view remembers
 * it; the other hooks reach it through ftp_console_view(), which gives null once the widget or its
 * window is gone. After a font change set_font_text must run before fit_to_font, because the
 * window size and line width come from the character metrics it stores.
 */
#include "ftp/views/ftp_console_view.h"

#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "ftp/views/ftp_menu.h"
#include "platform/menu.h"
#include "shell/config.h"
#include "shell/fonts.h"

#include <QFocusEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kTabColumns = 8;
constexpr int kCaretBlinkMs = 500;
constexpr int kWindowRows = kFtpOutputRows + 2;  // the output rows, the input row and a margin

QPointer<FtpConsoleView> g_view;
std::string g_font_text;
// Needed beside the string because an empty font text is a valid value: it selects the system's
// fixed font.
bool g_font_text_known = false;

// Reads the setting on the first call and then keeps the text. The result is a reference, so
// ftp_view_set_font can replace the text for the rest of the run without touching the settings.
std::string& font_text() {
    if (!g_font_text_known) {
        g_font_text = settings().ftp.font;
        g_font_text_known = true;
    }
    return g_font_text;
}

// Tabs stop every eight columns, as the classic tabbed text output did.
std::string expand_tabs(const char* text, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
        // Pads to the next stop: after "ab" a tab adds 6 blanks, and at column 8 it adds a full 8.
        if (text[i] == '\t') out.append(static_cast<std::size_t>(kTabColumns - static_cast<int>(out.size()) % kTabColumns), ' ');
        else out.push_back(text[i]);
    }
    return out;
}

std::string without_trailing_blanks(std::string s) {
    // For a string of blanks the search gives npos, and npos + 1 wraps to 0, so the whole string
    // is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

QColor colour_or(const std::optional<Colour>& c, const QColor& fallback) {
    return c ? QColor(c->r, c->g, c->b) : fallback;
}

// The area can start away from 0,0, so positions are kept relative to its corner and callers add
// or subtract that corner.
QRect screen_area() {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

// wParam of WM_VSCROLL: the code, and the thumb position in the high word.
WParam scroll_wparam(int code, int position) {
    // Both halves are cut to 16 bits: code 1 with position 3 gives 0x30001.
    return static_cast<WParam>(code & 0xFFFF) | (static_cast<WParam>(position & 0xFFFF) << 16);
}

int scroll_code(int action) {
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub: return SB_LINEUP;
    case QAbstractSlider::SliderSingleStepAdd: return SB_LINEDOWN;
    case QAbstractSlider::SliderPageStepSub: return SB_PAGEUP;
    case QAbstractSlider::SliderPageStepAdd: return SB_PAGEDOWN;
    case QAbstractSlider::SliderToMinimum: return SB_TOP;
    case QAbstractSlider::SliderToMaximum: return SB_BOTTOM;
    case QAbstractSlider::SliderMove: return SB_THUMBTRACK;
    // Actions without a scroll code give -1, and the scroll bar's handler posts nothing for them.
    default: return -1;
    }
}

}  // namespace

// ---- FtpScreen ----

FtpScreen::FtpScreen(Hwnd window, QWidget* parent) : QWidget(parent), window_(window) {
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background before painting, so paintEvent must fill the exposed
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    blink_timer_ = new QTimer(this);
    blink_timer_->setInterval(kCaretBlinkMs);
    connect(blink_timer_, &QTimer::timeout, this, [this] { blink(); });
}

void FtpScreen::set_font_text(const std::string& text) {
    setFont(text.empty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : font_from_spec(text));
    const QFontMetrics fm(font());
    // The lower bound of 1 here and for the row height keeps paintEvent from dividing by zero and
    // the window from shrinking to nothing.
    char_width_ = std::max(1, fm.averageCharWidth());
    row_height_ = std::max(1, fm.height() + std::max(0, fm.leading()));
    ascent_ = fm.ascent();
    updateGeometry();
    update();
}

// The colours are stored, not looked up while painting, so this has to run again after the
// settings change. A colour that is not set falls back to the palette.
void FtpScreen::apply_colours() {
    foreground_ = colour_or(settings().ftp.forecolor, palette().color(QPalette::WindowText));
    background_ = colour_or(settings().ftp.backcolor, palette().color(QPalette::Base));
    update();
}

std::string FtpScreen::row_text(int row) const {
    const FtpConsole& c = ftp_console();
    const int line = c.scroll + row;
    if (row < 0 || row >= kFtpOutputRows || line < 0 || line >= kFtpScreenLines) return {};
    const auto& chars = c.lines[static_cast<std::size_t>(line)];
    // Tabs are expanded before trimming, so tabs at the end of a line disappear along with the
    // blanks.
    return without_trailing_blanks(expand_tabs(chars.data(), std::min(c.line_width, kFtpScreenColumns)));
}

std::string FtpScreen::input_row_text() const {
    const FtpConsole& c = ftp_console();
    // With echo off just the prompt is shown, and the typed text stays hidden.
    return c.echo ? c.prompt + c.input : c.prompt;
}

int FtpScreen::caret_column() const {
    const FtpConsole& c = ftp_console();
    const int prompt = static_cast<int>(c.prompt.size());
    // While a reply is awaited or echo is off the caret rests right after the prompt; otherwise a
    // 5-character prompt and 3 typed characters put it in column 8.
    if (ftp_session().reply_wait != FTP_WAIT_NONE || !c.echo) return prompt;
    return prompt + static_cast<int>(c.input.size());
}

QSize FtpScreen::sizeHint() const {
    return {ftp_console().line_width * char_width_, kWindowRows * row_height_};
}

void FtpScreen::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    p.fillRect(e->rect(), background_);
    p.setPen(foreground_);
    p.setFont(font());
    const int separator = kFtpOutputRows * row_height_;
    p.drawLine(0, separator, kFtpScreenColumns * char_width_, separator);
    // Starts at the first exposed row: with 16-pixel rows, a rectangle beginning at y = 50 starts
    // at row 3.
    for (int row = std::max(0, e->rect().top() / row_height_); row < kFtpOutputRows; ++row) {
        const std::string text = row_text(row);
        // drawText takes the baseline, hence the ascent. Latin-1 turns each byte into one
        // character, which keeps columns and bytes in step.
        if (!text.empty()) p.drawText(0, row * row_height_ + ascent_, QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }
    // The half row of space uses part of the margin in kWindowRows: with 24 rows of 16 pixels the
    // separator lies at 384 and the input row covers 392 to 408 of 416.
    const int input_y = separator + row_height_ / 2;
    const std::string input = input_row_text();
    p.drawText(0, input_y + ascent_, QString::fromLatin1(input.data(), static_cast<qsizetype>(input.size())));
    if (caret_shown()) p.fillRect(caret_column() * char_width_, input_y, std::max(1, char_width_ / 2), row_height_, foreground_);
}

void FtpScreen::keyPressEvent(QKeyEvent* e) { post_key_event(window_, e); }

void FtpScreen::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // Shows the caret at once on gaining focus, whatever phase the last blink stopped in.
    caret_on_ = true;
    // Nobody watches an offscreen caret blink; the idle program stays asleep.
    if (!headless()) blink_timer_->start();
    update();
}

void FtpScreen::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    // caret_on_ may stay true here; caret_shown() also asks for focus, so the repaint removes the
    // caret.
    blink_timer_->stop();
    update();
}

void FtpScreen::blink() {
    caret_on_ = !caret_on_;
    // This rectangle must match the one paintEvent fills for the caret, or parts of it would be
    // left behind.
    update(caret_column() * char_width_, kFtpOutputRows * row_height_ + row_height_ / 2, std::max(1, char_width_ / 2),
           row_height_);
}

// ---- FtpConsoleView ----

FtpConsoleView::FtpConsoleView(Hwnd window) : WindowView(window) {
    setWindowTitle(QStringLiteral("FTP"));
    setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    screen_ = new FtpScreen(window, this);
    scroll_bar_ = new QScrollBar(Qt::Vertical, this);
    scroll_bar_->setRange(0, kFtpScrollMax);
    scroll_bar_->setPageStep(kFtpOutputRows);
    scroll_bar_->setSingleStep(1);
    scroll_bar_->setValue(kFtpScrollMax);
    // Keeps a click on the bar from taking the keyboard away from the text area.
    scroll_bar_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(screen_, 1);
    row->addWidget(scroll_bar_);
    column->addLayout(row, 1);
    setFocusProxy(screen_);
    set_accept_files(true);
    // The scroll bar only asks; the window procedure moves the view and the bar follows.
    connect(scroll_bar_, &QScrollBar::actionTriggered, this, [this, window](int action) {
        const int code = scroll_code(action);
        // Uses sliderPosition() because Qt has already moved it when this signal arrives, while
        // value() still holds the old position.
        if (code >= 0) post_message(window, WM_VSCROLL, scroll_wparam(code, scroll_bar_->sliderPosition()), 0);
    });
}

void FtpConsoleView::fit_to_font() {
    const int cw = screen_->char_width();
    const int rh = screen_->row_height();
    const int bar = scroll_bar_->sizeHint().width();
    const int menu = layout() && layout()->menuBar() ? layout()->menuBar()->sizeHint().height() : 0;
    // Before the window has a frame the difference is zero.
    const int border = std::max(0, frameGeometry().width() - width());
    int width = kFtpScreenColumns * cw + bar;
    int line_width = kFtpScreenColumns;
    // Drops one column at a time until the window is narrower than the screen. With 8-pixel
    // characters, no border and a 640-pixel screen, a width of 656 loses three columns and ends at
    // 632.
    while (width + border >= screen_area().width() && line_width > 1) {
        width -= cw;
        --line_width;
    }
    // The model keeps the reduced width; row_text and sizeHint read it from there.
    ftp_set_line_width(line_width);
    setFixedSize(width, kWindowRows * rh + menu);
}

void FtpConsoleView::place(int x, int y) {
    // 0,0 counts as no position given, and the window is set in from the corner by a frame width
    // and a title bar height.
    if (x == 0 && y == 0) {
        x = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
        y = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    }
    const QRect area = screen_area();
    // Takes the larger of the two sizes, in case the frame geometry is smaller than the widget.
    const QSize outer = frameGeometry().size().expandedTo(size());
    if (y + outer.height() > area.height()) y = outer.height() > area.height() ? 0 : (area.height() - outer.height()) / 2;
    // An axis that would overflow is centred: x = 500 with a 600-pixel window in a 1000-pixel area
    // becomes 200. A window larger than the area starts at 0.
    if (x + outer.width() > area.width()) x = std::max(0, (area.width() - outer.width()) / 2);
    move(area.x() + x, area.y() + y);
}

void FtpConsoleView::sync_scroll_bar() {
    // setValue does not raise actionTriggered, so following the model posts no new scroll message.
    if (scroll_bar_->value() != ftp_console().scroll) scroll_bar_->setValue(ftp_console().scroll);
}

// ---- the hooks ----

FtpConsoleView* ftp_console_view() {
    FtpConsoleView* v = g_view.data();
    // g_view clears itself when the widget is destroyed; the handle test also rejects a view whose
    // window is no longer the current FTP window.
    return v && v->hwnd() == ftp_window() && ftp_window() != 0 ? v : nullptr;
}

void ftp_view_create(Hwnd window, bool minimized) {
    auto* v = new FtpConsoleView(window);
    g_view = v;
    attach_view(window, v);
    v->setWindowTitle(QString::fromStdString(get_window_text(window)));
    // The menu bar must be in the layout before fit_to_font, which adds its height to the window.
    v->layout()->setMenuBar(menu_bar_of(window));
    set_window_menu(window, ftp_menu_template());
    v->screen()->set_font_text(font_text());
    v->screen()->apply_colours();
    v->fit_to_font();
    const FtpOptions o = ftp_get_options();
    // Has to follow fit_to_font, because place() checks the final size against the screen.
    v->place(o.x, o.y);
    v->sync_scroll_bar();
    show_window(window, minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL);
    if (!minimized) v->screen()->setFocus();
}

void ftp_view_screen_changed() {
    FtpConsoleView* v = ftp_console_view();
    if (!v) return;
    v->sync_scroll_bar();
    v->screen()->update();
}

// Gives the position relative to the available screen area, the form place() expects. On false, x
// and y are left as they were.
bool ftp_view_position(int& x, int& y) {
    FtpConsoleView* v = ftp_console_view();
    if (!v || v->isMinimized() || is_minimized(v->hwnd())) return false;
    const QRect area = screen_area();
    x = v->x() - area.x();
    y = v->y() - area.y();
    return true;
}

const std::string& ftp_view_font_text() { return font_text(); }

void ftp_view_set_font(const std::string& text) {
    // Stored even without a view, so a window created later starts with this font.
    font_text() = text;
    FtpConsoleView* v = ftp_console_view();
    if (!v) return;
    v->screen()->set_font_text(text);
    v->fit_to_font();
    // Stay put unless the new size would leave the screen.
    const QRect area = screen_area();
    const QRect frame = v->frameGeometry();
    if (frame.right() > area.right() || frame.bottom() > area.bottom()) v->place(v->x() - area.x(), v->y() - area.y());
    v->update();
}

void ftp_view_colours_changed() {
    if (FtpConsoleView* v = ftp_console_view()) v->screen()->apply_colours();
}
