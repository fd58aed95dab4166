// yEnc binaries in articles as they are read: the file appears in the save directory, the
// parts of one file are joined by their places whatever order they are read in, damage is
// told in the article text, and a file already there is never replaced.
#include "news/article_reader.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each byte is shifted by 42 modulo 256, and a result of NUL, LF, CR or '=' is sent as '='
// followed by that result plus 64. Byte 214 gives 256, which wraps to 0 and goes out as "=@"; byte
// 19 gives 61, which goes out as "=}".
std::string encode(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        const unsigned char c = static_cast<unsigned char>(b + 42);
        if (c == 0 || c == '\n' || c == '\r' || c == '=') {
            out += '=';
            out += static_cast<char>(c + 64);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The data of a binary, with every byte value.
std::string binary(std::size_t n) {
    std::string s;
    // Because 7 is odd, 256 bytes in a row take 256 different values. The i / 256 term shifts each
    // following block by one, so a block put 256 bytes away from its place does not compare equal.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

// One article of part `part` (1-based, 0 = single) of data cut at [begin, end).
std::vector<std::string> article(const std::string& data, int part, int total, std::size_t begin, std::size_t end,
                                 const std::string& name = "pic.bin") {
    std::vector<std::string> lines = {"From: a@example.org", "Subject: pic.bin yEnc", "", "Here it comes:"};
    const std::string piece = data.substr(begin, end - begin);
    if (part) {
        lines.push_back("=ybegin part=" + std::to_string(part) + " total=" + std::to_string(total) +
                        " line=128 size=" + std::to_string(data.size()) + " name=" + name);
        // The places in =ypart are 1-based and inclusive, so the half-open range [1000, 2000) is
        // written as begin=1001 end=2000.
        lines.push_back("=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(end));
    } else {
        lines.push_back("=ybegin line=128 size=" + std::to_string(data.size()) + " name=" + name);
    }
    const std::string enc = encode(piece);
    for (std::size_t at = 0; at < enc.size();) {
        std::size_t n = std::min<std::size_t>(128, enc.size() - at);
        // An '=' in the encoded text is an escape mark, since a data byte that encodes to '=' is
        // itself escaped. A mark is followed by its second character, so taking one more stays
        // inside enc and makes a line of 129.
        if (enc[at + n - 1] == '=') ++n;  // an escape stays on its line
        lines.push_back(enc.substr(at, n));
        at += n;
    }
    // The size and pcrc32 cover this part alone, while crc32 covers the whole file.
    std::string end_line = "=yend size=" + std::to_string(piece.size());
    if (part) end_line += " part=" + std::to_string(part) + " pcrc32=" + hex(yenc_crc32(0, piece)) +
                          " crc32=" + hex(yenc_crc32(0, data));
    else end_line += " crc32=" + hex(yenc_crc32(0, data));
    lines.push_back(end_line);
    lines.push_back("bye");
    return lines;
}

// One display serves all the articles given to a Reader, which lets parts from separate read()
// calls meet in one file. The viewer captures this, so a Reader must stay where it was built.
struct Reader {
    test::TempDir dir;
    ArticleDisplay d;
    std::vector<std::pair<int, std::string>> events;
    Reader() {
        d.savedir = dir.str();
        d.viewer = [this](int request, const std::string& path) { events.emplace_back(request, path); };
    }
    void read(const std::vector<std::string>& lines) {
        d.start_part();
        for (const std::string& l : lines) d.add_line(l);
        d.end_article();
    }
};

TEST(NewsYenc, SingleFileIsDecodedAndLeftOutOfTheText) {
    Reader r;
    const std::string data = binary(1000);
    r.read(article(data, 0, 0, 0, data.size()));
    EXPECT_TRUE(test::read_file(r.dir.str() + "/pic.bin") == data);
    EXPECT_TRUE(r.d.binary_extracted);
    // The text lines around the binary become neighbours, which shows that the =y lines and the
    // data between them are gone.
    EXPECT_NE(r.d.text.find("Here it comes:\r\nbye\r\n"), std::string::npos) << r.d.text;
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1], std::make_pair(3, r.dir.str() + "/pic.bin"));
}

TEST(NewsYenc, PartsAreJoinedByTheirPlacesInAnyOrder) {
    Reader r;
    const std::string data = binary(2500);
    // The last part comes first and the middle one last, so the file has a gap from 1000 to 2000
    // until the third article.
    r.read(article(data, 3, 3, 2000, 2500));
    r.read(article(data, 1, 3, 0, 1000));
    r.read(article(data, 2, 3, 1000, 2000));
    EXPECT_TRUE(test::read_file(r.dir.str() + "/pic.bin") == data);
    EXPECT_EQ(r.d.text.find("[yEnc"), std::string::npos) << r.d.text;
}

TEST(NewsYenc, DamageIsToldInTheText) {
    Reader r;
    const std::string data = binary(300);
    std::vector<std::string> a = article(data, 0, 0, 0, data.size());
    // The fourth data byte is 21 and is encoded as '?' (63). Flipping the low bit makes it '>'
    // (62), which decodes to 20: the length still agrees and the CRC does not.
    a[5][3] = static_cast<char>(a[5][3] ^ 1);
    r.read(a);
    EXPECT_NE(r.d.text.find("[yEnc: pic.bin: CRC32 does not agree (damaged)]"), std::string::npos) << r.d.text;

    Reader cut;
    std::vector<std::string> b = article(data, 0, 0, 0, data.size());
    // Six lines keep the headers, the text, =ybegin and the first data line.
    b.resize(6);
    cut.read(b);
    EXPECT_NE(cut.d.text.find("[yEnc: pic.bin: =yend is missing]"), std::string::npos) << cut.d.text;

    // Parts that agree one by one but not as a whole.
    Reader whole;
    std::string other = data;
    // Byte 250 lies in the second part, whose pcrc32 is computed from the changed data and so
    // agrees.
    other[250] ^= 1;
    whole.read(article(data, 1, 2, 0, 200));
    std::vector<std::string> second = article(other, 2, 2, 200, 300);
    std::string& end_line = second[second.size() - 2];
    // The leading space keeps the search from stopping at " pcrc32=". The crc32 of the unchanged
    // data is then put in.
    end_line = end_line.substr(0, end_line.find(" crc32=")) + " crc32=" + hex(yenc_crc32(0, data));
    whole.read(second);
    EXPECT_NE(whole.d.text.find("CRC32 of the whole file does not agree"), std::string::npos) << whole.d.text;
}

TEST(NewsYenc, AFileAlreadyThereIsNeverReplaced) {
    Reader r;
    test::write_file(r.dir.str() + "/pic.bin", "mine");
    const std::string data = binary(100);
    r.read(article(data, 0, 0, 0, data.size()));
    EXPECT_EQ(test::read_file(r.dir.str() + "/pic.bin"), "mine");
    EXPECT_TRUE(test::read_file(r.dir.str() + "/pic-1.bin") == data);
    // SECURITY: a name with directories lands in the save directory only.
    Reader path;
    path.read(article(data, 0, 0, 0, data.size(), "../../etc/evil"));
    EXPECT_TRUE(test::read_file(path.dir.str() + "/evil") == data);
}

}  // namespace
