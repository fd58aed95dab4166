// The program itself, started headless in a throwaway data directory.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// User and system CPU seconds of a process so far.
double cpu_seconds_of(qint64 pid) {
    std::istringstream stat(test::read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // Fields 14 and 15 (utime, stime), after the command name in parentheses.
    std::string all = stat.str();
    // The command name may itself hold blanks and parentheses, so the split is made at the last
    // ')'. Skipping it and the blank behind it makes field 3, the process state, the first one
    // read, which is why the loop counts from 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Both times are counted in clock ticks. At 100 ticks a second, 15 user and 5 system ticks
    // give 0.2 seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string program_path() { return std::string(TVSUITE_BINARY_DIR) + "/app/tvsuite"; }

// Owns the processes a test starts. All of them get the same runtime directory, so copies within
// one test can find each other, while each test has a directory of its own.
class ProgramTest : public ::testing::Test {
protected:
    // Also runs when an ASSERT has ended the test early, so a program still running is killed and
    // waited for before its QProcess, which has no parent to delete it, is deleted.
    void TearDown() override {
        for (QProcess* p : started) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }

    QProcess* start(const fs::path& dir, const QStringList& args = {}) {
        auto* p = new QProcess();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.str()));
        p->setProcessEnvironment(env);
        // The program takes its data directory from the working directory; no argument or variable
        // names it.
        p->setWorkingDirectory(QString::fromStdString(dir.string()));
        p->start(QString::fromStdString(program_path()), args);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
        // process is also recorded for TearDown if the start failed.
        EXPECT_TRUE(p->waitForStarted(10000));
        started.push_back(p);
        return p;
    }

    // Waits, sleeping, until console.log holds `text`.
    bool wait_for_log(const fs::path& dir, const std::string& text, int timeout_ms = 20000) {
        // Only the sleeps are counted, so 20000 ms means 400 looks at the file and a little more
        // real time than that.
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (test::read_file(dir / "console.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    int terminate_and_wait(QProcess* p) {
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        EXPECT_TRUE(p->waitForFinished(20000));
        // A process killed by the signal itself would be reported as CrashExit. NormalExit
        // therefore shows that the program caught SIGTERM and left by its own exit, which makes
        // the exit code meaningful.
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        return p->exitCode();
    }

    // The XDG rules want the runtime directory open to its owner only, mode 0700.
    void SetUp() override { fs::permissions(runtime.path, fs::perms::owner_all); }

    test::TempDir runtime;
    test::TempDir data;
    std::vector<QProcess*> started;
};

TEST_F(ProgramTest, StartsInAnEmptyDirectoryLogsItsStartAndEndsCleanlyOnSigterm) {
    QProcess* p = start(data.path);
    ASSERT_TRUE(wait_for_log(data.path, "Using data files from '" + data.str() + "'"))
        << p->readAllStandardError().toStdString();
    const std::string log = test::read_file(data.path / "console.log");
    // The " : " parts the time stamp from the text, and log lines end in CR LF, so these searches
    // match up to the end of the line.
    EXPECT_NE(log.find(" : Notification: sync\r\n"), std::string::npos);
    EXPECT_NE(log.find(" : INI file is '" + data.str() + "/inet.ini'\r\n"), std::string::npos);
    EXPECT_NE(log.find(" : Local host '"), std::string::npos);
    EXPECT_LT(log.find("Notification: sync"), log.find("INI file is"));
    EXPECT_LT(log.find("Local host '"), log.find("INI file is"));
    for (const char* sub : {"ftp", "news", "mail"}) EXPECT_TRUE(fs::is_directory(data.path / sub)) << sub;

    // Idle, polling its sockets every 60 ms, the program sleeps.
    const double before = cpu_seconds_of(p->processId());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A tenth of one CPU is the limit. Some 33 polls fit into the two seconds and cost little,
    // whereas a busy loop would use nearly all of both seconds.
    EXPECT_LT(cpu_seconds_of(p->processId()) - before, 0.2);

    // The INI file is read after the program has ended, so settings saved on the way out count as
    // well.
    EXPECT_EQ(terminate_and_wait(p), 0);
    // The first-run printer question was asked once and is remembered.
    EXPECT_NE(test::read_file(data.path / "inet.ini").find("printer-warning=0"), std::string::npos);
}

TEST_F(ProgramTest, SecondCopyIsRefusedAndTheFirstKeepsRunning) {
    QProcess* first = start(data.path);
    ASSERT_TRUE(wait_for_log(data.path, "Using data files from"));
    test::TempDir other;
    // The second copy has a data directory of its own and shares only the runtime directory, so
    // the refusal cannot come from the data files.
    QProcess* second = start(other.path);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_NE(second->readAllStandardError().toStdString().find("Only One Instance Allowed!"), std::string::npos);
    // The refusal has to come before the log is opened, so the refused copy leaves no console.log
    // behind.
    EXPECT_FALSE(fs::exists(other.path / "console.log"));
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(terminate_and_wait(first), 0);
}

TEST_F(ProgramTest, AsyncDispatchAndConfiguredDirectories) {
    // The file must exist before the start. The parent "in" does not exist yet, so the program has
    // to create both levels of the save directory.
    test::write_file(data.path / "inet.ini",
                     "[console]\ndispatch=ASYNC\n[ftp]\nsavedir=" + data.str() + "/in/ftp\n[localio]\nprinter-warning=0\n");
    QProcess* p = start(data.path);
    ASSERT_TRUE(wait_for_log(data.path, "Notification: async"));
    EXPECT_TRUE(fs::is_directory(data.path / "in" / "ftp"));
    EXPECT_EQ(terminate_and_wait(p), 0);
}

TEST_F(ProgramTest, UnwritableDataDirectoryStillStarts) {
    const fs::path ro = data.path / "ro";
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    QProcess* p = start(ro);
    // Without a log file to watch, the local channel tells when the program is up.
    for (int i = 0; i < 400 && !fs::exists(runtime.path / "tvsuite-inet"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::TempDir other;
    // A refused second copy proves that the first one is up and holds its place, which the missing
    // log cannot show.
    QProcess* probe = start(other.path);
    ASSERT_TRUE(probe->waitForFinished(20000));
    const bool refused = probe->readAllStandardError().toStdString().find("Only One Instance Allowed!") != std::string::npos;
    EXPECT_TRUE(refused);
    EXPECT_EQ(p->state(), QProcess::Running);
    EXPECT_EQ(terminate_and_wait(p), 0);
    fs::permissions(ro, fs::perms::owner_all);
}

}  // namespace

TEST_F(ProgramTest, SoundServerStartsWithTheProgramAndEndsWithIt) {
    test::TempDir dir;
    const fs::path socket = runtime.path / "tvsuite-tunehost";
    QProcess* p = start(dir.path);
    ASSERT_TRUE(wait_for_log(dir.path, "Using data files from"));  // past the sound server
    bool up = false;
    for (int waited = 0; waited < 20000 && !up; waited += 50) {
        up = fs::exists(socket);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(up);
    EXPECT_EQ(terminate_and_wait(p), 0);
    // The socket may outlive the program's exit by a moment, so its removal gets a waiting time of
    // its own.
    bool gone = false;
    for (int waited = 0; waited < 20000 && !gone; waited += 50) {
        gone = !fs::exists(socket);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}
