// Small private files of the mail store (mailbox.rc, ALIAS.RC, the seen-ids files) are
// replaced whole: a crash or a full disk leaves either the old file or the new one.
#pragma once

#include <string>

// Writes bytes to a temporary file beside path (mode 0600), syncs it and renames it over
// path. False (error says why) with path untouched when any step fails.
bool replace_private_file(const std::string& path, const std::string& bytes, std::string& error);

// The whole file; false when it cannot be read (a missing file too).
bool read_whole_file(const std::string& path, std::string& bytes);
