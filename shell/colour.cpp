/*
 * Converts colours between their settings text and RGB bytes. A comma anywhere selects the numeric
 * form; otherwise the text is looked up as a name. Nothing is rejected: unreadable input ends as 0
 * or black.
 */
#include "shell/colour.h"
#include "platform/ascii.h"

#include <array>
#include <string_view>

namespace {

struct NamedColour {
    std::string_view name;
    Colour colour;
};

constexpr std::array<NamedColour, 8> kNamedColours{{
    {"BLACK", {0, 0, 0}},
    {"BLUE", {0, 0, 255}},
    {"GREEN", {0, 255, 0}},
    {"CYAN", {0, 255, 255}},
    {"RED", {255, 0, 0}},
    {"MAGENTA", {255, 0, 255}},
    {"BROWN", {255, 255, 0}},
    {"WHITE", {255, 255, 255}},
}};

std::string_view trim(std::string_view s) { return trim_blanks(s); }

Colour named_colour(std::string_view name) {
    for (const auto& entry : kNamedColours)
        if (equals_nocase(entry.name, trim(name))) return entry.colour;
    return {};
}

// The low 8 bits of the field's leading decimal number (optional '-'), exact for any length.
unsigned char low_byte_of_decimal(std::string_view field) {
    field = trim(field);
    const bool negative = !field.empty() && field.front() == '-';
    if (negative) field.remove_prefix(1);
    unsigned value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') break;
        // Masking at each step gives the same low byte as the full number without overflow: "300"
        // runs 3, 30, 300 & 255 = 44.
        value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFu;
    }
    // Negative numbers wrap as in two's complement, so "-1" gives 255; the outer mask turns 0x100
    // back into 0 for "-0".
    return static_cast<unsigned char>(negative ? (0x100u - value) & 0xFFu : value);
}

}  // namespace

Colour parse_colour(const std::string& text) {
    std::string_view rest(text);
    if (rest.find(',') == rest.npos) return named_colour(rest);
    std::array<unsigned char, 3> channel{};
    for (auto& c : channel) {
        const auto comma = rest.find(',');
        c = low_byte_of_decimal(rest.substr(0, comma));
        // After the last comma rest becomes empty, so missing fields read as 0: "10,20" gives
        // 10,20,0. A fourth field is not looked at.
        rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    }
    return {channel[0], channel[1], channel[2]};
}

std::string colour_text(Colour colour) {
    return std::to_string(colour.r) + ',' + std::to_string(colour.g) + ',' + std::to_string(colour.b);
}
