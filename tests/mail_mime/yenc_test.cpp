// yEnc: keyword lines, the data decoder with its escapes, and the checks that find a
// damaged or cut part.
#include "mail/mime/yenc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Step = YencDecoder::Step;

// Feeds the lines; the decoded bytes and the last step (finish() when the lines end inside).
struct Fed {
    std::string bytes;
    Step last = Step::Outside;
    std::string error;
};
// Stops at the first failure, so last and error describe that line and not a later one. Lines that
// end inside a file go through finish(), which is how a cut file is found; bytes keeps what was
// decoded up to then.
Fed feed_all(const std::vector<std::string>& lines) {
    YencDecoder d;
    Fed f;
    for (const std::string& l : lines) {
        f.last = d.feed(l, f.bytes);
        if (f.last == Step::Failed) break;
    }
    if (f.last != Step::Failed && d.inside()) f.last = d.finish();
    f.error = d.error();
    return f;
}

// Pads with zeros to eight digits; the buffer holds those and the ending NUL.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Going back, an escaped character loses 64 and then 42: '@' is 0x40 and gives 0xD6, M gives 0xE3
// and } gives 0x13. The size of 8 counts decoded bytes, not the 11 characters on the data line.
TEST(Yenc, HandMadeFileWithEscapesDecodes) {
    // "Hello": each byte plus 42. 0xD6, 0xE3 and 0x13 become NUL, CR and '=': escaped.
    const Fed f = feed_all({"=ybegin line=128 size=8 name=hello world.txt", "r\x8f\x96\x96\x99=@=M=}",
                            "=yend size=8 crc32=" + hex(yenc_crc32(0, "Hello\xD6\xE3\x13"))});
    EXPECT_EQ(f.last, Step::End) << f.error;
    EXPECT_EQ(f.bytes, "Hello\xD6\xE3\x13");
    // The =yend line above gets its CRC from the same function that the test relies on, so this
    // fixed value checks the function on its own.
    EXPECT_EQ(yenc_crc32(0, "Hello"), 0xf7d18982u);
}

TEST(Yenc, KeywordLines) {
    YencBegin b;
    // The name runs to the end of the line, so the size=5 inside it must not replace the real size
    // of 1000. Blanks at the end are dropped.
    ASSERT_TRUE(yenc_parse_begin("=ybegin part=2 total=3 line=128 size=1000 name=my size=5 file.bin  ", b));
    EXPECT_EQ(b.part, 2);
    EXPECT_EQ(b.total, 3);
    EXPECT_EQ(b.size, 1000u);
    EXPECT_EQ(b.name, "my size=5 file.bin");
    EXPECT_FALSE(yenc_parse_begin("=ybegin line=128 name=x", b));          // no size
    EXPECT_FALSE(yenc_parse_begin("=ybegin size=5", b));                   // no name
    // The keyword has to end after =ybegin; a longer word that merely starts with it does not
    // count.
    EXPECT_FALSE(yenc_parse_begin("=ybeginning size=5 name=x", b));
    EXPECT_FALSE(yenc_parse_begin("=ybegin size=-5 name=x", b));
    EXPECT_FALSE(yenc_parse_begin("=ybegin part=0 size=5 name=x", b));
    YencPart p;
    // Positions count from 1 and both ends belong to the part, so 11 to 20 is ten bytes.
    ASSERT_TRUE(yenc_parse_part("=ypart begin=11 end=20", p));
    EXPECT_EQ(p.begin, 11u);
    EXPECT_EQ(p.end, 20u);
    YencEnd e;
    // A CRC that cannot be read is left out, but the line itself still parses. Hex digits may be
    // in either case.
    ASSERT_TRUE(yenc_parse_end("=yend size=10 part=2 pcrc32=0A0b0C0d crc32=123456789", e));
    EXPECT_TRUE(e.has_pcrc32);
    EXPECT_EQ(e.pcrc32, 0x0a0b0c0du);
    EXPECT_FALSE(e.has_crc32);  // nine digits are no CRC32
}

TEST(Yenc, DamagedOrCutInputIsFound) {
    const std::string crc = hex(yenc_crc32(0, "Hello"));
    const std::string hello = "r\x8f\x96\x96\x99";
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        Step step;
        const char* error;  // part of the error text
    };
    // The size is judged before the CRC, so a missing byte is reported as a size error although
    // the CRC is wrong too. Too much data fails on the data line itself, without waiting for
    // =yend. With size=10, a part ending at 11 lies outside the file. A =ybegin line without a
    // name starts nothing, so the decoder stays Outside and no error arises.
    const std::vector<Case> cases = {
        {"good", {"=ybegin size=5 name=a", hello, "=yend size=5 crc32=" + crc}, Step::End, ""},
        {"no CRC given is no damage", {"=ybegin size=5 name=a", hello, "=yend size=5"}, Step::End, ""},
        {"one byte changed", {"=ybegin size=5 name=a", "r\x8f\x96\x96\x98", "=yend size=5 crc32=" + crc},
         Step::Failed, "CRC32"},
        {"a byte missing", {"=ybegin size=5 name=a", "r\x8f\x96\x96", "=yend size=5 crc32=" + crc}, Step::Failed,
         "size"},
        {"=yend size differs", {"=ybegin size=5 name=a", hello, "=yend size=4"}, Step::Failed, "size"},
        {"more than its size", {"=ybegin size=5 name=a", hello + "r"}, Step::Failed, "more data"},
        {"cut before =yend", {"=ybegin size=5 name=a", hello}, Step::Failed, "=yend is missing"},
        {"next file before =yend", {"=ybegin size=5 name=a", hello, "=ybegin size=5 name=b"}, Step::Failed,
         "=yend is missing"},
        {"unreadable =yend", {"=ybegin size=5 name=a", hello, "=yend"}, Step::Failed, "=yend line"},
        {"part without =ypart", {"=ybegin part=1 total=2 size=10 name=a", hello}, Step::Failed, "=ypart"},
        {"part outside the file", {"=ybegin part=2 total=2 size=10 name=a", "=ypart begin=6 end=11"}, Step::Failed,
         "outside"},
        {"part ends before it begins", {"=ybegin part=2 total=2 size=10 name=a", "=ypart begin=6 end=5"},
         Step::Failed, "outside"},
        {"=yend of another part",
         {"=ybegin part=1 total=2 size=10 name=a", "=ypart begin=1 end=5", hello, "=yend size=5 part=2"},
         Step::Failed, "another part"},
        {"part CRC wrong",
         {"=ybegin part=1 total=2 size=10 name=a", "=ypart begin=1 end=5", hello, "=yend size=5 part=1 pcrc32=1"},
         Step::Failed, "CRC32"},
        {"no name: plain text", {"=ybegin size=5"}, Step::Outside, ""},
    };
    for (const Case& c : cases) {
        const Fed f = feed_all(c.lines);
        EXPECT_EQ(f.last, c.step) << c.what;
        // An empty expected text is found in every string, so for those cases only the step is
        // really checked.
        EXPECT_NE(f.error.find(c.error), std::string::npos) << c.what << ": " << f.error;
    }
}

// Each part is given by its offset, length and CRC, and the CRC of the whole is worked out from
// these without the data: 3 bytes at 0 and 2 at 3 make up the 5 of "Hello".
TEST(Yenc, WholeFileCrcJoinsPartsInOrder) {
    YencFileCheck c;
    c.add_part(0, 3, yenc_crc32(0, "Hel"));
    c.add_part(3, 2, yenc_crc32(0, "lo"));
    EXPECT_TRUE(c.whole_crc_agrees(5, yenc_crc32(0, "Hello")));
    EXPECT_FALSE(c.whole_crc_agrees(5, yenc_crc32(0, "Hellp")));
    YencFileCheck out_of_order;
    out_of_order.add_part(3, 2, yenc_crc32(0, "lo"));
    EXPECT_TRUE(out_of_order.whole_crc_agrees(5, 0));  // cannot be told: not held against it
}

}  // namespace
