#include "shell/local_channel.h"

#include "log/console_log.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr char kSocketName[] = "tvsuite-inet";
constexpr char kInitiate[] = "initiate inet tnstart";
constexpr char kAck[] = "ack inet tnstart";
constexpr int kProbeWaitMs = 2000;

QLocalServer* g_server = nullptr;
std::set<QLocalSocket*> g_connections;
QLocalSocket* g_client = nullptr;  // the conversation of the latest initiate

// ---- who is on the other end ----

// SECURITY: only the same user may talk to the program, and the program trusts a listener
// only when it runs as the same user; the socket's directory alone does not prove that.
bool peer_is_same_user(int fd, uid_t* peer_uid = nullptr) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (peer_uid) *peer_uid = cred.uid;
    return cred.uid == ::getuid();
}

enum class Probe { Nothing, Answered, NotASocket, Stale, OtherUser, Silent };

// Reads one LF-ended line within the deadline; false on timeout, end or an over-long line.
bool read_line(int fd, std::string& line, int wait_ms) {
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return false;
        char c;
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        if (line.size() >= kChannelLineLimit) return false;
        line += c;
    }
}

bool write_all(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct ProbeResult {
    Probe what = Probe::Nothing;
    uid_t uid = 0;
};

// What listens on the path: a copy of ours (it answered the initiate), or something to replace.
ProbeResult probe_channel(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {Probe::Nothing};
    if (!S_ISSOCK(st.st_mode)) return {Probe::NotASocket};
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return {Probe::NotASocket};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {Probe::Stale};
    ProbeResult r{Probe::Stale};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        std::string line;
        if (!peer_is_same_user(fd, &r.uid)) {
            r.what = Probe::OtherUser;
        } else if (write_all(fd, std::string(kInitiate) + "\n") && read_line(fd, line, kProbeWaitMs) && line == kAck) {
            r.what = Probe::Answered;
            if (write_all(fd, "terminate\n")) read_line(fd, line, kProbeWaitMs);
        } else {
            r.what = Probe::Silent;
        }
    }
    ::close(fd);
    return r;
}

// ---- the conversation ----

void close_connection(QLocalSocket* c) {
    if (g_client == c) g_client = nullptr;
    c->disconnectFromServer();
}

bool printable(const QByteArray& line) {
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
    return true;
}

// Answers one line; false when the connection is to end.
bool answer_line(QLocalSocket* c, QByteArray line, bool& initiated) {
    if (line.endsWith('\r')) line.chop(1);
    if (!printable(line)) return false;
    if (line.startsWith("initiate ")) {
        if (line != kInitiate) return true;  // another service or topic gets no answer
        initiated = true;
        g_client = c;  // a new initiate replaces the stored client
        c->write(QByteArray(kAck) + '\n');
        return true;
    }
    if (!initiated) return false;
    if (line.startsWith("execute ")) {
        // Acknowledged and nothing else: the text is never acted on.
        c->write("ack 0x8000 " + line.mid(8) + '\n');
        return true;
    }
    if (line == "terminate") {
        c->write("terminate\n");
        return false;
    }
    return false;
}

void serve(QLocalSocket* c) {
    g_connections.insert(c);
    auto initiated = std::make_shared<bool>(false);
    QObject::connect(c, &QLocalSocket::readyRead, c, [c, initiated] {
        while (c->state() == QLocalSocket::ConnectedState) {
            if (!c->canReadLine()) {
                // A line may not pass the limit even before its end has come.
                if (c->bytesAvailable() > static_cast<qint64>(kChannelLineLimit)) close_connection(c);
                return;
            }
            QByteArray line = c->readLine(static_cast<qint64>(kChannelLineLimit) + 3);
            if (!line.endsWith('\n') || line.size() > static_cast<qsizetype>(kChannelLineLimit) + 1) {
                close_connection(c);
                return;
            }
            line.chop(1);
            if (!answer_line(c, line, *initiated)) {
                close_connection(c);
                return;
            }
        }
    });
    QObject::connect(c, &QLocalSocket::disconnected, c, [c] {
        if (g_client == c) g_client = nullptr;
        g_connections.erase(c);
        c->deleteLater();
    });
    if (!peer_is_same_user(static_cast<int>(c->socketDescriptor()))) close_connection(c);
}

void say_what_was_replaced(const ProbeResult& r, const std::string& path) {
    switch (r.what) {
    case Probe::NotASocket: console_logf("Local channel: '%s' was not a socket; replaced", path.c_str()); break;
    case Probe::Stale: console_logf("Local channel: replaced the stale socket '%s'", path.c_str()); break;
    case Probe::OtherUser:
        console_logf("Local channel: '%s' belonged to another user (uid %u); replaced", path.c_str(),
                     static_cast<unsigned>(r.uid));
        break;
    case Probe::Silent: console_logf("Local channel: nothing answered on '%s'; replaced", path.c_str()); break;
    default: break;
    }
}

}  // namespace

std::string local_channel_path() {
    // SECURITY: only a runtime directory of the user's own (Qt checks owner and mode 0700),
    // never a fixed name in a shared directory, which another user could take first.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) return {};
    return (dir + '/' + QLatin1String(kSocketName)).toStdString();
}

bool another_instance_running() {
    const std::string path = local_channel_path();
    return !path.empty() && probe_channel(path).what == Probe::Answered;
}

bool start_local_channel(Hwnd) {
    const std::string path = local_channel_path();
    if (path.empty()) {
        console_log("Local channel: no private runtime directory; running without it");
        return false;
    }
    const QString env = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!env.isEmpty() && path.rfind(env.toStdString() + '/', 0) != 0)
        console_logf("Local channel: XDG_RUNTIME_DIR '%s' is not private to this user; using '%s'",
                     env.toStdString().c_str(), path.c_str());
    const ProbeResult in_the_way = probe_channel(path);
    if (in_the_way.what == Probe::Answered) {  // a copy started meanwhile
        console_logf("Local channel: another copy answers on '%s'; running without it", path.c_str());
        return false;
    }
    if (in_the_way.what != Probe::Nothing) {
        // The directory is the user's own, so whatever is there may go.
        ::unlink(path.c_str());
        say_what_was_replaced(in_the_way, path);
    }
    g_server = new QLocalServer();
    g_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!g_server->listen(QString::fromStdString(path))) {
        console_logf("Local channel: cannot listen on '%s' (%s); running without it", path.c_str(),
                     g_server->errorString().toStdString().c_str());
        delete g_server;
        g_server = nullptr;
        return false;
    }
    QObject::connect(g_server, &QLocalServer::newConnection, g_server, [] {
        while (QLocalSocket* c = g_server->nextPendingConnection()) serve(c);
    });
    return true;
}

void stop_local_channel() {
    for (QLocalSocket* c : std::set<QLocalSocket*>(g_connections)) c->abort();
    g_client = nullptr;
    if (!g_server) return;
    g_server->close();
    delete g_server;
    g_server = nullptr;
}

std::size_t local_channel_connections() { return g_connections.size(); }
