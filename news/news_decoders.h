// Header texts for the lists and the pane: RFC 2047 encoded words (and raw 8-bit bytes)
// to UTF-8, by the decoders mail and news share.
#pragma once

#include <string>

std::string decode_header_text(const std::string& text);
