#include "mail/mime/attachment_prompt.h"

#include "platform/file_types.h"
#include "platform/process.h"
#include "shell/dialog_helpers.h"
#include "shell/text_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string extension_of(const std::string& path) {
    const std::string name = base_name(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

bool attachment_may_run(const std::string& path) {
    static const char* const running[] = {"exe", "com", "bat", "cmd", "scr", "pif", "msi", "vbs", "js", "jse", "wsf",
                                          "ps1", "sh", "bash", "csh", "zsh", "py", "pl", "rb", "php", "jar",
                                          "desktop", "run", "appimage", "deb", "rpm", "lnk", "hta", "reg", "cpl"};
    const std::string ext = extension_of(path);
    if (std::any_of(std::begin(running), std::end(running), [&](const char* e) { return ext == e; })) return true;
    // Programs and scripts by their first bytes, whatever their names say.
    char head[4] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n >= 2 && (std::memcmp(head, "#!", 2) == 0 || std::memcmp(head, "MZ", 2) == 0)) return true;
    if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
    // SECURITY: the desktop picks the program by the type it finds, by name or by content,
    // so a desktop entry called readme.txt must not reach the opener either. Scripts of
    // every language and AppImages are kinds of application/x-executable.
    static const std::vector<std::string> runnable_types = {
        "application/x-executable", "application/x-sharedlib", "application/x-desktop",
        "application/x-shellscript", "application/x-ms-dos-executable", "application/x-msdownload",
        "application/vnd.microsoft.portable-executable", "application/x-msi", "application/x-ms-shortcut",
        "application/x-java-archive", "application/x-java-jnlp-file", "application/vnd.debian.binary-package",
        "application/x-rpm"};
    return file_type_is_a(path, runnable_types);
}

bool attachment_prompt(Hwnd owner, const std::string& path, const std::function<bool(const std::string&)>& open) {
    if (extension_of(path) == "tmp" || attachment_may_run(path)) {
        show_message(owner, MESSAGE_INFORMATION, 213, path);
        return false;
    }
    if (!show_message(owner, MESSAGE_QUESTION, 211, path)) return false;
    return open ? open(path) : open_with_desktop(path);
}
