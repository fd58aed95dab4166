#include "shell/local_channel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace {
QLocalServer* g_server = nullptr;
Hwnd g_console = 0;

// The channel speaks the service and topic names of the program: "inet" and "tnstart".
constexpr char kService[] = "inet";

void answer_client(QLocalSocket* client) {
    QObject::connect(client, &QLocalSocket::readyRead, client, [client] {
        while (client->canReadLine()) {
            const QByteArray line = client->readLine(512).trimmed();
            if (line == "initiate inet tnstart") client->write("ack\n");
            else if (line == "terminate") client->disconnectFromServer();
            else client->write("nak\n");
        }
        // A peer that sends an endless line without a line end is cut off.
        if (client->bytesAvailable() > 512) client->disconnectFromServer();
    });
    QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
}
}  // namespace

std::string local_channel_path() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        return (QDir::tempPath() + QStringLiteral("/tvsuite-%1-%2").arg(kService).arg(getuid())).toStdString();
    return (dir + QStringLiteral("/tvsuite-") + QLatin1String(kService)).toStdString();
}

bool another_instance_running() {
    QLocalSocket probe;
    probe.connectToServer(QString::fromStdString(local_channel_path()));
    if (!probe.waitForConnected(2000)) return false;
    probe.write("initiate inet tnstart\n");
    probe.waitForBytesWritten(1000);
    probe.write("terminate\n");
    probe.waitForBytesWritten(1000);
    probe.disconnectFromServer();
    return true;
}

bool start_local_channel(Hwnd console) {
    g_console = console;
    const QString path = QString::fromStdString(local_channel_path());
    g_server = new QLocalServer();
    g_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!g_server->listen(path)) {
        // A socket file left by a copy that ended without cleaning up.
        QLocalServer::removeServer(path);
        if (!g_server->listen(path)) return false;
    }
    QObject::connect(g_server, &QLocalServer::newConnection, g_server, [] {
        while (QLocalSocket* c = g_server->nextPendingConnection()) answer_client(c);
    });
    return true;
}

void stop_local_channel() {
    if (!g_server) return;
    g_server->close();
    delete g_server;
    g_server = nullptr;
}
