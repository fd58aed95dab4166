#include "tools/tunehost/media_check.h"

#include <gio/gio.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<MediaKind> kind_of(const char* mime) {
    if (!mime) return std::nullopt;
    // An SVG image's default viewer is often a browser that runs its scripts.
    if (std::strcmp(mime, "image/svg+xml") == 0 || std::strcmp(mime, "image/svg+xml-compressed") == 0)
        return std::nullopt;
    if (std::strncmp(mime, "audio/", 6) == 0) return MediaKind::Audio;
    if (std::strncmp(mime, "video/", 6) == 0) return MediaKind::Video;
    if (std::strncmp(mime, "image/", 6) == 0) return MediaKind::Image;
    return std::nullopt;
}

// The kind GIO guesses from a file name or from leading bytes (one of them null); none when unsure.
std::optional<MediaKind> guessed_kind(const char* name, const unsigned char* data, gsize size) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name, data, size, &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    auto kind = uncertain ? std::nullopt : kind_of(mime);
    g_free(mime);
    g_free(type);
    return kind;
}

std::optional<MediaKind> kind_by_name(const std::string& path) { return guessed_kind(path.c_str(), nullptr, 0); }

std::optional<MediaKind> kind_by_content(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    unsigned char head[4096];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n <= 0) return std::nullopt;
    return guessed_kind(nullptr, head, static_cast<gsize>(n));
}

}  // namespace

std::optional<std::string> name_in_field(const char* field, std::size_t size) {
    const void* end = std::memchr(field, '\0', size);
    if (!end) return std::nullopt;
    std::string name(field, static_cast<const char*>(end));
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<MediaFile> check_media_file(const std::string& name) {
    // SECURITY: resolve links first, so the checks below are about the file that would be
    // played or shown; devices, FIFOs and directories are never opened.
    char resolved[PATH_MAX];
    if (!realpath(name.c_str(), resolved)) return std::nullopt;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // SECURITY: a peer chooses both the name and the bytes; a desktop entry or script named
    // "x.jpg" must not reach the desktop's opener, so both must say media; the bytes
    // decide how it is handled.
    const auto by_name = kind_by_name(resolved);
    const auto by_content = kind_by_content(resolved);
    if (!by_name || !by_content) return std::nullopt;
    return MediaFile{resolved, *by_content};
}
