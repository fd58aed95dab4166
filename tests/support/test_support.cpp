/*
 * Runs the program's message loop from inside a test and hooks into its message boxes, console log
 * and windows. drain_queue and pump_until pass each waiting message through translate and
 * dispatch; the first goes on until things are quiet, the second until a condition holds.
 * BoxScript and LogCapture install a process-wide hook in the constructor and set it to null in
 * the destructor, not back to an earlier one, so two of a kind must not overlap. The rest are
 * helpers for files, loopback sockets and CPU time.
 */
#include "tests/support/test_support.h"

#include "log/console_log.h"
#include "platform/event_watch.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace test {

void drain_queue() {
    // The 30 seconds limit only the wait for background work; messages that are still queued are
    // dispatched however long that takes.
    const std::uint32_t give_up = get_tick_count() + 30000;
    for (;;) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        Msg m;
        if (!peek_waiting_message(m)) {
            if (quit_posted()) return;
            // A peek can find nothing while messages are still counted as queued, so Qt gets
            // another round before this counts as quiet.
            if (queued_message_count() != 0) continue;
            // Work beside the loop (host look-ups) hands its result over before all is quiet.
            if (background_work_count() == 0 || tick_reached(give_up)) return;
            wait_for_activity(50);
            continue;
        }
        translate_message(m);
        dispatch_message(m);
    }
}

bool pump_until(const std::function<bool()>& cond, int timeout_ms) {
    const std::uint32_t deadline = get_tick_count() + static_cast<std::uint32_t>(timeout_ms);
    // Checked before each single message: the loop stops right after the one that makes cond true
    // and leaves later ones queued. At the deadline or a posted quit, cond gets one last look.
    while (!cond()) {
        if (tick_reached(deadline)) return cond();
        Msg m;
        if (peek_waiting_message(m)) {
            translate_message(m);
            dispatch_message(m);
        } else if (quit_posted()) {
            return cond();
        } else {
            wait_for_activity(50);
        }
    }
    return true;
}

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        std::ostringstream name;
        name << "tvsuite-test-" << std::hex << rd() << rd();
        path = std::filesystem::temp_directory_path() / name.str();
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have removed its own rights to the directory, which would stop remove_all; the
    // error codes keep the destructor from throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

// A missing file reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

BoxScript::BoxScript(std::function<int(const BoxRecord&)> answer) {
    set_box_answerer(std::move(answer));
}
BoxScript::BoxScript(std::vector<std::string>& texts, std::function<int(const BoxRecord&)> answer) {
    set_box_answerer([&texts, answer = std::move(answer)](const BoxRecord& b) {
        texts.push_back(b.text);
        return answer ? answer(b) : IDOK;
    });
}

BoxScript::~BoxScript() { set_box_answerer(nullptr); }

RecordingWindow::RecordingWindow() {
    hwnd = create_window("TestRecorder", "", 0, 0, [this](Hwnd, unsigned m, WParam w, LParam l) -> LResult {
        Msg msg;
        msg.message = m;
        msg.wparam = w;
        msg.lparam = l;
        got.push_back(msg);
        return 0;
    });
}
RecordingWindow::~RecordingWindow() { destroy_window(hwnd); }

std::size_t RecordingWindow::count(unsigned message) const {
    std::size_t n = 0;
    for (const auto& m : got)
        if (m.message == message) ++n;
    return n;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

int local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int peer_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

double cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

LogCapture::LogCapture() {
    set_console_line_sink([this](const std::string& line) {
        // Only the first separator ends the time stamp: "stamp : a : b" is kept as "a : b", and a
        // line without one is kept whole.
        const auto at = line.find(" : ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
        return true;
    });
}

LogCapture::~LogCapture() { set_console_line_sink(nullptr); }

}  // namespace test
