/*
 * Turns the name given in a message into a new file in the save folder and writes the decoded
 * bytes to it. attachment_create picks the name and opens the file, attachment_write gathers bytes
 * in its buffer, and attachment_close flushes the rest. A write error only sets a flag on the way,
 * so the result of attachment_close tells the caller whether the file was kept.
 */
#include "mail/mime/attachment_files.h"

#include "mail/mime/decoders.h"
#include "shell/file_helpers.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t kFlushBytes = 256 * 1024;
constexpr std::size_t kNameMax = 255;

std::string cut_utf8(std::string s, std::size_t max_bytes) {
    s.resize(utf8_cut_length(s, max_bytes));
    return s;
}

// SECURITY: O_EXCL and O_NOFOLLOW: a name from a stranger never replaces a file nor follows
// a link planted in the folder; 0600 whatever mode an uuencoded "begin" line asks for.
int create_in(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Puts the number before the last extension: "report.pdf" with 2 gives "report (2).pdf",
// "a.tar.gz" gives "a.tar (2).gz", and "README" gives "README (2)".
std::string numbered(const std::string& name, int n) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return cut_utf8(name, kNameMax - suffix.size()) + suffix;
    const std::string ext = name.substr(dot);
    return cut_utf8(name.substr(0, dot), kNameMax - suffix.size() - ext.size()) + suffix + ext;
}

bool flush(AttachmentFile& f) {
    if (f.failed) return false;
    if (!f.buffer.empty() && !write_all(f.fd, f.buffer.data(), f.buffer.size())) f.failed = true;
    f.buffer.clear();
    return !f.failed;
}

}  // namespace

std::string safe_attachment_name(std::string_view given) {
    // Separators of several systems count, so "C:\docs\a.txt" is reduced to "a.txt".
    const std::size_t cut = given.find_last_of("\\/:");
    std::string name(cut == std::string_view::npos ? given : given.substr(cut + 1));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::size_t lead = 0;
    while (lead < name.size() && (name[lead] == ' ' || name[lead] == '\t')) ++lead;
    name.erase(0, lead);
    // Tested after the blanks are trimmed, so " .profile" is refused too.
    if (name.empty() || name[0] == '.') return "";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
    if (fnmatch("~ma*.tmp", name.c_str(), FNM_CASEFOLD) == 0) return "";
    return cut_utf8(name, kNameMax);
}

bool attachment_create(const std::string& save_dir, std::string_view given_name, const char* prefix,
                       AttachmentFile& file) {
    // This drops an old descriptor without closing it, so close the file before reusing the
    // struct.
    file = AttachmentFile{};
    file.given_name = std::string(given_name);
    const std::string name = safe_attachment_name(given_name);
    if (!name.empty()) {
        for (int n = 1; n <= 999 && file.fd < 0; ++n) {
            const std::string candidate = n == 1 ? name : numbered(name, n);
            file.fd = create_in(save_dir, candidate);
            if (file.fd >= 0) file.path = save_dir + "/" + candidate;
            else if (errno != EEXIST) break;
        }
    }
    // Also reached when the given name failed for a reason other than being taken.
    for (int tries = 0; tries < 16 && file.fd < 0; ++tries) {
        std::string path;
        if (!make_temp_name(save_dir, prefix, path)) break;
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd >= 0) file.path = path;
    }
    return file.fd >= 0;
}

void attachment_write(AttachmentFile& file, std::string_view bytes) {
    if (file.fd < 0 || file.failed) return;
    file.buffer.append(bytes);
    if (file.buffer.size() >= kFlushBytes) flush(file);
}

// A second call returns false and does nothing, because fd is already -1.
bool attachment_close(AttachmentFile& file) {
    if (file.fd < 0) return false;
    bool ok = flush(file);
    if (::close(file.fd) != 0) ok = false;
    file.fd = -1;
    if (!ok) ::unlink(file.path.c_str());
    return ok;
}
