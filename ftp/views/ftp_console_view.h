// The FTP console window's widget: it paints the screen model (24 output rows, the
// separator, the input row with its prompt and caret), carries the vertical scroll bar over
// the back-scroll, the "FTP" menu and accepts dropped files. Keys, scrolling and drops become
// messages of the FTP window; the window procedure does the rest.
#pragma once

#include "platform/qt_views.h"

#include <QWidget>

#include <string>

class QScrollBar;
class QTimer;

// The painted text area. Its rows are drawn from ftp_console(); keys go to the window.
class FtpScreen : public QWidget {
public:
    FtpScreen(Hwnd window, QWidget* parent);

    // Character width and row height of the current font.
    int char_width() const { return char_width_; }
    int row_height() const { return row_height_; }
    void set_font_text(const std::string& text);
    void apply_colours();
    // The text drawn on output row `row` (0..23), tabs expanded; the input row's text.
    std::string row_text(int row) const;
    std::string input_row_text() const;
    // Where the caret stands (column on the input row) and whether it is drawn now.
    int caret_column() const;
    bool caret_shown() const { return caret_on_ && hasFocus(); }
    QColor foreground() const { return foreground_; }
    QColor background() const { return background_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    bool focusNextPrevChild(bool) override { return false; }  // Tab is a character here

private:
    void blink();
    Hwnd window_;
    int char_width_ = 8;
    int row_height_ = 16;
    int ascent_ = 12;
    QColor foreground_;
    QColor background_;
    QTimer* blink_timer_ = nullptr;
    bool caret_on_ = true;
};

class FtpConsoleView;

// The FTP window's view, or nullptr when it has none.
FtpConsoleView* ftp_console_view();

// Creates the view of the FTP window: widget, menu, size, position; shows it.
void ftp_view_create(Hwnd window, bool minimized);
// The model changed: repaint and move the scroll bar.
void ftp_view_screen_changed();
// The window's top-left corner; false when it is minimized or has no view.
bool ftp_view_position(int& x, int& y);
// The font for the rest of the run (not written to inet.ini): metrics, size and line width
// are worked out again; the window stays where it is unless it would leave the screen.
void ftp_view_set_font(const std::string& text);
const std::string& ftp_view_font_text();
// [ftp] forecolor / backcolor changed: repaint with them.
void ftp_view_colours_changed();

class FtpConsoleView : public WindowView {
public:
    explicit FtpConsoleView(Hwnd window);
    FtpScreen* screen() const { return screen_; }
    QScrollBar* scroll_bar() const { return scroll_bar_; }
    // Size for the current font and line width; fits the window into the screen's width.
    void fit_to_font();
    void place(int x, int y);
    void sync_scroll_bar();

private:
    FtpScreen* screen_;
    QScrollBar* scroll_bar_;
};
