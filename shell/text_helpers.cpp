#include "shell/text_helpers.h"
#include "platform/ascii.h"

#include <algorithm>

namespace {

constexpr std::size_t kAddressMax = 255;
constexpr std::size_t kSearchMax = 255;
constexpr std::size_t kShortWordMax = 8;

// Bytes are compared unsigned, so UTF-8 in a display name is never taken for a blank.
bool below_bang(char c) { return static_cast<unsigned char>(c) < '!'; }
bool is_control(char c) { return static_cast<unsigned char>(c) < ' '; }
// ASCII only, whatever locale the program runs in.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string lower_prefix(const std::string& text, std::size_t max) { return ascii_lower(text.substr(0, max)); }

// Around the at sign: back to the nearest '<' or blank, on to the next '>' or blank.
std::string address_around_at(const std::string& text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && text[start - 1] != '<' && !below_bang(text[start - 1])) --start;
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '>' && !below_bang(text[end])) ++end;
    return text.substr(start, end - start);
}

// No at sign: inside the first angle brackets, or the whole text, up to a control character.
std::string address_without_at(const std::string& text) {
    const std::size_t open = text.find('<');
    const std::size_t start = open == std::string::npos ? 0 : open + 1;
    std::size_t end = start;
    while (end < text.size() && !is_control(text[end]) && !(open != std::string::npos && text[end] == '>'))
        ++end;
    return text.substr(start, end - start);
}

}  // namespace

std::string extract_address(const std::string& text) {
    const std::size_t at = text.find('@');
    std::string address = at == std::string::npos ? address_without_at(text) : address_around_at(text, at);
    if (address.size() > kAddressMax) address.resize(kAddressMax);
    return address;
}

std::optional<std::size_t> find_text_nocase(const std::string& text, const std::string& pattern) {
    const std::size_t pos = lower_prefix(text, kSearchMax).find(lower_prefix(pattern, kSearchMax));
    if (pos == std::string::npos) return std::nullopt;
    return pos;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool short_word(const std::string& text, std::string& out) {
    out.clear();
    for (char c : text) {
        if (out.size() == kShortWordMax) break;
        if (is_ascii_alnum(c)) out += c;
    }
    return !out.empty();
}
