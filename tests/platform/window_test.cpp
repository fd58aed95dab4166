// Windows, the queue, timers, boxes, menus and dialogs of the platform layer.
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/message_loop.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

// User and system time of the whole process, all threads included, so only the difference between
// two calls tells anything.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_widget_platform();
        reset_message_queue();
        clear_shown_boxes();
        // The count is taken as a baseline, so windows that outlive a test are told apart from
        // those that were there before it.
        windows_at_start = live_window_count();
    }
    // The locals of the test body are gone by now. A test has to leave no timer running and no
    // window of its own open, or it fails here.
    void TearDown() override {
        test::drain_queue();
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_window_count(), windows_at_start);
    }
    std::size_t windows_at_start = 0;
};

TEST_F(PlatformTest, PostedMessagesArriveInOrderAndDestroyedWindowsGetNothing) {
    test::RecordingWindow a, b;
    post_message(a.hwnd, WM_USER + 1, 1, 0);
    post_message(b.hwnd, WM_USER + 2, 2, 0);
    post_message(a.hwnd, WM_USER + 3, 3, 0);
    // Creation sends messages of its own, so the procedure objects only to numbers above WM_USER,
    // which are the ones this test posts.
    Hwnd gone = create_window("Gone", "", 0, 0, [](Hwnd, unsigned m, WParam, LParam) -> LResult {
        if (m > WM_USER) ADD_FAILURE() << "message for a destroyed window";
        return 0;
    });
    // This message is already queued when the window is destroyed and has to be dropped from the
    // queue; the later post is refused at the call.
    post_message(gone, WM_USER + 4, 0, 0);
    destroy_window(gone);
    EXPECT_FALSE(post_message(gone, WM_USER + 5, 0, 0));
    test::drain_queue();
    ASSERT_EQ(a.count(WM_USER + 1) + a.count(WM_USER + 3), 2u);
    EXPECT_EQ(b.count(WM_USER + 2), 1u);
    std::vector<WParam> order;
    for (const Msg& m : a.got)
        if (m.message > WM_USER) order.push_back(m.wparam);
    EXPECT_EQ(order, (std::vector<WParam>{1, 3}));
}

TEST_F(PlatformTest, PostedTextLivesUntilHandled) {
    std::string seen;
    Hwnd w = create_window("Text", "", 0, 0, [&](Hwnd, unsigned m, WParam, LParam l) -> LResult {
        if (m == WM_USER) seen = reinterpret_cast<const char*>(l);
        return 0;
    });
    {
        std::string temporary = "comm_open: no sockets available!";
        // The string ends with this block, before the queue is run, so the message cannot lean on
        // the caller's buffer.
        post_message_text(w, WM_USER, 0, temporary);
    }
    test::drain_queue();
    EXPECT_EQ(seen, "comm_open: no sockets available!");
    destroy_window(w);
}

TEST_F(PlatformTest, CreationVetoAndChildrenDestroyedWithParent) {
    // A -1 from WM_CREATE makes create_window return 0. The window count in TearDown also shows
    // that nothing of the refused window is left.
    EXPECT_EQ(create_window("Veto", "", 0, 0, [](Hwnd, unsigned m, WParam, LParam) -> LResult {
                  return m == WM_CREATE ? -1 : 0;
              }),
              0u);
    std::vector<std::string> destroyed;
    auto proc = [&](const char* name) {
        // The name is captured by value because the parameter ends when proc returns, while the
        // window procedure is called later.
        return [&destroyed, name](Hwnd, unsigned m, WParam, LParam) -> LResult {
            if (m == WM_DESTROY) destroyed.push_back(name);
            return 0;
        };
    };
    Hwnd parent = create_window("Parent", "", 0, 0, proc("parent"));
    Hwnd child = create_window("Child", "", parent, 7, proc("child"));
    // The test does not kill this timer. TearDown expects none active, so destroying the window
    // has to take it along.
    set_timer(child, 3, 1000);
    EXPECT_EQ(get_child_by_id(parent, 7), child);
    EXPECT_EQ(find_window("Child"), child);
    destroy_window(parent);
    EXPECT_FALSE(is_window(child));
    // The parent hears WM_DESTROY before its child does.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"parent", "child"}));
}

TEST_F(PlatformTest, TimerHasAtMostOneMessageWaitingAndKillWithdrawsIt) {
    test::RecordingWindow w;
    set_timer(w.hwnd, 5, 10);
    // Let the timer run several periods without taking messages from the queue.
    const std::uint32_t until = get_tick_count() + 120;
    while (!tick_reached(until)) wait_for_activity(20);
    // In 120 ms a 10 ms timer passes about twelve periods, yet they share one waiting message.
    EXPECT_EQ(queued_message_count(), 1u);
    kill_timer(w.hwnd, 5);
    // Killing the timer also removes the message that was already queued.
    EXPECT_EQ(queued_message_count(), 0u);
    test::drain_queue();
    EXPECT_EQ(w.count(WM_TIMER), 0u);
}

TEST_F(PlatformTest, KeyDownTranslatesToCharactersAheadOfLaterMessages) {
    test::RecordingWindow w;
    post_key_message(w.hwnd, WM_KEYDOWN, 'A', 1, "a");
    // This message is queued before the key is translated, so WM_CHAR must go in front of the
    // queue to arrive right after its WM_KEYDOWN.
    post_message(w.hwnd, WM_USER, 0, 0);
    post_key_message(w.hwnd, WM_SYSKEYDOWN, 'P', 1, "p");
    test::drain_queue();
    std::vector<unsigned> kinds;
    for (const Msg& m : w.got)
        if (m.message != WM_CREATE) kinds.push_back(m.message);
    EXPECT_EQ(kinds, (std::vector<unsigned>{WM_KEYDOWN, WM_CHAR, WM_USER, WM_SYSKEYDOWN, WM_SYSCHAR}));
}

TEST_F(PlatformTest, RawKeyDownsCarryTheirCharacters) {
    std::vector<std::string> texts;
    Hwnd w = create_window("Raw", "", 0, 0, [&](Hwnd, unsigned m, WParam, LParam) -> LResult {
        if (m == WM_KEYDOWN) texts.push_back(current_key_text());
        return 0;
    });
    post_key_message(w, WM_KEYDOWN, 'A', 1, "A");
    post_key_message(w, WM_KEYDOWN, VK_LEFT, 1, "");
    for (Msg m; peek_message(m);) dispatch_message(m);  // no translation, as for the FTP window
    // The arrow key has no text and must read as empty, not as the "A" of the key before it.
    EXPECT_EQ(texts, (std::vector<std::string>{"A", ""}));
    // The text belongs to the message being handled and is gone once dispatch is over.
    EXPECT_EQ(current_key_text(), "");
    destroy_window(w);
}

TEST_F(PlatformTest, WaitQuarterSecondsKeepsMessagesFlowingWithoutSpinning) {
    test::RecordingWindow w;
    set_timer(w.hwnd, 1, 50);
    const double cpu_before = cpu_seconds();
    const std::uint32_t start = get_tick_count();
    // Four quarters are 1000 ms, which is the lower bound below; the upper bound leaves 500 ms for
    // a slow machine.
    wait_quarter_seconds(4);
    const std::uint32_t waited = get_tick_count() - start;
    const double cpu_used = cpu_seconds() - cpu_before;
    kill_timer(w.hwnd, 1);
    EXPECT_GE(waited, 1000u);
    EXPECT_LT(waited, 1500u);
    // Half of the 20 periods is enough, as ticks that find a message still waiting are merged.
    EXPECT_GE(w.count(WM_TIMER), 10u);  // about 20 periods passed while waiting
    // A loop that polled would use close to a full second of processor time here.
    EXPECT_LT(cpu_used, 0.25) << "the wait should sleep, not poll";
}

TEST_F(PlatformTest, HeadlessBoxesTakeTheirNegativeAnswer) {
    EXPECT_EQ(message_box(0, "q", "c", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(message_box(0, "r", "c", MB_RETRYCANCEL), IDCANCEL);
    EXPECT_EQ(message_box(0, "i", "c", MB_OK), IDOK);
    {
        // The script answers boxes only until the end of this block.
        test::BoxScript yes([](const BoxRecord&) { return IDYES; });
        EXPECT_EQ(message_box(0, "q2", "c", MB_YESNO), IDYES);
    }
    // Boxes answered without a script are recorded too, so the scripted one is fourth, at index 3.
    ASSERT_EQ(shown_boxes().size(), 4u);
    EXPECT_EQ(shown_boxes()[3].text, "q2");
    EXPECT_EQ(shown_boxes()[3].answer, IDYES);
}

TEST_F(PlatformTest, MenuCommandsPostOnlyWhenEnabled) {
    test::RecordingWindow w;
    auto* view = new WindowView(w.hwnd);
    attach_view(w.hwnd, view);
    // Item 11 starts disabled through its fourth field, which is why the first attempt to choose
    // it is refused.
    set_window_menu(w.hwnd, {MenuItem{0, "&File", {MenuItem{10, "&Open", {}, false, false}, MenuItem{11, "&Hash", {}, true, false}}, false, false}});
    append_system_menu_items(w.hwnd, {MenuItem{1001, "Minimi&ze All", {}, false, false}});
    EXPECT_TRUE(choose_menu_item(w.hwnd, 10));
    EXPECT_FALSE(choose_menu_item(w.hwnd, 11));
    enable_menu_item(w.hwnd, 11, true);
    check_menu_item(w.hwnd, 11, true);
    EXPECT_TRUE(menu_item_checked(w.hwnd, 11));
    EXPECT_TRUE(choose_menu_item(w.hwnd, 11));
    EXPECT_TRUE(choose_menu_item(w.hwnd, 1001));
    EXPECT_FALSE(choose_menu_item(w.hwnd, 99));
    test::drain_queue();
    std::vector<std::pair<unsigned, WParam>> got;
    for (const Msg& m : w.got)
        if (m.message == WM_COMMAND || m.message == WM_SYSCOMMAND) got.emplace_back(m.message, m.wparam);
    // System menu items arrive as WM_SYSCOMMAND, the others as WM_COMMAND, and the two refused
    // choices posted nothing.
    EXPECT_EQ(got, (std::vector<std::pair<unsigned, WParam>>{{WM_COMMAND, 10}, {WM_COMMAND, 11}, {WM_SYSCOMMAND, 1001}}));
    EXPECT_TRUE(menu_item_checked(w.hwnd, 11)) << "the program owns the check marks";
}

TEST_F(PlatformTest, ModalDialogIsScriptedByHookAndCancelledWhenNobodyAnswers) {
    std::vector<unsigned> seen;
    auto proc = [&](Hwnd dlg, unsigned m, WParam w, LParam) -> LResult {
        seen.push_back(m);
        // Control 1 ends the dialog with 42 and any other command with 0, so the result tells
        // which way it was closed.
        if (m == WM_COMMAND) end_dialog(dlg, command_id(w) == 1 ? 42 : 0);
        return 0;
    };
    EXPECT_EQ(run_dialog_box(0, 10, proc), 0);  // headless, no hook: cancelled
    EXPECT_NE(std::find(seen.begin(), seen.end(), WM_INITDIALOG), seen.end());
    // The hook is called while the dialog is up. It has to run the queue itself so that the click
    // reaches the procedure and ends the dialog.
    set_dialog_hook([](Hwnd dlg, int resource) {
        EXPECT_EQ(resource, 10);
        EXPECT_TRUE(dialog_has_control(dlg, 1));
        click_dlg_button(dlg, 1);
        test::drain_queue();
    });
    EXPECT_EQ(run_dialog_box(0, 10, proc), 42);
    // The hook is kept between dialogs and would also be there for later tests.
    set_dialog_hook(nullptr);
    EXPECT_EQ(run_dialog_box(0, 9999, proc), 0);  // no such layout
}

}  // namespace
