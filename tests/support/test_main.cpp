// gtest main with a Qt application; windows are headless (offscreen).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#ifdef TV_TEST_WIDGETS
#include <QApplication>

#include "platform/dialog.h"
#include "resources/dialogs/dialog_table.h"
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The final 0 keeps a platform already named in the environment. This has to run before the
    // application object is built, which picks its platform plugin then.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef TV_TEST_WIDGETS
    QApplication app(argc, argv);
    set_dialog_layouts(build_dialog_layout);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
