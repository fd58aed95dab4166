/*
 * Collects media extensions from the globs2 files of the shared MIME database and looks up single
 * extensions in that list. The candidate files are tried in order of precedence, and the first
 * entry found for an extension wins over later ones. Nothing is cached, so each lookup reads the
 * files again; a file that cannot be opened simply adds nothing.
 */
#include "tunebox/media_types.h"

#include "platform/ascii.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tunebox {
namespace {

bool is_media_type(const std::string& mime) {
    return mime.rfind("audio/", 0) == 0 || mime.rfind("video/", 0) == 0 ||
           mime.rfind("image/", 0) == 0;
}

// The databases the desktop uses, user's first (XDG base directories).
std::vector<std::string> globs_files() {
    std::vector<std::string> files;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home) files.push_back(std::string(home) + "/mime/globs2");
    else if (const char* h = std::getenv("HOME"); h && *h) files.push_back(std::string(h) + "/.local/share/mime/globs2");
    std::string dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    // An unset and an empty XDG_DATA_DIRS both fall back to the standard directories.
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    std::stringstream ss(dirs);
    for (std::string d; std::getline(ss, d, ':');)
        if (!d.empty()) files.push_back(d + "/mime/globs2");
    return files;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> media_extensions() {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    for (const std::string& file : globs_files()) {
        std::ifstream in(file);
        // Lines: weight:mime/type:pattern[:flags]
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            // For "50:audio/x-wav:*.wav", a is 2 and b is 14, which gives the type "audio/x-wav"
            // and the pattern "*.wav".
            const auto a = line.find(':');
            const auto b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const std::string mime = line.substr(a + 1, b - a - 1);
            std::string pattern = line.substr(b + 1);
            // Cuts off the optional flags; without a further colon, find gives npos and the whole
            // pattern stays.
            pattern = pattern.substr(0, pattern.find(':'));
            if (!is_media_type(mime) || pattern.rfind("*.", 0) != 0) continue;
            const std::string ext = ascii_lower(pattern.substr(2));
            // Only plain extensions pass: further wildcards or a second dot could not be matched
            // by a simple comparison.
            if (ext.empty() || ext.find_first_of("*?[]. ") != std::string::npos) continue;
            if (seen.insert(ext).second) out.emplace_back(ext, mime);
        }
    }
    return out;
}

std::string media_type_of(const std::string& extension) {
    std::string ext = ascii_lower(extension);
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) return {};
    for (const auto& [e, mime] : media_extensions())
        if (e == ext) return mime;
    return {};
}

}  // namespace tunebox
