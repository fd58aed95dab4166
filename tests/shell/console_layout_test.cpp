// The console on a real X server (Xvfb): menu titles and toolbar buttons each keep a row of
// their own and stay whole at the default size and when the window is made narrow.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawnp() gets it so that the server inherits
// the test's environment.
extern char** environ;

namespace {

// A private X server on a display number it picks itself.
struct Xvfb {
    // Starts the server and waits until it reports its display number. On failure `display` stays
    // empty, which the test checks, because a constructor has no result to return.
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // The server is told the number of the pipe's write end. A descriptor from pipe() stays
        // open across exec, so the child can write to it.
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // After a failed spawn the content of pid can't be relied on; -1 makes the read loop and
        // the destructor skip it.
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Our copy of the write end is closed by now, so if the server dies early read() returns 0
        // and the loop ends. Otherwise it collects digits up to the newline: "7\n" becomes ":7".
        // Each byte may take up to 20 seconds.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    // waitpid() follows the signal so that the server is gone, and leaves no zombie, before the
    // test ends.
    ~Xvfb() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    std::string display;
};

// One report of the probe, taken at one window width.
struct Layout {
    QRect window;
    std::vector<std::pair<std::string, QRect>> menus, buttons;
    bool ext = false;
};

// Kept outside Layout because the probe prints it once, after the last report.
std::string tip;  // the tip the probe saw

// A "size" line opens a new Layout and the lines after it fill the last one, so the output must
// start with "size"; back() on an empty vector is undefined.
std::vector<Layout> parse(const std::string& out) {
    std::vector<Layout> all;
    std::istringstream in(out);
    std::string kind;
    while (in >> kind) {
        if (kind == "size") {
            int w, h;
            in >> w >> h;
            all.push_back({QRect(0, 0, w, h), {}, {}, false});
        } else if (kind == "tip") {
            // getline() keeps the blank after the word "tip", which is why the expected text at
            // the end starts with a space.
            std::getline(in, tip);
        } else if (kind == "ext") {
            int e;
            in >> e;
            all.back().ext = e != 0;
        } else {
            // Reading the name as a single word works because the probe turns blanks in it into
            // underscores.
            std::string name;
            int x, y, w, h;
            in >> name >> x >> y >> w >> h;
            (kind == "menu" ? all.back().menus : all.back().buttons).emplace_back(name, QRect(x, y, w, h));
        }
    }
    return all;
}

TEST(ConsoleLayout, MenuTitlesAndButtonsDoNotOverlapAtDefaultAndNarrowWidths) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start (package xvfb)";
    test::TempDir data;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(x.display));
    // Set explicitly so that an inherited offscreen platform can't take the place of the X server.
    env.insert("QT_QPA_PLATFORM", "xcb");
    probe.setProcessEnvironment(env);
    probe.setWorkingDirectory(QString::fromStdString(data.str()));
    // The default size and these three widths make the four layouts expected below. The window may
    // stop at its minimum width, so the messages use the width reported, not the one asked for.
    probe.start(QStringLiteral(TVSUITE_BINARY_DIR "/tests/shell/console_layout_probe"), {"300", "120", "900"});
    ASSERT_TRUE(probe.waitForFinished(60000));
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const auto layouts = parse(probe.readAllStandardOutput().toStdString());
    ASSERT_EQ(layouts.size(), 4u);
    const std::vector<std::string> titles = {"File", "Services", "Setup", "Help", "Window"};
    for (const Layout& l : layouts) {
        const std::string at = "at width " + std::to_string(l.window.width());
        EXPECT_FALSE(l.ext) << at << ": menu titles went into the overflow button";
        ASSERT_EQ(l.menus.size(), titles.size()) << at;
        ASSERT_EQ(l.buttons.size(), 7u) << at;
        // Titles and buttons go into one list so that the overlap check also compares a title with
        // a button: 5 + 7 rectangles give 66 pairs.
        std::vector<std::pair<std::string, QRect>> all = l.menus;
        all.insert(all.end(), l.buttons.begin(), l.buttons.end());
        for (std::size_t i = 0; i < l.menus.size(); ++i) EXPECT_EQ(l.menus[i].first, titles[i]) << at;
        for (const auto& [name, r] : all) {
            // The probe prints an empty rectangle for a title that didn't fit. That would pass the
            // overlap check, so it is caught here.
            EXPECT_FALSE(r.isEmpty()) << at << ": " << name << " is not shown";
            EXPECT_TRUE(l.window.contains(r)) << at << ": " << name << " is cut off";
        }
        // Starting j at i + 1 compares each pair once and never a rectangle with itself.
        for (std::size_t i = 0; i < all.size(); ++i)
            for (std::size_t j = i + 1; j < all.size(); ++j)
                EXPECT_FALSE(all[i].second.intersects(all[j].second)) << at << ": " << all[i].first << " covers " << all[j].first;
        // Every button lies below every menu title.
        for (const auto& m : l.menus)
            for (const auto& b : l.buttons) EXPECT_GE(b.second.top(), m.second.bottom()) << at << ": " << b.first;
    }
    EXPECT_EQ(tip, " Tarnvik Mail") << "the tip of the button under the resting pointer";
}

}  // namespace
