/*
 * Starts other programs detached from this one, directly or through the desktop's own openers;
 * opening as text looks up the default text application first and falls back to the general
 * opener.
 */
#include "platform/process.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace {

// The desktop entry of the default application for plain text; "" when none is set.
QString text_application_entry() {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/plain")});
    if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        // Reached on a timeout too, when the query may still be running; it is ended before its
        // QProcess goes out of scope.
        query.kill();
        query.waitForFinished(1000);
        return {};
    }
    const QString id = QString::fromUtf8(query.readAllStandardOutput()).section(QLatin1Char(';'), 0, 0).trimmed();
    if (!id.endsWith(QLatin1String(".desktop")) || id.contains(QLatin1Char('/'))) return {};
    // A desktop file id "vendor-name.desktop" may also live as vendor/name.desktop.
    QString relative = id;
    // Turns one more dash into a slash each round: a-b-c.desktop, a/b-c.desktop, a/b/c.desktop,
    // until a file is found or no dash is left.
    for (int from = 0;;) {
        const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, relative);
        if (!found.isEmpty()) return found;
        const int dash = relative.indexOf(QLatin1Char('-'), from);
        if (dash < 0) return {};
        relative[dash] = QLatin1Char('/');
        from = dash + 1;
    }
}

}  // namespace

// The arguments go to the program as they are, without a shell, so blanks and quotes need no
// escaping. True means it started, not that it succeeded.
bool start_program(const std::vector<std::string>& argv, const std::string& working_dir) {
    if (argv.empty() || argv[0].empty()) return false;
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    return QProcess::startDetached(QString::fromStdString(argv[0]), args,
                                   QString::fromStdString(working_dir));
}

bool open_with_desktop(const std::string& path) { return start_program({"xdg-open", path}); }

bool open_as_text(const std::string& path) {
    const QString entry = text_application_entry();
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (entry.isEmpty() || gio.isEmpty()) return open_with_desktop(path);
    return start_program({gio.toStdString(), "launch", entry.toStdString(), path});
}
