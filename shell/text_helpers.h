// Small text helpers: e-mail addresses, case-blind search, base names, short words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The bare e-mail address inside an address text ("Name <a@b>", "a@b (Name)", "<a@b>"),
// at most 255 bytes; "" for an empty text.
std::string extract_address(const std::string& text);

// Position of pattern in text, comparing the first 255 bytes of both without regard to
// ASCII case; none when absent.
std::optional<std::size_t> find_text_nocase(const std::string& text, const std::string& pattern);

// The part of path after its last '/' (all of it when there is none).
std::string base_name(const std::string& path);

// Copies the ASCII letters and digits of text, skipping the rest, until 8 are held.
// True when at least one was copied.
bool short_word(const std::string& text, std::string& out);
