// tunehost: the sound server. Registers by listening on the socket TUNEBOX calls, answers
// each request frame, plays audio and hands video and images to the desktop, and ends on
// message 2. Usage: tunehost (no arguments).
#include "tools/tunehost/media_check.h"
#include "tools/tunehost/players.h"
#include "tunebox/tunebox.h"
#include "tunebox/tunebox_wire.h"

#include <glib-unix.h>
#include <gst/gst.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

GMainLoop* g_loop = nullptr;
std::string g_socket_path;
constexpr uint32_t kServerWindow = 1;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// A tunehost that answers on the path is the registered one; a leftover socket is not.
bool live_server_registered() {
    tunebox::Request ping{TUNE_MSG_FILETYPECOUNT, 0, 0, {}};
    return tunebox::call_server(ping, 1000).has_value();
}

int32_t process_file(std::vector<uint8_t>& payload) {
    if (payload.size() != sizeof(TuneFileRequest)) return 0;
    TuneFileRequest r;
    std::memcpy(&r, payload.data(), sizeof r);
    r.result = 0;
    // Request 2 announces a file still being written: nothing to open yet.
    if (r.request == TUNE_PROCESS_FILE || r.request == TUNE_DECODED) {
        if (auto name = name_in_field(r.name, sizeof r.name)) {
            if (auto media = check_media_file(*name)) {
                const bool handled = media->kind == MediaKind::Audio ? play_audio(media->path)
                                                                     : hand_to_desktop(media->path);
                r.result = handled ? 1 : 0;
            }
        }
    }
    std::memcpy(payload.data(), &r, sizeof r);
    return r.result;
}

int32_t play_file(const std::vector<uint8_t>& payload) {
    auto name = name_in_field(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!name) return 0;
    auto media = check_media_file(*name);
    return media && media->kind == MediaKind::Audio && play_audio(media->path) ? 1 : 0;
}

bool is_device_play(int32_t m) { return m == 1127 || m == 1129 || m == 1131 || m == 1133 || m == 1135 || m == 1137; }
bool is_device_query(int32_t m) { return m == 1128 || m == 1130 || m == 1132 || m == 1134 || m == 1136 || m == 1138; }

// The answers. Play and query texts are free text from callers: they are never taken as
// commands or file names. A query answers how many media are playing now.
tunebox::Reply answer(tunebox::Request& r) {
    tunebox::Reply reply;
    const int32_t m = r.message;
    if (m == TUNE_MSG_PROCESSFILE) {
        reply.result = process_file(r.payload);
        reply.payload = r.payload;
    } else if (m == TUNE_MSG_FILEPLAY) {
        reply.result = play_file(r.payload);
    } else if (is_device_query(m)) {
        reply.result = players_running();
    } else if (m == TUNE_MSG_DEVICECLOSE) {
        reply.result = stop_all_players();
    } else if (m == TUNE_MSG_FILETYPECOUNT) {
        reply.result = 3;
    } else if (m == TUNE_MSG_FILETYPE) {
        const std::string types = "audio/*,video/*,image/*";
        reply.payload.assign(types.begin(), types.end());
        reply.payload.push_back(0);
        reply.result = static_cast<int32_t>(types.size());
    } else if (m == TUNE_MSG_DESTROY) {
        stop_all_players();
        g_main_loop_quit(g_loop);
    } else if (m == TUNE_MSG_SOFTPLAY || m == TUNE_MSG_INIPLAY || is_device_play(m)) {
        reply.result = 0;
    }
    return reply;
}

gboolean on_client(gint fd, GIOCondition, gpointer) {
    uint8_t buf[tunebox::kMaxPayload + 16];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        if (auto request = tunebox::decode_request(buf, static_cast<std::size_t>(n))) {
            const auto frame = tunebox::encode(answer(*request));
            send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    } else if (n < 0 && errno == EAGAIN) {
        return G_SOURCE_CONTINUE;
    }
    close(fd);
    return G_SOURCE_REMOVE;
}

gboolean on_listener(gint fd, GIOCondition, gpointer) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return G_SOURCE_CONTINUE;
    // SECURITY: requests name files to play and open; only our own user may send them.
    if (tunebox::peer_uid(client) != static_cast<long>(getuid())) {
        close(client);
        return G_SOURCE_CONTINUE;
    }
    g_unix_fd_add(client, G_IO_IN, on_client, nullptr);
    return G_SOURCE_CONTINUE;
}

int listen_on(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    unlink(path.c_str());  // a leftover of a server that is gone (checked by the caller)
    const sockaddr_un a = address_of(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The runtime directory goes away with the user's session: then so does the server.
gboolean check_still_registered(gpointer listener_inode) {
    struct stat st {};
    if (lstat(g_socket_path.c_str(), &st) != 0 || st.st_ino != GPOINTER_TO_SIZE(listener_inode)) {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_terminate(gpointer) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    g_socket_path = tunebox::server_socket_path(true);
    if (g_socket_path.empty()) {
        std::fprintf(stderr, "tunehost: no private runtime directory\n");
        return 1;
    }
    if (live_server_registered()) return 0;  // one sound server per user session
    const int listener = listen_on(g_socket_path);
    if (listener < 0) {
        std::fprintf(stderr, "tunehost: cannot listen on %s\n", g_socket_path.c_str());
        return 1;
    }
    MCIINIT();
    MCISETHWND(kServerWindow);
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(listener, G_IO_IN, on_listener, nullptr);
    struct stat st {};
    lstat(g_socket_path.c_str(), &st);
    g_timeout_add_seconds(5, check_still_registered, GSIZE_TO_POINTER(st.st_ino));
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    g_main_loop_run(g_loop);
    stop_all_players();
    close(listener);
    struct stat now {};
    if (lstat(g_socket_path.c_str(), &now) == 0 && now.st_ino == st.st_ino) unlink(g_socket_path.c_str());
    g_main_loop_unref(g_loop);
    return 0;
}
