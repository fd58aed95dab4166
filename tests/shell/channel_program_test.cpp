// The program against a socket in its way: a stale one, another user's listener, a runtime
// directory that is not the user's own. It starts normally, says so, and trusts nobody else.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The same number is written out in the setpriv arguments and in the log text one test expects, so
// all three must change together.
constexpr uid_t kNobody = 65534;

// Listens on `path` as user nobody, says "ack inet tnstart" to every caller before it asks
// anything, and appends what callers send to `record`.
const char kSquatter[] = R"(
import os, socket, sys
path, record = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    try:
        c.sendall(b"ack inet tnstart\n")
        c.settimeout(2)
        data = c.recv(4096)
    except OSError:
        pass
    with open(record, "ab") as f:
        f.write(data)
    c.close()
)";

// Each test plants something where the program's socket would go, starts the program, waits for
// its log to say what it decided and then checks that a second copy is turned away. Every child
// process goes through start(), so TearDown() can clean up whatever a failed assertion left
// running.
class ChannelProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root is needed for chown() and for setpriv to change user. A fatal failure here makes
        // googletest skip the test body.
        ASSERT_EQ(::getuid(), 0u) << "these tests start a listener as another user";
        fs::permissions(runtime.path, fs::perms::owner_all);
        fs::permissions(foreign.path, fs::perms::all);
        // With this the directory belongs to user nobody, who can then create the socket and the
        // record file in it.
        ASSERT_EQ(::chown(foreign.path.c_str(), kNobody, kNobody), 0);
    }
    // Runs before the fixture's members are destroyed, so no child is still using the temporary
    // directories when they go.
    void TearDown() override {
        for (QProcess* p : started) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }
    // The fixture keeps ownership of the returned process; callers must not delete it. The check
    // is an EXPECT because googletest's ASSERT macros can't be used in a function that returns a
    // value.
    QProcess* start(const QStringList& command, const fs::path& cwd, const QProcessEnvironment& env) {
        auto* p = new QProcess();
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(QString::fromStdString(cwd.string()));
        p->start(command.front(), command.mid(1));
        EXPECT_TRUE(p->waitForStarted(10000));
        started.push_back(p);
        return p;
    }
    // TMPDIR points into the fixture, so the fallback runtime directory ends up under tmp, where
    // the tests look for it. Without a runtime directory the variable is removed, since one may be
    // inherited from the system environment.
    QProcessEnvironment environment(bool with_runtime_dir) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", QString::fromStdString(tmp.str()));
        if (with_runtime_dir) env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.str()));
        else env.remove("XDG_RUNTIME_DIR");
        return env;
    }
    // The working directory decides where console.log appears, so pass the same `dir` to
    // log_has().
    QProcess* program(const fs::path& dir, const QProcessEnvironment& env) {
        return start({QStringLiteral(TVSUITE_BINARY_DIR "/app/tvsuite")}, dir, env);
    }
    // A listener as user nobody on `path` (in a directory nobody may write).
    QProcess* squatter(const fs::path& path) {
        // setpriv drops the user, the group and the extra groups, then runs the script. With -c
        // Python puts "-c" in sys.argv[0], so the path arrives as argv[1] and the record file as
        // argv[2].
        QProcess* p = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                             kSquatter, QString::fromStdString(path.string()),
                             QString::fromStdString((foreign.path / "record").string())},
                            foreign.path, QProcessEnvironment::systemEnvironment());
        // The script prints "ready" only after listen(), so once output arrives the socket can
        // already be connected to.
        EXPECT_TRUE(p->waitForReadyRead(10000)) << p->readAllStandardError().toStdString();
        return p;
    }
    // Polls console.log (the program writes it line by line) until it holds `text`.
    static bool log_has(const fs::path& dir, const std::string& text) {
        // 400 rounds of 50 ms give the program about 20 seconds to write the line.
        for (int i = 0; i < 400; ++i) {
            if (test::read_file(dir / "console.log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A second copy is refused: the first one's channel works.
    void expect_second_copy_refused(const QProcessEnvironment& env) {
        // A data directory of its own keeps the second copy's files apart from the first one's
        // log, which the tests search.
        test::TempDir other;
        QProcess* second = program(other.path, env);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(second->waitForFinished(20000));
        EXPECT_NE(second->readAllStandardError().toStdString().find("Only One Instance Allowed!"), std::string::npos);
    }
    // SIGTERM has to lead to an orderly exit with code 0. The process stays in `started`, and
    // TearDown() then finds it stopped and just deletes it.
    void end(QProcess* p) {
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        EXPECT_TRUE(p->waitForFinished(20000));
        EXPECT_EQ(p->exitCode(), 0);
    }
    // The script opens the record only after it has accepted a caller and tried to read from it,
    // so an empty result means that no bytes were recorded from any caller.
    std::string squatter_heard() const { return test::read_file(foreign.path / "record"); }

    // runtime serves as XDG_RUNTIME_DIR, foreign belongs to user nobody, tmp is TMPDIR and data is
    // the program's working directory.
    test::TempDir runtime, foreign, tmp, data;
    std::vector<QProcess*> started;
};

TEST_F(ChannelProgramTest, AStaleSocketIsReplacedAndSaidSo) {
    // A socket file nobody listens on, as a copy that crashed leaves it.
    QProcess* maker = start({"/usr/bin/python3", "-c",
                             "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                             QString::fromStdString(runtime.str() + "/tvsuite-inet")},
                            runtime.path, QProcessEnvironment::systemEnvironment());
    // bind() creates the socket file, and closing the socket at exit doesn't remove it. Waiting
    // for the exit is what makes the socket stale.
    ASSERT_TRUE(maker->waitForFinished(10000));
    ASSERT_TRUE(fs::is_socket(runtime.path / "tvsuite-inet"));
    QProcess* p = program(data.path, environment(true));
    ASSERT_TRUE(log_has(data.path, "Local channel: replaced the stale socket '" + runtime.str() + "/tvsuite-inet'"))
        << p->readAllStandardError().toStdString();
    // This line shows that startup went on after the channel was dealt with.
    ASSERT_TRUE(log_has(data.path, "Using data files from"));
    // The second copy can only be refused if the new socket is really being listened on, so this
    // tests the replacement itself.
    expect_second_copy_refused(environment(true));
    end(p);
}

TEST_F(ChannelProgramTest, AnotherUsersListenerIsNotTrustedAndIsReplaced) {
    squatter(foreign.path / "sock");
    // User nobody can't create anything in the owner-only runtime directory, so the socket is
    // bound elsewhere and moved in. A rename keeps the same socket file, so the listener still
    // answers under the new path; both directories must be on one file system.
    fs::rename(foreign.path / "sock", runtime.path / "tvsuite-inet");
    QProcess* p = program(data.path, environment(true));
    ASSERT_TRUE(log_has(data.path, "Local channel: '" + runtime.str() + "/tvsuite-inet' belonged to another user (uid 65534); replaced"))
        << p->readAllStandardError().toStdString() << test::read_file(data.path / "console.log");
    // The listener sends the ack a running copy would send, unasked. A program that believed it
    // would stop here with the "Only One Instance" message.
    EXPECT_EQ(p->readAllStandardError().toStdString().find("Only One Instance"), std::string::npos);
    EXPECT_EQ(squatter_heard(), "") << "nothing is sent to a listener of another user";
    expect_second_copy_refused(environment(true));
    end(p);
}

TEST_F(ChannelProgramTest, ARuntimeDirectoryOfAnotherUserIsNotUsed) {
    // XDG_RUNTIME_DIR names a directory another user owns, with that user listening in it.
    squatter(foreign.path / "tvsuite-inet");
    QProcessEnvironment env = environment(true);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(foreign.str()));
    QProcess* p = program(data.path, env);
    // The fallback is the directory runtime-root under TMPDIR.
    const std::string own = tmp.str() + "/runtime-root/tvsuite-inet";
    ASSERT_TRUE(log_has(data.path, "Local channel: XDG_RUNTIME_DIR '" + foreign.str() +
                                       "' is not private to this user; using '" + own + "'"))
        << p->readAllStandardError().toStdString();
    ASSERT_TRUE(log_has(data.path, "Using data files from"));
    EXPECT_TRUE(fs::is_socket(own));
    EXPECT_EQ(squatter_heard(), "");
    // The same environment leads the second copy to the same fallback path, where it meets the
    // first.
    expect_second_copy_refused(env);
    end(p);
}

TEST_F(ChannelProgramTest, WithoutAPrivateRuntimeDirectoryItRunsWithoutTheChannel) {
    // No XDG_RUNTIME_DIR, and the fallback directory taken by another user.
    const fs::path taken = tmp.path / "runtime-root";
    // Created before the program starts, so the fallback name is already taken when it looks.
    fs::create_directory(taken);
    fs::permissions(taken, fs::perms::all);
    ASSERT_EQ(::chown(taken.c_str(), kNobody, kNobody), 0);
    QProcess* p = program(data.path, environment(false));
    ASSERT_TRUE(log_has(data.path, "Local channel: no private runtime directory; running without it"))
        << p->readAllStandardError().toStdString();
    ASSERT_TRUE(log_has(data.path, "Using data files from"));
    // The directory is open to everyone, so permissions alone would not have kept the program out;
    // being empty shows it left the place alone.
    EXPECT_TRUE(fs::is_empty(taken));
    // Running without the channel must not change how the program shuts down.
    end(p);
}

}  // namespace
