#include "platform/process.h"

#include <QProcess>
#include <QString>
#include <QStringList>

bool start_program(const std::vector<std::string>& argv, const std::string& working_dir) {
    if (argv.empty() || argv[0].empty()) return false;
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    return QProcess::startDetached(QString::fromStdString(argv[0]), args,
                                   QString::fromStdString(working_dir));
}

bool open_with_desktop(const std::string& path) { return start_program({"xdg-open", path}); }
