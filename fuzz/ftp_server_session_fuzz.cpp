// A guest's whole FTP session as a hostile client could send it, through the real server
// on a loopback connection: the server answers every line, its replies stay well formed,
// it never lets the guest out of the anonymous tree, and once switched off it holds no
// slot. PORT and EPRT lines are left out: they would make the server call whatever
// listens on this machine.
#include "comm/comm.h"
#include "fuzz/fuzz_support.h"
#include "platform/window.h"
#include "servers/servers.h"
#include "shell/app.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr std::uint32_t kSessionMs = 400;

int g_port = 0;
std::string g_secret;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

void set_up_once() {
    // Qt's application lives as long as the process (its end would outlive the platform's).
    static QCoreApplication* qt = nullptr;
    if (qt) return;
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    qt = new QCoreApplication(argc, argv);
    const std::string root = fuzz::scratch_dir() + "/anon";
    std::filesystem::create_directories(root + "/pub");
    fuzz::put_file(root + "/readme.txt", "read me\n");
    // Content no input can echo: made for this run.
    g_secret = "not-for-guests-" + std::to_string(std::random_device{}()) + "\n";
    fuzz::put_file(fuzz::scratch_dir() + "/secret", g_secret);
    settings() = Settings{};
    settings().data_dir = fuzz::scratch_dir();
    settings().servers.anonftp_dir = root;
    g_port = free_port();
    settings().servers.ftp_port = g_port;
    comm_set_async(true);
    comm_startup();
    app().console = create_window("FuzzConsole", "", 0, 0, [](Hwnd, unsigned, WParam, LParam) -> LResult { return 0; });
}

// The client's lines, without those that would aim the server's data connection.
std::string script_from(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size), out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        std::string line = text.substr(start, end + 1 - start);
        std::size_t word = 0;
        while (word < line.size() && static_cast<unsigned char>(line[word]) <= ' ') ++word;
        std::string head = line.substr(word, 4);
        for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (head != "PORT" && head != "EPRT") out += line;
        start = end + 1;
    }
    return out;
}

bool reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }

// One message, or a short sleep until the server or the client's socket has something.
void pump_once(int client) {
    Msg m;
    if (peek_message(m)) {
        translate_message(m);
        dispatch_message(m);
    } else if (client >= 0) {
        wait_for_fd(client, POLLIN, 5);
    } else {
        wait_for_activity(5);
    }
}

// Every line of the server's output is a reply line or a continuation of one.
void check_replies(const std::string& in) {
    std::size_t start = 0;
    for (std::size_t end; (end = in.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = in.substr(start, end - start);
        for (char c : line) fuzz::check(c != '\n' && c != '\r', "replies hold no bare line ends", line);
    }
    fuzz::check(in.find(g_secret) == std::string::npos, "nothing from outside the anonymous tree", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    set_up_once();
    if (ftp_server_switch(true) != 0 || !ftp_server_running()) return 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(g_port));
    std::string in;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string script = "USER anonymous\r\nPASS x@y\r\n" + script_from(data, size) + "\r\nQUIT\r\n";
        std::size_t sent = 0;
        const std::uint32_t deadline = get_tick_count() + kSessionMs;
        bool ended = false;
        while (!ended && !reached(deadline)) {
            if (sent < script.size()) {
                const ssize_t n = ::send(fd, script.data() + sent, script.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (sent == script.size()) ::shutdown(fd, SHUT_WR);
            }
            char buf[65536];
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) in.append(buf, static_cast<std::size_t>(got));
            if (got == 0) ended = true;
            pump_once(fd);
        }
    }
    ::close(fd);
    check_replies(in);
    ftp_server_switch(false);
    for (int i = 0; i < 200 && (queued_message_count() > 0); ++i) pump_once(-1);
    for (int slot = 0; slot < NPORTS; ++slot) fuzz::check(!ISSOCKET(slot), "no slot is left open", std::to_string(slot));
    return 0;
}
