// The mail window on a real X server (run under xvfb-run): at the default size its menu
// titles, toolbar buttons, message list, message view and status line are all shown, inside
// the window, and none covers another.
#include "mail/mail_window.h"
#include "mail/views/mail_view.h"
#include "mail/views/register_views.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QWindow>

namespace {

TEST(MailLayout, MenuToolbarListViewAndStatusAreAllVisibleAndApart) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs a real X server (xvfb-run)";
    install_widget_platform();
    mail_register();
    test::TempDir data;
    // There is no fixture here, so the test points the program at its own empty directory before
    // the configuration is loaded and the window opens.
    app().data_dir = data.str();
    app().config_file = data.str() + "/inet.ini";
    load_configuration(app().config_file, app().data_dir);
    const Hwnd w = mail_window_open(false);
    ASSERT_NE(w, 0u);
    MailView* v = mail_view();
    // The native window does not exist until Qt creates it and is exposed some time later; sizes
    // read before that may not be those of the final layout.
    ASSERT_TRUE(test::pump_until([&] { return v->windowHandle() && v->windowHandle()->isExposed(); }, 20000));
    test::drain_queue();
    QCoreApplication::processEvents();

    std::vector<std::pair<std::string, QRect>> parts;
    const QRect window = v->rect();
    QMenuBar* bar = menu_bar_of(w);
    ASSERT_NE(bar, nullptr);
    for (QAction* a : bar->actions()) {
        const QRect r = bar->actionGeometry(a);
        // Each rectangle is converted to the coordinates of the mail view, since parts with
        // different parents cannot be compared otherwise.
        parts.emplace_back("menu " + a->text().toStdString(), QRect(bar->mapTo(v, r.topLeft()), r.size()));
    }
    EXPECT_EQ(bar->actions().size(), 5);  // File, Edit, Setup, Write Mail!, Help
    int buttons = 0;
    for (QAbstractButton* b : v->findChildren<QAbstractButton*>()) {
        // Hidden buttons are left out here, and the count of 8 below then fails if one that should
        // be shown is missing.
        if (!b->isVisible()) continue;
        ++buttons;
        parts.emplace_back("button " + std::to_string(buttons), QRect(b->mapTo(v, QPoint(0, 0)), b->size()));
    }
    EXPECT_EQ(buttons, 8);
    parts.emplace_back("list", QRect(v->list()->mapTo(v, QPoint(0, 0)), v->list()->size()));
    parts.emplace_back("view", QRect(v->text()->mapTo(v, QPoint(0, 0)), v->text()->size()));
    parts.emplace_back("status", QRect(v->status()->mapTo(v, QPoint(0, 0)), v->status()->size()));
    for (const auto& [name, r] : parts) {
        EXPECT_FALSE(r.isEmpty()) << name << " is not shown";
        EXPECT_TRUE(window.contains(r)) << name << " is cut off: " << r.x() << "," << r.y() << " " << r.width() << "x"
                                        << r.height();
    }
    // Compares each pair once: 5 menu titles, 8 buttons and 3 panes are 16 parts and 120 pairs.
    // Parts that merely touch pass, as their rectangles share no pixel.
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j = i + 1; j < parts.size(); ++j)
            EXPECT_FALSE(parts[i].second.intersects(parts[j].second)) << parts[i].first << " covers " << parts[j].first;
    EXPECT_TRUE(v->list()->isVisible());
    EXPECT_TRUE(v->text()->isVisible());
    EXPECT_GT(v->text()->height(), v->list()->height() / 2);  // the view takes the height left
    // The window is closed and gone before the temporary directory is removed at the end of the
    // test.
    post_message(w, WM_CLOSE, 0, 0);
    test::pump_until([] { return mail_window() == 0; });
}

}  // namespace
