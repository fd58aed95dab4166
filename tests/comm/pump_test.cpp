// The wait-loop pump: one message at top level, the whole queue when nested.
#include "comm/comm.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Queues messages or a quit by hand, calls pump_messages, then checks what was handled and what is
// still queued. Each test starts from a reset queue; TearDown drains what is left and requires
// that no timer is still active.
constexpr unsigned kFirst = WM_USER + 1;
constexpr unsigned kSecond = WM_USER + 2;
constexpr unsigned kThird = WM_USER + 3;

class PumpTest : public ::testing::Test {
protected:
    void SetUp() override { reset_message_queue(); }
    void TearDown() override {
        test::drain_queue();
        EXPECT_EQ(active_timer_count(), 0u);
    }
};

TEST_F(PumpTest, TopLevelPumpHandlesOneMessage) {
    test::RecordingWindow w;
    for (unsigned m : {kFirst, kSecond, kThird}) post_message(w.hwnd, m, 0, 0);

    pump_messages();

    EXPECT_EQ(w.count(kFirst), 1u);
    EXPECT_EQ(w.count(kSecond) + w.count(kThird), 0u);
    EXPECT_EQ(queued_message_count(), 2u);
}

TEST_F(PumpTest, PumpInsideAHandlerDrainsTheQueue) {
    std::vector<unsigned> seen;
    const Hwnd w = create_window("PumpNester", "", 0, 0, [&](Hwnd, unsigned m, WParam, LParam) -> LResult {
        // Lower messages stay out of seen, which is compared exactly.
        if (m < WM_USER) return 0;
        seen.push_back(m);
        // Runs inside the handling of the first message, so this nested call must take the other
        // two before the outer one returns.
        if (m == kFirst) pump_messages();
        return 0;
    });
    for (unsigned m : {kFirst, kSecond, kThird}) post_message(w, m, 0, 0);

    pump_messages();

    EXPECT_EQ(seen, (std::vector<unsigned>{kFirst, kSecond, kThird}));
    EXPECT_EQ(queued_message_count(), 0u);
    destroy_window(w);
}

TEST_F(PumpTest, QuitTakenByThePumpIsPostedAgain) {
    post_quit_message(7);

    pump_messages();

    Msg m;
    // The quit must still be queued with its exit code, for an outer loop to find.
    ASSERT_TRUE(peek_message(m));
    EXPECT_EQ(m.message, static_cast<unsigned>(WM_QUIT));
    EXPECT_EQ(m.wparam, 7u);
}

}  // namespace
