// The string table: message and label texts addressed by number.
#pragma once

#include <string>

// The text of string id, or "" when the table has no such entry.
const std::string& load_string(int id);
