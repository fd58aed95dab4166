#include "shell/programs.h"

#include "platform/process.h"

#include <QProcess>
#include <QStringList>

#include <unistd.h>

#include <filesystem>

namespace {

bool executable_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_companion_program(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    // SECURITY: programs are taken only from the suite's own directory and from absolute
    // PATH entries; a relative entry (".", "") would name the data directory, where files
    // received by the servers land.
    std::error_code ec;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (!ec && executable_file(own / name)) return (own / name).string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir[0] == '/' && executable_file(std::filesystem::path(dir) / name))
            return (std::filesystem::path(dir) / name).string();
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

bool open_in_editor(const std::string& editor, const std::string& file) {
    const QString command = QString::fromStdString(editor).trimmed();
    // The desktop's text editor: a stored message would otherwise open in the mail reader.
    if (command.isEmpty() || command.compare(QLatin1String("NOTEPAD"), Qt::CaseInsensitive) == 0)
        return open_as_text(file);
    // SECURITY: split into words as a shell would quote them, but never run by a shell: the
    // file name (which may come from a peer) is one argument whatever it holds.
    const QStringList words = QProcess::splitCommand(command);
    if (words.isEmpty()) return false;
    std::vector<std::string> argv;
    for (const QString& w : words) argv.push_back(w.toStdString());
    argv.push_back(file);
    return start_program(argv);
}
