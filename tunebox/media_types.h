// Media file types by extension: the desktop's shared MIME database (globs2) read for
// audio/*, video/* and image/* patterns of the form "*.ext".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tunebox {

// (extension, MIME type) pairs in the database's order, each extension once, lower case.
std::vector<std::pair<std::string, std::string>> media_extensions();
// The MIME type of an extension ("wav" or ".wav", any case); empty when it is no media type.
std::string media_type_of(const std::string& extension);

}  // namespace tunebox
