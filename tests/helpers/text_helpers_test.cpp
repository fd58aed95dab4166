/*
 * Checks string helpers that work byte by byte: comparing and searching without case, trimming,
 * taking the address out of a mail header, the last part of a path, and a short word of letters
 * and digits. Case folding covers ASCII letters only, and lengths count, not NUL bytes. The cases
 * also fix what comes back when nothing is found.
 */
#include "platform/ascii.h"
#include "shell/text_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(AsciiNames, CompareWithoutCaseOverTheWholeLength) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Servers", "sERVERS", true},
        {"bob", "bobby", false},
        {"", "", true},
        {"bob\0a"sv, "BOB\0A"sv, true},
        {"bob\0a"sv, "bob\0b"sv, false},  // a NUL does not end the comparison early
        {"\xC9t\xE9", "\xE9t\xC9", false},  // only ASCII letters fold
    };
    for (const Case& c : cases) EXPECT_EQ(equals_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_TRUE(begins_nocase("ASYNC mode", "async"));
    EXPECT_FALSE(begins_nocase("as", "async"));
    // Without a second argument blanks and tabs are trimmed; the next line passes its own set to
    // take carriage returns and form feeds too.
    EXPECT_EQ(trim_blanks(" \t dispatch \t"), "dispatch");
    EXPECT_EQ(trim_blanks("\r value \f", " \t\r\f\v"), "value");
    EXPECT_EQ(ascii_lower("Inet.INI \xC9"), "inet.ini \xC9");
}

TEST(ExtractAddress, Forms) {
    struct Case {
        std::string text;
        std::string address;
    } cases[] = {
        {"John Doe <john@example.com>", "john@example.com"},
        {"\"Doe, John\" <jd@example.org>\r\n", "jd@example.org"},
        {"john@example.com", "john@example.com"},
        {"john@example.com (John Doe)", "john@example.com"},
        {"From:\tjohn@example.com\r\n", "john@example.com"},
        {"Postmaster <postmaster>", "postmaster"},
        {"<postmaster\r\n", "postmaster"},
        {"postmaster > here\r\nnext", "postmaster > here"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_address(c.text), c.address) << c.text;
}

TEST(ExtractAddress, CutTo255) {
    const std::string local(300, 'u');
    // The brackets hold 312 characters, 300 + 12. The cut at 255 falls inside the local part, so
    // no @ is left in the result.
    EXPECT_EQ(extract_address("<" + local + "@example.com>"), local.substr(0, 255));
}

TEST(FindTextNocase, Positions) {
    // "Subject: " takes nine characters and "Hello " six, so the match starts at 15.
    EXPECT_EQ(find_text_nocase("Subject: Hello World", "WORLD"), 15u);
    EXPECT_EQ(find_text_nocase("Subject: Hello World", "subject"), 0u);
    // No match is nullopt, which keeps it apart from a match at position 0.
    EXPECT_EQ(find_text_nocase("Subject: Hello World", "Planet"), std::nullopt);
    // Only the first 255 characters of the text are searched.
    EXPECT_EQ(find_text_nocase(std::string(300, 'x') + "needle", "NEEDLE"), std::nullopt);
}

TEST(BaseName, PartAfterLastSlash) {
    EXPECT_EQ(base_name("/home/user/report.txt"), "report.txt");
    EXPECT_EQ(base_name("report.txt"), "report.txt");
    EXPECT_EQ(base_name("dir/"), "");
}

TEST(ShortWord, LettersAndDigitsUpToEight) {
    std::string out;
    // The eighth character is the g of lang, so the c after it is dropped.
    EXPECT_TRUE(short_word("comp.lang.c++", out));
    EXPECT_EQ(out, "complang");
    EXPECT_TRUE(short_word("alt.2600", out));
    EXPECT_EQ(out, "alt2600");
    // The bytes above ASCII do not count as letters. out still held "alt2600" and must be emptied
    // on failure.
    EXPECT_FALSE(short_word("-- !! \xC3\xA9", out));
    EXPECT_EQ(out, "");
}

}  // namespace
