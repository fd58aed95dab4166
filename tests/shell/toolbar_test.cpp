// The toolbar: buttons from a table, clicks as the record's command, bitmaps, tips.
#include "platform/dialog.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "resources/bitmaps/bitmaps.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "shell/toolbar.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QLabel>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs the toolbar from create_toolbar inside real Qt widgets and checks geometry, painted pixels,
// record flags, sent commands and tip windows. The fixture's owner window collects the ids that
// arrive by WM_COMMAND, which are read once the message queue has been drained. Expected pictures
// are cut from the bitmap strips, three equal images side by side, and both sides of a comparison
// are converted to RGB32 so that QImage equality depends on pixels, not formats. Tip tests control
// activation, pointer and move messages themselves, since each of these can start a tip. The last
// test builds the console window and measures its button spacing.
QImage image_of(int bitmap, int index) {
    const QPixmap strip = load_bitmap(bitmap);
    const int w = strip.width() / 3;
    return strip.copy(index * w, 0, w, strip.height()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Grabs what the widget paints, so a comparison with image_of tests the painting and not just the
// record.
QImage drawn(Hwnd button) {
    return view_of(button)->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Packs x into the low 16 bits and y into the 16 above. The masks keep a negative x out of y's
// bits: point(-1, 5) gives 0x0005FFFF.
LParam point(int x, int y) { return static_cast<LParam>((y & 0xFFFF) << 16 | (x & 0xFFFF)); }

// An owner window with a view, shown and active, recording the commands it gets.
class ToolbarTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_widget_platform();
        reset_message_queue();
        // The callback captures the fixture, so the owner must be destroyed while the fixture
        // still exists; TearDown does that.
        owner = create_window("TestOwner", "owner", 0, 0, [this](Hwnd, unsigned m, WParam w, LParam) -> LResult {
            if (m == WM_COMMAND) commands.push_back(command_id(w));
            return 0;
        });
        view = new WindowView(owner);
        attach_view(owner, view);
        view->resize(400, 100);
        view->show();
        // Tips start only while the owner's window is active, so each test begins with it active.
        activate();
    }
    void TearDown() override {
        destroy_toolbar_classes();
        destroy_window(owner);
        // Runs whatever the destruction left queued before the fixture's members go away.
        test::drain_queue();
    }
    void activate() {
        QApplication::setActiveWindow(view);
        test::drain_queue();
    }
    // Puts the pointer on the button while another window is active (the platform's own
    // enter and move events then start nothing), then makes exactly one move onto it.
    void move_onto(Hwnd button) {
        QWidget* b = view_of(button);
        elsewhere.show();
        QApplication::setActiveWindow(&elsewhere);
        // The owner must have lost the activation before the cursor moves, or the enter event
        // could start the tip timer too early.
        test::drain_queue();
        QCursor::setPos(b->mapToGlobal(b->rect().center()));
        test::drain_queue();
        // A move that arrives while the timer runs shows the tip at once, so a second one must not
        // be sent if activation already started the timer.
        activate();
        // Activation may bring the platform's own enter event over the button: one move.
        if (!timer_running(button, kToolbarTipTimer)) move_again(button);
    }
    // Sends the move straight to the button, without needing the real pointer to change position.
    void move_again(Hwnd button) {
        QWidget* b = view_of(button);
        send_message(button, TB_MOUSEMOVE, 0, point(b->width() / 2, b->height() / 2));
    }
    Hwnd owner = 0;
    WindowView* view = nullptr;
    QWidget elsewhere;
    std::vector<int> commands;
    // Bitmap 1061 with command 4080: the click must send the command, not the bitmap number.
    ToolbarButton table[3] = {
        {1061, 4080, 0, TBF_BUTTON | TBF_GAP, 151},
        {1062, 4081, 0, TBF_BUTTON | TBF_DISABLED, 152},
        {1063, 4082, 0, TBF_BUTTON | TBF_LAST, 0},
    };
};

TEST_F(ToolbarTest, ButtonsArePlacedFromTheTableWithGapsAndSized) {
    // create_toolbar stores each window handle in its record, and the toolbar keeps updating the
    // flags there, so the table has to outlive the buttons.
    const ToolbarSize size = create_toolbar(owner, table);
    const QSize image = image_of(1061, 0).size();
    ASSERT_GT(image.width(), 0);
    // x = 3; after the first button half a width of gap.
    const int xs[] = {3, 3 + image.width() + image.width() / 2, 3 + 2 * image.width() + image.width() / 2};
    // With images 24 wide the buttons stand at 3, 39 and 63, and the toolbar is 63 + 24 + 3 = 90
    // wide.
    for (int i = 0; i < 3; ++i) {
        const Hwnd b = table[i].button;
        ASSERT_TRUE(is_window(b)) << i;
        // The child id is the bitmap number, not the command.
        EXPECT_EQ(get_child_by_id(size.window, table[i].bitmap_id), b);
        EXPECT_EQ(view_of(b)->geometry(), QRect(xs[i], 3, image.width(), image.height())) << i;
        EXPECT_EQ(get_window_text(b), table[i].tip_string_id ? load_string(table[i].tip_string_id) : "");
    }
    EXPECT_EQ(size.width, xs[2] + image.width() + 3);
    EXPECT_EQ(size.height, image.height() + 6);
    EXPECT_EQ(view_of(size.window)->size(), QSize(size.width, size.height));
}

TEST_F(ToolbarTest, ClickSendsTheRecordsCommandAndADisabledButtonIgnoresIt) {
    create_toolbar(owner, table);
    // All three buttons are clicked; 4081 is missing from the result because Qt's click() does
    // nothing on a disabled button.
    for (const ToolbarButton& rec : table) static_cast<QAbstractButton*>(view_of(rec.button))->click();
    test::drain_queue();
    EXPECT_EQ(commands, (std::vector<int>{4080, 4082}));
    // Drawn with the third image, and the record says so.
    EXPECT_EQ(drawn(table[1].button), image_of(1062, 2));
    EXPECT_TRUE(table[1].flags & TBF_DISABLED);
    EXPECT_EQ(drawn(table[0].button), image_of(1061, 0));
    // Enabling must change both the picture and the record's flag.
    enable_toolbar_button(table[1], true);
    EXPECT_EQ(drawn(table[1].button), image_of(1062, 0));
    EXPECT_FALSE(table[1].flags & TBF_DISABLED);
}

TEST_F(ToolbarTest, SetButtonBitmapSwitchesTheButtonToAnotherFunction) {
    const ToolbarSize size = create_toolbar(owner, table);
    const QRect where = view_of(table[0].button)->geometry();
    table[0].bitmap_id = 1064;
    table[0].command_id = 4090;
    // The record is edited first, because this call takes the new bitmap from it. The window stays
    // the same and only its child id moves from 1061 to 1064.
    set_button_bitmap(table[0]);
    test::drain_queue();
    EXPECT_EQ(get_child_by_id(size.window, 1061), 0u);
    ASSERT_EQ(get_child_by_id(size.window, 1064), table[0].button);
    EXPECT_EQ(view_of(table[0].button)->geometry(), where);
    EXPECT_EQ(drawn(table[0].button), image_of(1064, 0));
    static_cast<QAbstractButton*>(view_of(table[0].button))->click();
    test::drain_queue();
    EXPECT_EQ(commands, std::vector<int>{4090});
    // A record flagged disabled gets the disabled image of its new bitmap.
    table[0].bitmap_id = 1065;
    table[0].flags |= TBF_DISABLED;
    set_button_bitmap(table[0]);
    EXPECT_EQ(drawn(table[0].button), image_of(1065, 2));
}

TEST_F(ToolbarTest, TipAppearsAfterTheDelayInYellowAndGoesWhenTheMouseLeaves) {
    create_toolbar(owner, table);
    const Hwnd b = table[0].button;
    move_onto(b);
    EXPECT_TRUE(timer_running(b, kToolbarTipTimer));
    EXPECT_EQ(toolbar_tip_window(), 0u);
    const std::uint32_t start = get_tick_count();
    ASSERT_TRUE(test::pump_until([] { return toolbar_tip_window() != 0; }, 5000));
    // The clock is read after the timer started, so the measured wait can fall a little short of
    // the delay; 50 ms are allowed for that.
    EXPECT_GE(get_tick_count() - start, kToolbarTipDelayMs - 50);
    const Hwnd tip = toolbar_tip_window();
    EXPECT_EQ(get_dlg_item_text(tip, kToolbarTipText), load_string(151));
    auto* label = qobject_cast<QLabel*>(dialog_control(tip, kToolbarTipText));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::Window), QColor(255, 255, 192));
    EXPECT_EQ(QApplication::activeWindow(), view) << "the tip does not take the activation";
    // A move with coordinates outside the button counts as leaving. The tip must be gone when the
    // call returns, as nothing is pumped in between.
    send_message(b, TB_MOUSEMOVE, 0, point(-1, -1));
    EXPECT_EQ(toolbar_tip_window(), 0u);
    EXPECT_FALSE(is_window(tip));
    EXPECT_FALSE(timer_running(b, kToolbarTipTimer));
}

TEST_F(ToolbarTest, ASecondMoveWhileTheTimerRunsShowsTheTipAtOnce) {
    create_toolbar(owner, table);
    move_onto(table[0].button);
    EXPECT_EQ(toolbar_tip_window(), 0u);
    // No messages are pumped after the first move, so the tip must come from this move and not
    // from the timer.
    move_again(table[0].button);
    EXPECT_NE(toolbar_tip_window(), 0u);
}

TEST_F(ToolbarTest, NoTipWhileAButtonIsHeldAndNoneWithoutATipString) {
    create_toolbar(owner, table);
    const Hwnd b = table[0].button;
    move_onto(b);
    send_message(b, WM_LBUTTONDOWN, 0, point(1, 1));
    EXPECT_TRUE(table[0].flags & TBF_PRESSED);
    EXPECT_FALSE(timer_running(b, kToolbarTipTimer));
    move_again(b);
    // Delivers the timer message by hand: even a tick that still arrives after the press must not
    // open a tip.
    send_message(b, WM_TIMER, kToolbarTipTimer, 0);
    EXPECT_EQ(toolbar_tip_window(), 0u);
    send_message(b, TB_LBUTTONUP, 0, point(1, 1));
    EXPECT_FALSE(table[0].flags & TBF_PRESSED);
    move_again(table[2].button);  // no tip string: no timer
    EXPECT_FALSE(timer_running(table[2].button, kToolbarTipTimer));
}

TEST_F(ToolbarTest, NoTipWhenAnotherWindowIsActive) {
    create_toolbar(owner, table);
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    test::drain_queue();
    // The message surely reaches the button, so a missing timer is due to the inactive owner.
    move_again(table[0].button);
    EXPECT_FALSE(timer_running(table[0].button, kToolbarTipTimer));
}

// The console's own table, in its order with its two gaps.
TEST(ConsoleToolbar, IsTheTableInItsOrderWithTwoGaps) {
    install_widget_platform();
    test::TempDir dir;
    // The application state is global, so it is reset first; the paths must be set before the
    // configuration loads, and that before the console is created.
    app() = AppState{};
    app().data_dir = dir.str();
    app().config_file = dir.str() + "/inet.ini";
    load_configuration(app().config_file, app().data_dir);
    ASSERT_NE(create_console_window(), 0u);
    struct Expect {
        int bitmap, command, tip;
    } order[] = {{1064, 1017, 154}, {1062, 1014, 152}, {1061, 1013, 151}, {1065, 1018, 155},
                 {1066, 1019, 156}, {1060, 1012, 150}, {1063, 1016, 153}};
    std::vector<QRect> rects;
    QWidget* console = view_of(app().console);
    for (const Expect& e : order) {
        // Buttons are recognised by their text, which holds the tip string; a missing one stays
        // null and stops the test.
        QAbstractButton* b = nullptr;
        for (auto* w : console->findChildren<QAbstractButton*>())
            if (w->text() == QString::fromStdString(load_string(e.tip))) b = w;
        ASSERT_NE(b, nullptr) << e.tip;
        rects.push_back(b->geometry());
    }
    const int w = rects[0].width();
    for (std::size_t i = 1; i < rects.size(); ++i) {
        // Gaps precede the fourth and seventh buttons. With a width of 24 the steps are 24, 24,
        // 36, 24, 24, 36.
        const bool gap = i == 3 || i == 6;
        EXPECT_EQ(rects[i].x(), rects[i - 1].x() + w + (gap ? w / 2 : 0)) << i;
    }
    destroy_window(app().console);
    test::drain_queue();
}

}  // namespace
