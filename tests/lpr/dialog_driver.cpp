/*
 * Builds the surroundings of an lpr dialog test and checks at the end that nothing of them is
 * left. User actions become messages that are drained at once, so a helper returns after the
 * dialog has handled them. Jobs run on the same message loop: a timer on a helper window polls the
 * slots, and waiting means pumping that loop.
 */
#include "tests/lpr/dialog_driver.h"

#include "comm/comm.h"
#include "lpr/lpr_job.h"
#include "lpr/register.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"
#include "tests/support/private_network.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace lprtest {
namespace {

constexpr int kJobWaitMs = 30000;  // a safety net: jobs on the loopback end in well under a second
constexpr unsigned kPollTimer = 1;

// Descriptors that name a file below dir.
std::vector<std::string> files_open_below(const fs::path& dir) {
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        // A link that cannot be read is skipped. The match is by prefix, so a file that was
        // deleted while open still counts.
        if (!ec && target.string().rfind(dir.string(), 0) == 0) open.push_back(target.string());
    }
    return open;
}

}  // namespace

void LprDialogTest::SetUp() {
    // A failed assertion here skips the test body, but TearDown still runs and has to cope with a
    // half-built fixture.
    ASSERT_EQ(test::private_network_error(), "") << "the lpr tests need root for their namespaces";
    // The name must be set before comm_startup; a test that changes it later has to restart comm.
    ASSERT_TRUE(test::set_host_name(kHostName));
    install_widget_platform();
    reset_message_queue();
    clear_shown_boxes();
    // The sink holds this, so TearDown takes it out before the fixture goes.
    set_console_line_sink([this](const std::string& line) {
        log.push_back(line);
        return true;
    });
    ASSERT_EQ(comm_startup(), 1);
    lpr_reset_for_tests();
    lpr_register();
    // The program runs in its data directory; relative names are found there.
    old_cwd = fs::current_path();
    fs::current_path(dir.path);
    app().data_dir = dir.str();
    // The console's timer 1 polls the slots in sync mode; here a window of the test does.
    poller = create_window("LprTestPoller", "", 0, 0, [](Hwnd, unsigned m, WParam, LParam) -> LResult {
        if (m == WM_TIMER) comm_poll();
        return 0;
    });
    start_polling();
}

void LprDialogTest::start_polling() { set_timer(poller, kPollTimer, 20); }

void LprDialogTest::stop_polling() { kill_timer(poller, kPollTimer); }

void LprDialogTest::TearDown() {
    // The test may have closed the dialog itself, or never opened one.
    if (is_window(dlg)) send_message(dlg, WM_CLOSE, 0, 0);
    test::drain_queue();
    EXPECT_EQ(lpr_dialog(), 0u);
    // The poll timer is not killed by hand; the timer count below expects it to go with its
    // window.
    destroy_window(poller);
    test::drain_queue();
    lpr_set_timeouts_for_tests(0, 0);
    for (int s = 0; s < NPORTS; ++s) EXPECT_FALSE(ISSOCKET(s)) << "slot " << s << " left open";
    comm_shutdown();
    // A parameterised test may have switched to async dispatch, and the next test starts from
    // sync.
    comm_set_async(false);
    set_console_line_sink(nullptr);
    EXPECT_EQ(active_timer_count(), 0u);
    // Comparing with an empty list makes a failure print the names of the files still open.
    EXPECT_EQ(files_open_below(dir.path), std::vector<std::string>{});
    // Empty when SetUp stopped before it changed the directory.
    if (!old_cwd.empty()) fs::current_path(old_cwd);
}

void LprDialogTest::open_dialog(const std::string& host, const std::string& queue, const std::string& user) {
    settings().lpr = {host, queue, user};
    ASSERT_TRUE(lpr_hooks().open);
    dlg = lpr_hooks().open(0);
    ASSERT_NE(dlg, 0u);
    test::drain_queue();
}

void LprDialogTest::type(int id, const std::string& text) {
    set_dlg_item_text(dlg, id, text);
    // The text is set first, so the handler of EN_CHANGE already reads the new one.
    post_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
    test::drain_queue();
}

void LprDialogTest::click(int id) {
    click_dlg_button(dlg, id);
    test::drain_queue();
}

bool LprDialogTest::wait_until_idle() {
    // An empty queue is required as well, since a queued message can still start or finish work.
    const bool idle = test::pump_until([] { return !lpr_busy() && queued_message_count() == 0; }, kJobWaitMs);
    test::drain_queue();
    // Asked again because the messages just drained may have begun another job.
    return idle && !lpr_busy();
}

void LprDialogTest::print_file(const std::string& names) {
    type(kLprFileName, names);
    click(kLprPrint);
    // A failure ends only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(wait_until_idle());
}

std::string LprDialogTest::status() const { return get_dlg_item_text(dlg, kLprStatus); }

std::vector<std::string> LprDialogTest::box_texts() const {
    std::vector<std::string> texts;
    for (const BoxRecord& b : shown_boxes()) texts.push_back(b.text);
    return texts;
}

bool LprDialogTest::logged(const std::string& text) const {
    for (const auto& line : log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string LprDialogTest::file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path / name;
    test::write_file(p, bytes);
    return p.string();
}

}  // namespace lprtest
