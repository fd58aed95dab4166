// Shows the console on the display in DISPLAY and prints where its menu titles and toolbar
// buttons are, at the default size and after each width named on the command line:
//   size W H
//   menu TITLE X Y W H        (an empty rectangle: the title did not fit)
//   button TEXT X Y W H
//   ext VISIBLE                (the menu bar's overflow button)
// in the console's own coordinates, and then, with the pointer resting on the Mail button,
//   tip TEXT                   (the tip that appeared; "tip -" when none did)
// The data directory is the working directory.
#include "platform/dialog.h"
#include "platform/qt_views.h"
#include "resources/dialogs/dialog_table.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "platform/strings.h"
#include "shell/toolbar.h"
#include "platform/dialog.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QToolButton>
#include <QWindow>

#include <cstdio>
#include <filesystem>

namespace {

void settle(QWidget* w, const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    // Qt's events and the program's own messages (timers among them) both flow.
    while (!done() && t.elapsed() < 10000) {
        Msg m;
        if (peek_message(m)) {
            translate_message(m);
            dispatch_message(m);
        } else {
            wait_for_activity(50);
        }
    }
    QCoreApplication::processEvents();
    (void)w;
}

void print_rect(const char* what, const QString& name, const QRect& r) {
    std::printf("%s %s %d %d %d %d\n", what, QString(name).remove('&').replace(' ', '_').toUtf8().constData(), r.x(),
                r.y(), r.width(), r.height());
}

void report(QWidget* console) {
    std::printf("size %d %d\n", console->width(), console->height());
    auto* bar = console->findChild<QMenuBar*>();
    for (QAction* a : bar->actions())
        if (a->isVisible()) {
            QRect r = bar->actionGeometry(a);
            if (!r.isEmpty()) r.moveTopLeft(bar->mapTo(console, r.topLeft()));
            print_rect("menu", a->text(), r);
        }
    for (QAbstractButton* b : console->findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || b->parentWidget() == bar || qobject_cast<QToolButton*>(b)) continue;
        print_rect("button", b->text(), QRect(b->mapTo(console, QPoint(0, 0)), b->size()));
    }
    bool ext = false;
    for (QToolButton* t : bar->findChildren<QToolButton*>()) ext = ext || t->isVisible();
    std::printf("ext %d\n", ext ? 1 : 0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    set_dialog_layouts(build_dialog_layout);
    install_widget_platform();
    const std::string dir = std::filesystem::current_path().string();
    app().data_dir = dir;
    app().config_file = dir + "/inet.ini";
    app().caption = load_string(100);
    load_configuration(app().config_file, app().data_dir);
    if (!create_console_window()) return 1;
    QWidget* console = view_of(app().console);
    show_window(app().console, SW_SHOWNORMAL);
    settle(console, [&] { return console->windowHandle() && console->windowHandle()->isExposed(); });
    report(console);
    for (int i = 1; i < argc; ++i) {
        const int width = std::atoi(argv[i]);
        console->resize(width, console->height());
        settle(console, [&] { return console->width() == std::max(width, console->minimumWidth()); });
        report(console);
    }
    // The pointer rests on a button of the active console: its tip comes up.
    console->activateWindow();
    settle(console, [] { return QApplication::activeWindow() != nullptr; });
    for (QAbstractButton* b : console->findChildren<QAbstractButton*>())
        if (b->text() == QString::fromStdString(load_string(152))) QCursor::setPos(b->mapToGlobal(b->rect().center()));
    settle(console, [] { return toolbar_tip_window() != 0; });
    const Hwnd tip = toolbar_tip_window();
    std::printf("tip %s\n", tip ? get_dlg_item_text(tip, kToolbarTipText).c_str() : "-");
    return 0;
}
