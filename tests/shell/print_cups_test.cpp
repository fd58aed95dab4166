// Printing through a private CUPS daemon: its own configuration, a Unix-socket listener and
// one raw queue whose backend keeps each job. The machine's own CUPS is never asked.
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/printing.h"
#include "tests/shell/print_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Keeps the job's data and its title in the directory of its device URI.
const char kBackend[] = R"(#!/bin/sh
[ $# -eq 0 ] && { echo 'direct tvcapture "Unknown" "Job capture"'; exit 0; }
out="${DEVICE_URI#tvcapture:}"
printf '%s' "$3" > "$out/title"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$out/job.part" && mv "$out/job.part" "$out/job"
)";

// A connect that goes through proves that a process is listening. The socket file alone would not,
// since it can exist while nobody accepts on it.
bool accepts(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into the zeroed struct, so the path stays
    // terminated.
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Polls for what an outside process makes (the daemon's socket, the backend's file).
bool wait_for(const std::function<bool()>& ready) {
    // 600 rounds of 50 ms give an outside process about 30 seconds; the loop ends as soon as the
    // condition holds.
    for (int i = 0; i < 600 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The condition is asked once more here, so it must have no side effects and must stay true
    // once it has become true.
    return ready();
}

// Each test gets a daemon of its own under `root` and program settings of its own under `data`, so
// neither jobs nor the chosen printer carry over to the next test.
class CupsPrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"run", "etc", "spool", "state", "cache", "log", "tmp", "bin/backend", "out"})
            fs::create_directories(root.path / sub);
        // ServerBin points into this tree, so the system's daemon helpers are linked in, while the
        // backend directory beside them holds just the capture script.
        fs::create_directory_symlink("/usr/lib/cups/daemon", root.path / "bin" / "daemon");
        test::write_file(root.path / "bin/backend/tvcapture", kBackend);
        // Owner-only: CUPS runs such a backend as the daemon's own user.
        fs::permissions(root.path / "bin/backend/tvcapture", fs::perms::owner_all);
        const std::string d = root.str();
        test::write_file(root.path / "etc/cupsd.conf", "Listen " + socket() +
                                                           "\nLogLevel warn\nBrowsing No\nWebInterface No\n"
                                                           "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
        test::write_file(root.path / "etc/cups-files.conf",
                         "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nStateDir " + d + "/state\nCacheDir " + d +
                             "/cache\nServerBin " + d + "/bin\nTempDir " + d + "/tmp\nPrintcap " + d +
                             "/etc/printcap\nErrorLog " + d + "/log/error_log\nAccessLog " + d +
                             "/log/access_log\nPageLog " + d + "/log/page_log\n");
        // The scheme of the DeviceURI names the backend file to run, here tvcapture. The script
        // strips that scheme and takes the rest, the out directory, as the place for the job.
        test::write_file(root.path / "etc/printers.conf", "<DefaultPrinter tvtest>\nInfo Job capture\nDeviceURI tvcapture:" + d +
                                                              "/out\nState Idle\nAccepting Yes\n</DefaultPrinter>\n");
        // With -f the daemon stays in the foreground, so the QProcess holds the daemon itself and
        // terminate() in TearDown reaches it.
        cupsd.start("cupsd", {"-f", "-c", QString::fromStdString(d + "/etc/cupsd.conf"), "-s",
                              QString::fromStdString(d + "/etc/cups-files.conf")});
        ASSERT_TRUE(cupsd.waitForStarted(10000)) << "cupsd did not start (package cups-daemon)";
        // A started process is not yet a listening one. Without this wait the first print could
        // come before the socket exists; on failure the daemon's own log is shown.
        ASSERT_TRUE(wait_for([&] { return accepts(socket()); })) << test::read_file(root.path / "log/error_log");
        // This must be set before anything prints, because the CUPS client library takes its
        // server from this variable.
        setenv("CUPS_SERVER", socket().c_str(), 1);
        install_widget_platform();
        clear_shown_boxes();
        app() = AppState{};
        app().data_dir = data.str();
        load_configuration(data.str() + "/inet.ini", data.str());
    }
    // Printing ends while the daemon still answers, and the daemon is waited for before the
    // fixture's directories are destroyed.
    void TearDown() override {
        end_printing();
        set_printer_choice_for_tests(nullptr);
        cupsd.terminate();
        cupsd.waitForFinished(10000);
    }
    std::string socket() const { return root.str() + "/run/cups.sock"; }
    // The next job the queue receives: its text.
    std::string next_job_text() {
        // The backend writes the title first and then renames job.part to job. Once job exists,
        // both files are therefore complete and can be read without another wait.
        const fs::path job = root.path / "out" / "job";
        EXPECT_TRUE(wait_for([&] { return fs::exists(job); })) << test::read_file(root.path / "log/error_log");
        const auto pages = printtest::pdf_pages(job.string());
        std::string text;
        // Pages are joined without a mark between them, and text_lines has dropped empty lines, so
        // the result shows neither page breaks nor blank lines.
        for (const std::string& p : pages)
            for (const std::string& l : printtest::text_lines(p)) text += l + "\n";
        EXPECT_EQ(test::read_file(root.path / "out" / "title"), "tvsuite.prn");
        // Without the removal the next call would find this job at once and return the old text.
        fs::remove(job);
        return text;
    }
    test::TempDir root, data;
    // Declared after the directories, so it is destroyed before them.
    QProcess cupsd;
};

TEST_F(CupsPrintTest, TheDefaultDestinationPrintsAndAChosenQueueBecomesTheDefault) {
    // No printer is configured yet, so the job reaches tvtest as the daemon's default destination.
    ASSERT_EQ(print_text(0, "hello from the suite\nsecond line"), 1);
    EXPECT_EQ(next_job_text(), "hello from the suite\nsecond line\n");
    EXPECT_TRUE(shown_boxes().empty());

    // The callback takes the place of the printer dialog: it fills in the queue name and returns
    // true for a confirmed choice.
    set_printer_choice_for_tests([](std::string& queue) {
        queue = "tvtest";
        return true;
    });
    test::BoxScript yes([](const BoxRecord&) { return IDYES; });
    ASSERT_EQ(select_printer(0), 1);
    // The queue name is stored both first and last, with "cups" in the middle.
    EXPECT_EQ(read_setting("localio", "printer", ""), "tvtest,cups,tvtest");
    test::write_file(data.path / "note.txt", "from a file\n");
    ASSERT_EQ(print_file(0, (data.path / "note.txt").string()), 1);
    EXPECT_EQ(next_job_text(), "from a file\n");
}

TEST_F(CupsPrintTest, AQueueTheDaemonDoesNotKnowIsRefused) {
    set_printer_choice_for_tests([](std::string& queue) {
        queue = "nosuch";
        return true;
    });
    // The callback confirmed the choice, so the 0 comes from the check of the queue name and not
    // from a cancelled dialog.
    EXPECT_EQ(select_printer(0), 0);
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, load_string(383));
    // [localio] printer naming a queue that went away: no printer.
    write_setting("localio", "printer", "gone,cups,gone");
    // The box from the refused selection would otherwise be counted with the one expected below.
    clear_shown_boxes();
    EXPECT_EQ(print_text(0, "x"), 0);
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, load_string(381));
}

}  // namespace
