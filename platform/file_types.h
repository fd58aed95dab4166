// File types by the shared MIME database, as the desktop sees them.
#pragma once

#include <string>
#include <vector>

// True when the file's type, found by its name or by its content, is one of `kinds` or a
// kind of one (a shell script is a kind of application/x-executable).
bool file_type_is_a(const std::string& path, const std::vector<std::string>& kinds);
