// Files that decoded attachments are written to: names from the message made safe, created
// exclusively in the save folder, written through a buffer.
#pragma once

#include <string>
#include <string_view>

// The name a message gives reduced to something safe to create: its final component (after
// the last '\\', '/' or ':'), at most 255 bytes. "" when the name must not be used: empty,
// "." or "..", hidden (leading '.'), control characters, or the form of a stored message
// file (~MA*.TMP), which the mailbox would take for a message.
std::string safe_attachment_name(std::string_view given);

struct AttachmentFile {
    int fd = -1;
    std::string path;
    std::string given_name;  // as the message gave it (for failure reports)
    std::string buffer;
    bool failed = false;
    bool open() const { return fd >= 0; }
};

// Creates a new file in save_dir (mode 0600, never replacing anything, never through a
// symbolic link) named after given_name; a taken name becomes "name (2).ext", ...; a
// refused or missing name gets a fresh ~<prefix>XXXX.tmp. False when nothing could be made.
bool attachment_create(const std::string& save_dir, std::string_view given_name, const char* prefix,
                       AttachmentFile& file);
void attachment_write(AttachmentFile& file, std::string_view bytes);
// Flushes and closes; true when every byte reached the disk. A failed file is removed.
bool attachment_close(AttachmentFile& file);
