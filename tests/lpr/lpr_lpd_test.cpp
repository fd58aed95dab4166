// The lpr dialog against LPRng's lpd: what the daemon spooled is what the user printed.
#include "lpr/lpr_job.h"
#include "platform/clipboard.h"
#include "platform/dialog.h"
#include "tests/lpr/dialog_driver.h"
#include "tests/lpr/lpd_peer.h"

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace lprtest {
namespace {

// Drives the print dialog from start to end against a running lpd and compares what the daemon
// spooled with what was printed. A test opens the dialog, prepares files or the clipboard, starts
// printing by button or drop, and then collects the finished jobs through spooled(). Both the job
// data and the fields from the control file are checked, so conversion, naming and port choice are
// covered together. The daemon starts after the dialog's base set-up and stops after its
// tear-down.
constexpr int kSpoolWaitMs = 20000;  // a safety net: LPRng prints to its file in milliseconds

class LprToLpd : public LprDialogTest {
protected:
    void SetUp() override {
        LprDialogTest::SetUp();
        lpd = std::make_unique<LpdPeer>();  // under the host name the test has set
        // A fatal failure in SetUp keeps the test body from running, so no test prints to a daemon
        // that did not start.
        ASSERT_EQ(lpd->error(), "");
    }
    // The jobs the daemon has finished once n of them are there.
    std::vector<SpooledJob> spooled(std::size_t n) {
        std::vector<SpooledJob> jobs;
        // The list is fetched anew on every pass, and the wait also ends when there are more than
        // n jobs; the exact count is checked afterwards. After a time-out the list can be shorter
        // than n, so callers check its size before they index it.
        test::pump_until([&] { return (jobs = lpd->finished_jobs()).size() >= n; }, kSpoolWaitMs);
        EXPECT_EQ(jobs.size(), n) << lpd->log();
        return jobs;
    }
    // The base class cleans up the dialog first, while the daemon is still running.
    void TearDown() override {
        LprDialogTest::TearDown();
        lpd.reset();
    }
    std::unique_ptr<LpdPeer> lpd;
};

TEST_F(LprToLpd, TextFileIsSpooledWithLineFeedsOnlyUpToCtrlZ) {
    open_dialog();
    file("notes.txt", "first\r\nsecond\r\nlone\rcr\r\n\x1a not sent\r\n");
    print_file("notes.txt");
    EXPECT_EQ(status(), "Printed OK");
    const auto jobs = spooled(1);
    ASSERT_EQ(jobs.size(), 1u);
    const SpooledJob& job = jobs[0];
    EXPECT_EQ(job.data, "first\nsecond\nlone\rcr\n");
    EXPECT_EQ(job.field("number"), "001");
    EXPECT_EQ(job.field("remoteport"), "0x2d1");  // 721
    EXPECT_EQ(job.field("H"), "printhost");
    EXPECT_EQ(job.field("P"), "tester");
    EXPECT_EQ(job.field("J"), "notes.txt");
    EXPECT_EQ(job.field("C"), "printhost");
    EXPECT_EQ(job.field("L"), "tester");
    EXPECT_NE(job.field("hfdatafiles").find("format=f"), std::string::npos);
    EXPECT_NE(job.field("hfdatafiles").find("N=notes.txt"), std::string::npos);
    // Delete-after was not ticked, so printing leaves the file in place.
    EXPECT_TRUE(fs::exists("notes.txt"));
}

TEST_F(LprToLpd, BinaryFileIsSpooledExactlyAndWithoutBanner) {
    open_dialog();
    std::string bytes;
    // Since 7 is odd, any 256 steps in a row give each byte value once, and 3000 steps go round
    // more than eleven times. The bytes added below are those that text mode would change or stop
    // at.
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7) % 256);
    bytes += "\r\n\x1a\r";
    file("image.bin", bytes);
    click(kLprBinary);
    // The banner is on when the dialog opens, as the text test shows, so one click turns it off.
    click(kLprBanner);  // off
    print_file("image.bin");
    const auto jobs = spooled(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, bytes);
    EXPECT_EQ(jobs[0].field("size"), std::to_string(bytes.size()));
    EXPECT_NE(jobs[0].field("hfdatafiles").find("format=l"), std::string::npos);
    // Without a banner there are no J, C and L lines: LPRng then keeps its own default class.
    EXPECT_FALSE(jobs[0].has("J"));
    EXPECT_FALSE(jobs[0].has("L"));
    EXPECT_EQ(jobs[0].field("C"), "A");
    EXPECT_EQ(jobs[0].field("P"), "tester");
}

TEST_F(LprToLpd, ClipboardTextIsSpooledAsClipboard) {
    open_dialog();
    set_clipboard_text("from the\r\nclipboard\r\n");
    click(kLprClipboard);
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    const auto jobs = spooled(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, "from the\nclipboard\n");
    EXPECT_EQ(jobs[0].field("J"), "clipboard");
    EXPECT_NE(jobs[0].field("hfdatafiles").find("N=clipboard"), std::string::npos);
}

TEST_F(LprToLpd, EightOfNineDroppedFilesPrintInTheirOrder) {
    open_dialog();
    std::string dropped;
    for (int i = 1; i <= 9; ++i) dropped += file("page" + std::to_string(i) + ".txt", "page " + std::to_string(i) + "\n") + "\n";
    // The drop alone starts the printing; no button is clicked.
    post_message_text(dlg, WM_DROPFILES, 0, dropped);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(status(), "Printed OK");
    const auto jobs = spooled(8);
    ASSERT_EQ(jobs.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(jobs[i].field("J"), "page" + std::to_string(i + 1) + ".txt");
        EXPECT_EQ(jobs[i].data, "page " + std::to_string(i + 1) + "\n");
        char port[16];
        // Each job takes the next local port, from 0x2d1 for the first to 0x2d8 for the eighth.
        std::snprintf(port, sizeof port, "0x%x", 721 + i);
        EXPECT_EQ(jobs[i].field("remoteport"), port);
    }
    // The ninth file is cut from the list before it takes a job number.
    EXPECT_EQ(lpr_job_counter(), 8u);
}

TEST_F(LprToLpd, DeleteAfterDeletesOnlyWhatPrinted) {
    // The daemon does not know this queue, so the first attempt is refused.
    open_dialog("127.0.0.1", "nosuchqueue");
    file("once.txt", "once\n");
    click(kLprDeleteAfter);
    print_file("once.txt");
    EXPECT_EQ(box_texts(), std::vector<std::string>{"lpr daemon would not accept print job"});
    EXPECT_TRUE(logged("spool queue for 'nosuchqueue' does not exist"));
    EXPECT_TRUE(fs::exists("once.txt"));

    type(kLprQueue, "lp");
    // The file name and the delete-after tick survive the refusal, so only the queue has to be
    // changed before printing again. Success then deletes the file and clears the tick, so that a
    // later job does not delete by accident.
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(status(), "Printed OK");
    EXPECT_FALSE(fs::exists("once.txt"));
    EXPECT_FALSE(is_dlg_button_checked(dlg, kLprDeleteAfter));
    EXPECT_EQ(spooled(1).at(0).data, "once\n");
}

}  // namespace
}  // namespace lprtest
