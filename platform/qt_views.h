// The Qt side of the platform: widgets that stand behind windows. Only views include this.
#pragma once

#include "platform/window.h"

#include <QWidget>

class QMenuBar;

// A top-level or child widget that turns its input into messages posted to its window:
// keys (WM_KEYDOWN / WM_SYSKEYDOWN with their text), clicks, closing (WM_CLOSE), size and
// minimize changes, dropped files (WM_DROPFILES with the paths, one per line, as text).
class WindowView : public QWidget {
public:
    explicit WindowView(Hwnd hwnd, QWidget* parent = nullptr);
    Hwnd hwnd() const { return hwnd_; }
    void set_accept_files(bool accept);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    Hwnd hwnd_;
};

// Key event to message: posts WM_KEYDOWN or WM_SYSKEYDOWN (Alt held) to hwnd with the key's
// virtual-key code and its text. Any widget of a view can forward its keys this way.
void post_key_event(Hwnd hwnd, const QKeyEvent* e);

// Installs the widget backends: views follow window state, boxes are shown for real when a
// display exists, beeps sound.
void install_widget_platform();
// True on Qt's offscreen platform (no one can see a window).
bool headless();

void attach_view(Hwnd hwnd, QWidget* view);
QWidget* view_of(Hwnd hwnd);
QMenuBar* menu_bar_of(Hwnd hwnd);  // created on first use for a top-level view
// The widget of a dialog's control by its number (for what the id-based calls do not
// cover, such as hiding a control); null when there is none.
QWidget* dialog_control(Hwnd dlg, int id);
// Runs a Qt dialog or box modally inside the program's own loop; returns its result.
int exec_in_loop(class QDialog* dialog);
