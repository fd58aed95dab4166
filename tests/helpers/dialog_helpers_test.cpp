/*
 * Checks how a message number and an argument become the text of a box, and how the two box
 * functions turn the user's answer into a result. The text tests call the composer directly. The
 * box test scripts the answer, calls show_error or show_message, and then reads the recorded box
 * back, so records are cleared before each case.
 */
#include "shell/dialog_helpers.h"

#include "platform/msgbox.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(ComposeMessageText, Rule) {
    struct Case {
        int id;
        std::string arg;
        std::string text;
    } cases[] = {
        {307, "lpr daemon", "Unable to connect to lpr daemon"},
        {307, "", "Unable to connect to   "},
        {203, " (3 new)", "New mail has arrived! (3 new)"},
        {203, "", "New mail has arrived!"},
        {0, "just the argument", "just the argument"},
        {0, "", ""},
        // The argument is text, not a format: its own "%s" stays.
        {313, "50%s.txt", "Unable to open '50%s.txt'.  Check the disk drive and try again."},
    };
    for (const Case& c : cases) EXPECT_EQ(compose_message_text(c.id, c.arg), c.text) << c.id << " " << c.arg;
}

TEST(ComposeMessageText, CutTo255WithoutSplittingUtf8) {
    EXPECT_EQ(compose_message_text(0, std::string(300, 'a')), std::string(255, 'a'));
    // 254 letters plus two bytes make 256. A plain cut at 255 would keep the first byte of the
    // last character alone, so both bytes must go and 254 remain.
    const std::string near_end = std::string(254, 'a') + "\xC3\xA9";  // 'é' would straddle 255
    EXPECT_EQ(compose_message_text(0, near_end), std::string(254, 'a'));
    // The limit covers the finished message, fixed words included, not just the argument.
    EXPECT_EQ(compose_message_text(308, std::string(400, 'x')).size(), 255u);
}

TEST(ShowBoxes, CaptionsFlagsAndResults) {
    // A result of 1 means Retry or Yes; an OK gives 0, even though the box was accepted.
    struct Case {
        bool error;
        bool retry;  // show_error
        int kind;    // show_message
        int answer;
        unsigned flags;
        int result;
    } cases[] = {
        {true, false, 0, IDOK, MB_ICONSTOP | MB_OK, 0},
        {true, true, 0, IDRETRY, MB_ICONSTOP | MB_RETRYCANCEL, 1},
        {true, true, 0, IDCANCEL, MB_ICONSTOP | MB_RETRYCANCEL, 0},
        {false, false, MESSAGE_QUESTION, IDYES, MB_YESNO | MB_ICONQUESTION, 1},
        {false, false, MESSAGE_QUESTION, IDNO, MB_YESNO | MB_ICONQUESTION, 0},
        {false, false, MESSAGE_INFORMATION, IDOK, MB_OK | MB_ICONINFORMATION, 0},
    };
    for (const Case& c : cases) {
        clear_shown_boxes();
        // Answers in place of a user; c.answer is the button that the box reports as pressed.
        test::BoxScript script([&](const BoxRecord&) { return c.answer; });
        const int result = c.error ? show_error(7, c.retry, 307, "lpr daemon")
                                   : show_message(7, c.kind, 307, "lpr daemon");
        EXPECT_EQ(result, c.result);
        // Stops the test here if no box was recorded, since front() needs one.
        ASSERT_EQ(shown_boxes().size(), 1u);
        const BoxRecord& box = shown_boxes().front();
        EXPECT_EQ(box.owner, 7u);
        EXPECT_EQ(box.flags, c.flags);
        EXPECT_EQ(box.text, "Unable to connect to lpr daemon");
        EXPECT_EQ(box.caption, c.error ? "Tarnvik Internet Utilities Error" : "Tarnvik Internet Utilities Message");
    }
    clear_shown_boxes();
}

}  // namespace
