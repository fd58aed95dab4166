// ASCII case and blanks of names, keywords and file extensions (inet.ini names, commands,
// colour names). Bytes outside ASCII are left as they are.
#pragma once

#include <strings.h>

#include <string>
#include <string_view>

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// s without the blanks at either end (blank and tab unless others are named).
inline std::string_view trim_blanks(std::string_view s, std::string_view blanks = " \t") {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Equal but for ASCII case. strncasecmp stops at a NUL; the rest after it is compared too.
inline bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || ::strncasecmp(a.data(), b.data(), a.size()) != 0) return false;
    const auto nul = a.find('\0');
    return nul == std::string_view::npos || equals_nocase(a.substr(nul + 1), b.substr(nul + 1));
}

inline bool begins_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}
