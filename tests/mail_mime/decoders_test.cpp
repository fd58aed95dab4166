// The line decoders and the charset helpers.
#include "mail/mime/decoders.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A fixed seed gives the same bytes on every run, so a failure can be repeated. The cast keeps the
// low eight bits of each generated number.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Each step of three bytes gives four characters, and the last group may hold one or two bytes and
// is padded. For 10000 bytes that is 3333 full groups and one byte over, so 13336 characters
// ending in two padding signs.
std::string encode_base64(const std::string& data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        char g[4];
        const int n = static_cast<int>(std::min<std::size_t>(3, data.size() - i));
        base64_encode_group(reinterpret_cast<const unsigned char*>(data.data() + i), n, g);
        out.append(g, 4);
    }
    return out;
}

// Decodes text cut into lines of `width` characters, each line fed on its own.
std::string decode_in_lines(const std::string& text, std::size_t width, const std::string& line_end = "") {
    // One state serves all lines, so a group cut by a line end is finished by the next line. With
    // width 5 the first line carries one whole group and the first character of the second.
    Base64State st;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) base64_decode_line(st, text.substr(i, width) + line_end, out);
    return out;
}

TEST(Base64, LineLengthsOfRealEncodersAndOddCutsGiveTheSameBytes) {
    const std::string data = random_bytes(10000, 1);
    const std::string text = encode_base64(data);
    // Widths 76, 72, 1000 and 4 end on group boundaries; 5, 1 and 77 cut through groups.
    for (std::size_t width : {76u, 72u, 1000u, 4u, 5u, 1u, 77u}) EXPECT_EQ(decode_in_lines(text, width), data) << width;
    // Trailing blanks and stray characters between groups carry nothing.
    EXPECT_EQ(decode_in_lines(text, 76, "  \t"), data);
    EXPECT_EQ(decode_in_lines(text, 76, "!*"), data);
}

TEST(Base64, PaddingEndsTheStreamAtEveryRemainder) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u}) {
        const std::string data = random_bytes(n, 7);
        const std::string text = encode_base64(data);
        // Tries every split, including an empty first or second line and, for text ending in two
        // padding signs, the cut between them.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            Base64State st;
            std::string out;
            base64_decode_line(st, text.substr(0, cut), out);
            base64_decode_line(st, text.substr(cut), out);
            base64_decode_line(st, "QUJD", out);  // after the padding: ignored
            // Three bytes need no padding, so the stream is still open and QUJD adds ABC. At any
            // other remainder the padding has closed it.
            if (n % 3 == 0) EXPECT_EQ(out, data + "ABC") << n << " " << cut;
            else EXPECT_EQ(out, data) << n << " " << cut;
        }
    }
}

TEST(Base64, GroupCountsBytesByPadding) {
    unsigned char out[3];
    // Q has the value 16, so the first byte is 16 * 4 plus the top two bits of the second 16,
    // which is 1: 65, the letter A.
    EXPECT_EQ(base64_decode_group("QQ==", out), 1);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(base64_decode_group("QUI=", out), 2);
    EXPECT_EQ(base64_decode_group("QUJD", out), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
}

TEST(QuotedPrintable, Lines) {
    struct Case {
        std::string line, bytes;
        bool soft;
    } cases[] = {
        {"Caf=E9=", "Caf\xE9", true},
        {"s", "s\r\n", false},
        {"", "\r\n", false},
        {"a=3d=3Db  \t", "a==b\r\n", false},            // either case; trailing blanks are padding
        {"x =  ", "x ", true},                           // soft break behind padding
        {"50=% off =Z", "50=% off =Z\r\n", false},       // not an escape: kept
        {"=4", "=4\r\n", false},
        {"8-bit \xC3\xA9 kept", "8-bit \xC3\xA9 kept\r\n", false},
    };
    for (const auto& c : cases) {
        // The mark in front shows that the decoder appends to its output. The returned count
        // covers only the bytes added, without the mark.
        std::string out = "#";
        bool soft = false;
        EXPECT_EQ(qp_decode_line(c.line, out, &soft), c.bytes.size()) << c.line;
        EXPECT_EQ(out, "#" + c.bytes) << c.line;
        EXPECT_EQ(soft, c.soft) << c.line;
    }
}

// The first character is 32 plus the byte count, and each three bytes become four 6-bit values,
// also offset by 32. Cat gives 16, 54, 5 and 52, so the line is #0V%T. A zero value is written as
// a blank or as a backquote, the two forms in use.
std::string uu_line(const std::string& data, bool classic_blanks) {
    std::string line(1, static_cast<char>(32 + data.size()));
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned char g[3] = {0, 0, 0};
        for (std::size_t k = 0; k < 3 && i + k < data.size(); ++k) g[k] = static_cast<unsigned char>(data[i + k]);
        const unsigned v[4] = {g[0] >> 2u, (g[0] & 3u) << 4 | g[1] >> 4, (g[1] & 15u) << 2 | g[2] >> 6, g[2] & 63u};
        for (unsigned x : v) line.push_back(x == 0 && !classic_blanks ? '`' : static_cast<char>(32 + x));
    }
    return line;
}

TEST(Uudecode, TrimmedClassicLinesArePaddedWithZeroValues) {
    // 45 bytes ending in zeros: the classic encoder ends the line in blanks, which trimming loses.
    std::string data = random_bytes(39, 3) + std::string(6, '\0');
    std::string line = uu_line(data, true);
    ASSERT_EQ(line.back(), ' ');
    const std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
    // The leading count decides the size: missing characters read as zeros, and the extra XYZ past
    // the 45 bytes is ignored.
    for (const std::string& l : {line, trimmed, uu_line(data, false), line + "XYZ"}) {
        std::string out;
        EXPECT_EQ(uu_decode_line(l, out), 45u);
        EXPECT_EQ(out, data);
    }
    std::string out;
    EXPECT_EQ(uu_decode_line("`", out), 0u);
    EXPECT_EQ(uu_decode_line(" ", out), 0u);
    EXPECT_EQ(uu_decode_line("", out), 0u);
    // The same string is used since the three empty lines above, so finding just Cat in it also
    // proves that they appended nothing.
    EXPECT_EQ(uu_decode_line(uu_line("Cat", false), out), 3u);
    EXPECT_EQ(out, "Cat");
}

TEST(HeaderWords, DecodeToUtf8) {
    struct Case {
        // The split character needs the bytes of adjacent words joined before conversion: the
        // first word holds E2 82 and the second AC, and neither is valid UTF-8 alone. An encoded
        // CR and LF each turn into one blank, and an unknown charset is read as Latin-1.
        std::string in, out;
    } cases[] = {
        {"=?UTF-8?B?Q2Fmw6k=?=", "Caf\xC3\xA9"},
        {"=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xC3\xA9 au lait"},
        {"Re: =?utf-8?q?a?= =?utf-8?q?b?= c", "Re: ab c"},              // blanks between words dropped
        {"=?utf-8?B?w6k=?=\r\n =?utf-8?B?w6k=?=", "\xC3\xA9\xC3\xA9"},  // folded adjacent words
        {"=?UTF-8?B?4oK=?==?UTF-8?B?rA==?=", "\xE2\x82\xAC"},            // a character split over two words
        {"=?utf-8*en?Q?hi?=", "hi"},                                       // RFC 2231 language
        {"=?bogus?X?abc?=", "=?bogus?X?abc?="},                            // malformed: kept
        {"=?utf-8?Q?broken", "=?utf-8?Q?broken"},
        {"plain \xE9t\xE9", "plain \xC3\xA9t\xC3\xA9"},                  // raw 8-bit Latin-1
        {"=?utf-8?Q?a=0D=0ABcc:_x?=", "a  Bcc: x"},                         // no line break survives
        {"=?no-such-charset?Q?=E9?=", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_header_words(c.in), c.out) << c.in;
}

TEST(Charsets, ConvertOrFallBackToLatin1) {
    // In Latin-1 this byte is the currency sign, so getting the euro sign proves that the label
    // was followed.
    EXPECT_EQ(charset_to_utf8("\xA4", "ISO-8859-15"), "\xE2\x82\xAC");
    EXPECT_EQ(charset_to_utf8("\xF0\xD2\xC9", "koi8-r"), "\xD0\x9F\xD1\x80\xD0\xB8");
    // Only the stray byte E9 is converted; the valid two-byte sequence before it must not be
    // encoded a second time.
    EXPECT_EQ(charset_to_utf8("ok \xC3\xA9 bad \xE9", "utf-8"), "ok \xC3\xA9 bad \xC3\xA9");
    EXPECT_EQ(charset_to_utf8("\xE9", "x-unheard-of"), "\xC3\xA9");
    EXPECT_EQ(charset_to_utf8("\x82\xA0", "shift_jis"), "\xE3\x81\x82");
    EXPECT_EQ(charset_to_utf8("\x82", "shift_jis"), "\xC2\x82");  // cut sequence: shown, not dropped
    EXPECT_EQ(decode_rfc2231_value("utf-8''na%C3%AFve%20file.txt"), "na\xC3\xAFve file.txt");
    EXPECT_EQ(decode_rfc2231_value("iso-8859-1'fr'%E9t%E9"), "\xC3\xA9t\xC3\xA9");
    // The limit counts characters, not bytes: two characters here are four bytes, and the x is
    // dropped.
    EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
}

}  // namespace

namespace {

TEST(Charsets, OddLabelsAndWideCharsetsStillGiveUtf8) {
    // A name iconv would read loosely, and a four-byte charset reaching past Unicode.
    EXPECT_TRUE(is_valid_utf8(charset_to_utf8("\xff\x87]\x83\x87\x87", "utf\xeb-8")));
    // The value 7FFFFFFF lies far above 10FFFF, the last Unicode code point. Only the validity of
    // the output is required here, not a certain text.
    EXPECT_TRUE(is_valid_utf8(charset_to_utf8(std::string("\x7f\xff\xff\xff", 4), "UCS-4")));
    EXPECT_TRUE(is_valid_utf8(decode_header_words("=?UTF\xeb-8?B?/4ddg4eH?=")));
}

}  // namespace
