// The lpr dialog against the scripted daemon of fake_lpd.h: the exact bytes of a job, the
// local ports and job numbers, every failure of the job sequence, bad input, the controls.
#include "comm/comm.h"
#include "lpr/lpr_job.h"
#include "platform/clipboard.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "socktbl/socktbl.h"
#include "tests/lpr/dialog_driver.h"
#include "tests/lpr/fake_lpd.h"
#include "tests/support/private_network.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace lprtest {
namespace {

// Data file name of a test's first job: dfA, the job number in three digits and the full host
// name. SetUp resets the lpr state, so the numbers begin at 001.
const std::string kDataName = "dfA001printhost.example.org";

// Builds the control file the daemon should receive. Host and user come first, the banner adds the
// J, C and L lines, and then come the print line, the N line with the file's name and the U line
// with the data file's name. letter is f for text and l for binary. Job 2 as binary without banner
// gives "ldfA002printhost.example.org" right after the P line.
std::string control_file(const std::string& name, unsigned job, bool banner, char letter = 'f') {
    char number[16];
    std::snprintf(number, sizeof number, "%03u", job);
    const std::string data = std::string("dfA") + number + "printhost.example.org";
    std::string text = "Hprinthost\nPtester\n";
    if (banner) text += "J" + name + "\nCprinthost\nLtester\n";
    return text + letter + data + "\nN" + name + "\nU" + data + "\n";
}

// ---- the job on the wire, in both dispatch modes ----

class LprJobBytes : public LprDialogTest, public ::testing::WithParamInterface<bool> {};

// Runs once per dispatch mode; the bytes on the wire must be the same in both.
TEST_P(LprJobBytes, TextThenBinaryWithoutBanner) {
    comm_set_async(GetParam());
    // One script is enough for both connections, as the last one is repeated.
    FakeLpd lpd({Script{}});
    ASSERT_TRUE(lpd.listening());
    open_dialog();
    const std::string path = file("report.txt", "one\r\ntwo\r\n");
    print_file(path);
    EXPECT_EQ(status(), "Printed OK");
    EXPECT_EQ(box_texts(), std::vector<std::string>{});

    check_dlg_button(dlg, kLprBinary, true);
    click(kLprBinary);
    // The dialog opens with the banner on, so a single click turns it off.
    click(kLprBanner);  // off
    print_file(path);

    const auto jobs = lpd.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].peer_port, 721);
    EXPECT_EQ(jobs[0].job_line, "\2lp");
    // The file has 10 bytes; text mode drops the two carriage returns, so 8 are announced and
    // sent.
    EXPECT_EQ(jobs[0].data_command, "\3" "8 " + kDataName);
    EXPECT_EQ(jobs[0].data, "one\ntwo\n");
    const std::string first = control_file("report.txt", 1, true);
    // The control file is named with the short host name, while the data file carries the full
    // one.
    EXPECT_EQ(jobs[0].control_command, "\2" + std::to_string(first.size()) + " cfA001printhost");
    EXPECT_EQ(jobs[0].control, first);

    // Port and job number both move on by one from the first Print to the second.
    EXPECT_EQ(jobs[1].peer_port, 722);
    // The literal is split after \3 because \310 would be read as a single octal escape. Binary
    // mode keeps all 10 bytes.
    EXPECT_EQ(jobs[1].data_command, "\3" "10 dfA002printhost.example.org");
    EXPECT_EQ(jobs[1].data, "one\r\ntwo\r\n");
    EXPECT_EQ(jobs[1].control, control_file("report.txt", 2, false, 'l'));
    // Deleting after printing was not chosen, so the file stays.
    EXPECT_TRUE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, LprJobBytes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "async" : "sync"; });

TEST_F(LprDialogTest, TwelveJobsGoOutFrom721To731AndThen721) {
    FakeLpd lpd({Script{}});
    open_dialog();
    std::string names;
    // All twelve names go into one field separated by blanks; the blank at the end must not make a
    // thirteenth job.
    for (int i = 1; i <= 12; ++i) {
        file("f" + std::to_string(i), "page\n");
        names += "f" + std::to_string(i) + " ";
    }
    print_file(names);
    const auto jobs = lpd.jobs();
    ASSERT_EQ(jobs.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // i = 10 gives 731, the last of eleven ports, and i = 11 starts again at 721.
        EXPECT_EQ(jobs[i].peer_port, i < 11 ? 721 + i : 721) << i;
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i + 1);
        // The text before the blank holds the byte count, which changes with the length of the
        // file name, so only the rest is compared.
        EXPECT_EQ(jobs[i].control_command.substr(jobs[i].control_command.find(' ')), std::string(" cfA") + number + "printhost");
        // The line feed keeps "Nf1" from also matching "Nf10".
        EXPECT_NE(jobs[i].control.find("Nf" + std::to_string(i + 1) + "\n"), std::string::npos);
    }
    // The job counter goes on to 12 although the ports have started over.
    EXPECT_EQ(lpr_job_counter(), 12u);
    EXPECT_EQ(status(), "Printed OK");
}

// ---- failures of the job sequence: the dialog says so, stays usable, deletes nothing ----

const std::string kJobRefused = "lpr daemon would not accept print job";
// Follows kDataNak when the data command is refused: that one failure shows two boxes.
const std::string kDataRefused = "lpr daemon would not accept data file!";
const std::string kDataNak = "lpr_send_data_file: command NAK error";
const std::string kControlNak = "lpr_send_ctrl_file: command NAK error";

// One way for a job to fail and what the user gets to see. boxes lists the message boxes in the
// order shown, status is the dialog's status text, and logged is a piece of some console line.
struct FailureCase {
    const char* name;
    Script script;
    std::vector<std::string> boxes;
    std::string status;
    std::string logged;
};

// The member pointer picks the step that goes wrong; the other steps keep their accepting default.
// failing(&Script::data, drop()) accepts the job and the data command, then drops the connection
// once the data has arrived.
Script failing(Answer Script::*step, Answer a) {
    Script s;
    s.*step = std::move(a);
    return s;
}

class LprJobFailure : public LprDialogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LprJobFailure, IsReportedAndTheFileIsKept) {
    const FailureCase& c = GetParam();
    // The first value shortens the wait for a reply, so the silent cases end soon.
    lpr_set_timeouts_for_tests(300, 0);
    // The first connection fails as scripted and the second one accepts everything, which serves
    // the retry below.
    FakeLpd lpd({c.script, Script{}});
    open_dialog();
    // Large enough that a connection reset while it is sent stops the writes.
    std::string text;
    // 8192 times 8 bytes make 65536.
    for (int i = 0; i < 8192; ++i) text += "keep me\n";
    const std::string path = file("keep.txt", text);
    // Ticked so that a failed job which deleted its file anyway would be noticed.
    click(kLprDeleteAfter);
    print_file("keep.txt");
    EXPECT_EQ(box_texts(), c.boxes);
    EXPECT_EQ(status(), c.status);
    EXPECT_TRUE(logged(c.logged)) << c.logged;
    EXPECT_TRUE(fs::exists(path));
    // The tick has to survive the failure, because the retry relies on it.
    EXPECT_TRUE(is_dlg_button_checked(dlg, kLprDeleteAfter));

    // The dialog is usable again: the same file prints, and is deleted after that.
    ASSERT_TRUE(is_dlg_item_enabled(dlg, kLprPrint));
    EXPECT_TRUE(is_dlg_item_enabled(dlg, kLprFileName));
    // Nothing is typed again: the failed job must have left the file name in its field.
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(status(), "Printed OK");
    EXPECT_FALSE(fs::exists(path));
    // Success clears the name and the tick, so the next file is not deleted by surprise.
    EXPECT_EQ(get_dlg_item_text(dlg, kLprFileName), "");
    EXPECT_FALSE(is_dlg_button_checked(dlg, kLprDeleteAfter));
    // One connection for the failure and one for the click: the client must not retry by itself.
    EXPECT_EQ(lpd.connections(), 2u);
}

// Refusals up to the data command show boxes and leave the status empty. Once data has been sent
// the status says "Error!", and only the refused control command adds a box. In the garbage case
// the three bytes before <html> must not show up between the colon and the text in the log.
INSTANTIATE_TEST_SUITE_P(
    Steps, LprJobFailure,
    ::testing::Values(
        FailureCase{"JobRefusedWithText", failing(&Script::job, refuse("\3queue 'lp' is disabled\n")), {kJobRefused}, "",
                    "queue 'lp' is disabled"},
        FailureCase{"JobAnsweredWithGarbage", failing(&Script::job, refuse("\x01\x7f\xfe<html>\r\n")), {kJobRefused}, "",
                    ": <html>"},
        FailureCase{"JobSilent", failing(&Script::job, silence()), {kJobRefused}, "", "lpr_reply: timeout"},
        FailureCase{"JobDropped", failing(&Script::job, drop()), {kJobRefused}, "", "lpr_reply: connection broken"},
        FailureCase{"DataCommandRefused", failing(&Script::data_command, refuse("\1no space\n")), {kDataNak, kDataRefused},
                    "", "no space"},
        FailureCase{"DataRefused", failing(&Script::data, refuse("bad data\n")), {}, "Error!", "bad data"},
        FailureCase{"DataDropped", failing(&Script::data, drop()), {}, "Error!", "lpr_reply: connection broken"},
        FailureCase{"DataCutOff", [] { Script s; s.reset_during_data = true; return s; }(), {}, "Error!",
                    "lpr: comm_write_blk error!"},
        FailureCase{"DataSilent", failing(&Script::data, silence()), {}, "Error!", "lpr_reply: timeout"},
        FailureCase{"ControlCommandRefused", failing(&Script::control_command, refuse("x\n")), {kControlNak}, "Error!", ": x"},
        FailureCase{"ControlSilent", failing(&Script::control, silence()), {}, "Error!", "lpr_reply: timeout"},
        FailureCase{"ControlDropped", failing(&Script::control, drop()), {}, "Error!", "lpr_reply: connection broken"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bad input ----

TEST_F(LprDialogTest, AMissingFileIsNamedAndNothingIsSent) {
    FakeLpd lpd({Script{}});
    open_dialog();
    file("there.txt", "x");
    // The first file goes out before the second is found missing, which accounts for the one
    // connection.
    print_file("there.txt gone.txt there.txt");
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Unable to open 'gone.txt'.  Check the disk drive and try again."});
    EXPECT_EQ(lpd.connections(), 1u);
    // The names after it are still to print: Print goes on with them.
    EXPECT_EQ(lpr_file_list(), "there.txt");
    // The field is not touched, so this click prints just the one name left in the list.
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(lpd.connections(), 2u);
}

TEST_F(LprDialogTest, AnEmptyClipboardIsSaid) {
    FakeLpd lpd({Script{}});
    open_dialog();
    // Whatever an earlier test left on the clipboard is removed.
    QGuiApplication::clipboard()->clear();
    click(kLprClipboard);
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(box_texts(), std::vector<std::string>{"No clipboard text data available!"});
    // The clipboard is looked at before the daemon is contacted.
    EXPECT_EQ(lpd.connections(), 0u);
}

TEST_F(LprDialogTest, ClipboardTextIsPrintedUnderTheNameClipboard) {
    FakeLpd lpd({Script{}});
    open_dialog();
    // Ticked first to show that choosing the clipboard takes the tick away, as there is no file to
    // delete.
    click(kLprDeleteAfter);
    set_clipboard_text("clip\r\nboard\r\n");
    click(kLprClipboard);
    EXPECT_FALSE(is_dlg_button_checked(dlg, kLprDeleteAfter));
    click(kLprPrint);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(status(), "Printed OK");
    const auto jobs = lpd.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The clipboard text has 13 bytes; without its two carriage returns 11 are left.
    EXPECT_EQ(jobs[0].data_command, "\3" "11 " + kDataName);
    EXPECT_EQ(jobs[0].data, "clip\nboard\n");
    EXPECT_EQ(jobs[0].control, control_file("clipboard", 1, true));
}

// A host that cannot be reached. With black_hole set, something holds the port but leaves connects
// unanswered; otherwise the test starts no listener at all.
struct UnreachableCase {
    const char* name;
    std::string host;
    bool black_hole;
};

class LprUnreachable : public LprDialogTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(LprUnreachable, SaysItCannotConnect) {
    // Here the second value is shortened, the one for the connect; the black hole case would
    // otherwise wait far longer.
    lpr_set_timeouts_for_tests(0, 300);
    // Declared outside the if so that the port stays blocked until the test body ends.
    std::unique_ptr<BlackHole> hole;
    if (GetParam().black_hole) {
        hole = std::make_unique<BlackHole>();
        ASSERT_TRUE(hole->ready());
    }
    open_dialog(GetParam().host);
    file("a.txt", "a");
    print_file("a.txt");
    // Refused, unknown and unanswered all lead to the same single box.
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Unable to connect to lpr daemon"});
    EXPECT_TRUE(is_dlg_item_enabled(dlg, kLprPrint));
    // The box alone tells of the failure; the status stays empty.
    EXPECT_EQ(status(), "");
}

// Names under .invalid are reserved and never resolve, so the second case does not depend on the
// network.
INSTANTIATE_TEST_SUITE_P(Hosts, LprUnreachable,
                         ::testing::Values(UnreachableCase{"NothingListens", "127.0.0.1", false},
                                           UnreachableCase{"UnknownName", "no-such-host.invalid", false},
                                           UnreachableCase{"NoAnswerToTheConnect", "127.0.0.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the dialog ----

TEST_F(LprDialogTest, OpensWithTheSettingsAndTheHostCache) {
    SHOSTADD("older.example");
    SHOSTADD("Printer.Example");
    // The entry just added is marked through the returned pointer; the list must leave it out.
    SHOSTADD("hidden.example")->hidden = 1;
    SHOSTADD("newest.example");
    open_dialog("printer.example", "draft", "ann");
    // Four hosts were added and one is hidden, so three remain, the newest first.
    ASSERT_EQ(list_count(dlg, kLprHost), 3);
    EXPECT_EQ(list_text(dlg, kLprHost, 0), "newest.example");
    EXPECT_EQ(list_text(dlg, kLprHost, 1), "Printer.Example");
    EXPECT_EQ(list_text(dlg, kLprHost, 2), "older.example");
    // "printer.example" from the settings selects "Printer.Example": the match ignores case, and
    // the list keeps the spelling of the cache.
    EXPECT_EQ(list_selection(dlg, kLprHost), 1);
    EXPECT_EQ(get_dlg_item_text(dlg, kLprQueue), "draft");
    EXPECT_EQ(get_dlg_item_text(dlg, kLprUser), "ann");
    EXPECT_TRUE(is_dlg_button_checked(dlg, kLprText));
    EXPECT_TRUE(is_dlg_button_checked(dlg, kLprBanner));
    EXPECT_FALSE(is_dlg_button_checked(dlg, kLprDeleteAfter));
    // Host, queue and user are filled in, but there is no file to print yet.
    EXPECT_FALSE(is_dlg_item_enabled(dlg, kLprPrint));
    EXPECT_EQ(get_window_text(dlg), "lpr");
    // The open dialog has to go first, since opening again would only hand back the same window.
    send_message(dlg, WM_CLOSE, 0, 0);

    // A host that is not in the cache is shown as configured.
    open_dialog("elsewhere.example");
    EXPECT_EQ(get_dlg_item_text(dlg, kLprHost), "elsewhere.example");
}

TEST_F(LprDialogTest, PrintIsEnabledExactlyWhenThereIsSomethingToPrint) {
    // Starts without a host, then takes away one needed thing at a time; Print must follow each
    // change.
    open_dialog("", "lp", "tester");
    type(kLprFileName, "a.txt");
    EXPECT_FALSE(is_dlg_item_enabled(dlg, kLprPrint));  // no host
    type(kLprHost, "127.0.0.1");
    EXPECT_TRUE(is_dlg_item_enabled(dlg, kLprPrint));
    type(kLprUser, "");
    EXPECT_FALSE(is_dlg_item_enabled(dlg, kLprPrint));
    type(kLprUser, "tester");
    type(kLprFileName, "");
    EXPECT_FALSE(is_dlg_item_enabled(dlg, kLprPrint));
    type(kLprFileName, "a.txt");
    click(kLprClipboard);  // on: the file name goes, Print stays
    EXPECT_EQ(get_dlg_item_text(dlg, kLprFileName), "");
    EXPECT_TRUE(is_dlg_item_enabled(dlg, kLprPrint));
    // Put there by hand, so that the click has something to clear.
    set_dlg_item_text(dlg, kLprStatus, "Printed OK");
    click(kLprClipboard);  // off
    EXPECT_FALSE(is_dlg_item_enabled(dlg, kLprPrint));
    EXPECT_EQ(status(), "");  // every command clears the status first
}

TEST_F(LprDialogTest, WithoutAHostNameThereIsNoDialog) {
    // comm is started again so that it learns the empty name; TearDown's shutdown then ends this
    // second start.
    ASSERT_TRUE(test::set_host_name(""));
    comm_shutdown();
    ASSERT_EQ(comm_startup(), 1);
    settings().lpr = {"127.0.0.1", "lp", "tester"};
    // The hook is called directly, because open_dialog would treat the missing window as a
    // failure.
    EXPECT_EQ(lpr_hooks().open(0), 0u);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Your PC must have a host name in order to use 'lpr'!"});
    EXPECT_EQ(lpr_dialog(), 0u);
}

TEST_F(LprDialogTest, DroppedFilesAreTheNewList) {
    FakeLpd lpd({Script{}});
    open_dialog();
    // The blank in the name matters: a dropped path is one file, while names typed into the field
    // are split at blanks.
    const std::string a = file("drop a.txt", "a\n");
    const std::string b = file("drop-b.txt", "b\n");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(a)), QUrl::fromLocalFile(QString::fromStdString(b))});
    // As the desktop does it: the drag enters, then drops.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_of(dlg), &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_of(dlg), &drop);
    // Print is never clicked; the drop itself starts the jobs.
    ASSERT_TRUE(wait_until_idle());
    const auto jobs = lpd.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // Only the last part of the dropped path goes into the control file.
    EXPECT_NE(jobs[0].control.find("Ndrop a.txt\n"), std::string::npos);
    EXPECT_NE(jobs[1].control.find("Ndrop-b.txt\n"), std::string::npos);

    // Without a queue there is nowhere to print them.
    type(kLprQueue, "");
    // Posted straight to the dialog, so this half tests the message without a desktop drag.
    post_message_text(dlg, WM_DROPFILES, 0, a);
    test::drain_queue();
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Host name and Queue name must be specified!"});
    // Still the two connections from before: the refused drop sent nothing.
    EXPECT_EQ(lpd.connections(), 2u);
}

TEST_F(LprDialogTest, OneDialogThatClosesAtOnceEvenDuringAJob) {
    // The reply wait is made long so that the dialog cannot close merely because it ran out; the
    // last check confirms this from the log.
    lpr_set_timeouts_for_tests(20000, 0);
    FakeLpd lpd({failing(&Script::job, silence())});
    open_dialog();
    EXPECT_EQ(lpr_hooks().open(0), dlg);  // the open one, not a second one
    EXPECT_EQ(lpr_hooks().dialog(), dlg);
    file("a.txt", "a");
    type(kLprFileName, "a.txt");
    // Escape while the daemon is silent: a timer looks in on the job's wait. It runs before
    // Print, since the job may get under way while the click is handled.
    const Hwnd watcher = create_window("LprTestWatcher", "", 0, 0, [this](Hwnd h, unsigned m, WParam, LParam) -> LResult {
        // Waiting for a running job makes sure that the close comes in the middle of one.
        if (m == WM_TIMER && lpr_job_running()) {
            // Stopped first, so the command is posted only once.
            kill_timer(h, 1);
            post_message(dlg, WM_COMMAND, make_command(2), 0);
        }
        return 0;
    });
    set_timer(watcher, 1, 20);
    click(kLprPrint);
    // A message box ends the wait as well, so a wrong outcome shows at once and not after the full
    // wait.
    ASSERT_TRUE(test::pump_until([this] { return lpr_dialog() == 0 || !box_texts().empty(); }));
    test::drain_queue();
    destroy_window(watcher);
    EXPECT_FALSE(lpr_busy());
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
    EXPECT_FALSE(logged("lpr_reply: timeout"));
}

TEST_F(LprDialogTest, TheConsoleOpensItWithAltLAndTheLprCommand) {
    settings().lpr = {"127.0.0.1", "lp", "tester"};
    app().caption = "Tarnvik Internet Utilities";
    // A real console window is used, so its key handling and its menu are tested along with the
    // dialog.
    const Hwnd console = create_console_window();
    ASSERT_NE(console, 0u);
    EXPECT_TRUE(console_command_enabled(1016));
    post_key_message(console, WM_SYSKEYDOWN, 'L', 0, "l");
    test::drain_queue();
    // Kept in the fixture's field, so TearDown closes the dialog if the test stops early.
    dlg = lpr_dialog();
    ASSERT_NE(dlg, 0u);
    EXPECT_EQ(get_parent(dlg), console);
    // The menu command must find the dialog opened by the key and not make a second one.
    choose_menu_item(console, 1016);
    test::drain_queue();
    EXPECT_EQ(lpr_dialog(), dlg);
    destroy_window(console);  // the dialog goes with its owner
    test::drain_queue();
    EXPECT_EQ(lpr_dialog(), 0u);
    EXPECT_FALSE(is_window(dlg));
    // app() outlives the test, and the next one must not find the handle of a destroyed window.
    app().console = 0;
}

TEST_F(LprDialogTest, ConnectMessagesOfAnotherConnectionAreIgnored) {
    FakeLpd lpd({Script{}});
    open_dialog();
    file("a.txt", "a\n");
    type(kLprFileName, "a.txt");
    // No poll while Print is handled, so the connection is surely still being made.
    stop_polling();
    click(kLprPrint);
    // Still connecting: what a closed connection under the same slot number left queued.
    int slot = -1;
    // The slot of this job is the one whose messages go to the dialog.
    for (int s = 0; s < NPORTS; ++s)
        if (ISSOCKET(s) && SGETSOCKETWINDOW(s) == dlg) slot = s;
    ASSERT_GE(slot, 0);
    // Makes sure the connect is still pending, for otherwise the two messages below would prove
    // nothing.
    ASSERT_NE(SGETSOCKETSTATUS(slot), SLOT_CONNECTED);
    // Neither message may be believed: the first would end the job with a box, the second would
    // start sending before there is a connection.
    post_message(dlg, WM_COMM_FAILED, static_cast<WParam>(slot), 0);
    post_message(dlg, WM_COMM_CONNECTED, static_cast<WParam>(slot), 0);
    // From here on the real connect can be noticed, and the job has to finish as usual.
    start_polling();
    ASSERT_TRUE(wait_until_idle());
    EXPECT_EQ(status(), "Printed OK");
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
    // The data must arrive once and whole, in spite of the stray messages.
    EXPECT_EQ(lpd.jobs().at(0).data, "a\n");
}

}  // namespace
}  // namespace lprtest
