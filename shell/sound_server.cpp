#include "shell/sound_server.h"

#include "platform/process.h"
#include "tunebox/tunebox.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace {
bool g_started = false;
bool g_tried = false;

bool is_program(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string find_sound_server() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // SECURITY: only the program's own directory and PATH; the working directory is the
    // data directory, where received files land.
    if (!ec) {
        const auto beside = self.parent_path() / "tunehost";
        if (is_program(beside)) return beside.string();
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty() || dir[0] != '/') continue;  // relative entries mean the working directory
        const auto candidate = std::filesystem::path(dir) / "tunehost";
        if (is_program(candidate)) return candidate.string();
    }
    return {};
}

void start_sound_server() {
    if (g_tried) return;
    g_tried = true;
    const std::string program = find_sound_server();
    if (program.empty()) return;
    g_started = start_program({program});
}

void stop_sound_server() {
    if (!g_started) return;
    MCISHUTDOWN(0);
    g_started = false;
}
