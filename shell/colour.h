// Colours in their inet.ini form: "r,g,b" (decimal, 0-255 each) or one of eight names.
#pragma once

#include <string>

// An RGB colour, one byte per channel.
struct Colour {
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};

// Without a comma: BLACK BLUE GREEN CYAN RED MAGENTA BROWN WHITE, compared without regard to
// case and surrounding blanks; any other word is black. With a comma: the first three
// comma-separated fields as decimal numbers red, green, blue, each kept to its low 8 bits
// (a field that is missing or not a number is 0).
Colour parse_colour(const std::string& text);

// "%u,%u,%u": the form the program writes.
std::string colour_text(Colour colour);
