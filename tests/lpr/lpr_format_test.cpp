// Names, lists, byte counts and the control file of print jobs.
#include "lpr/lpr_format.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the plain-text side of a print job, without dialog or network: choosing ports, splitting
// and building name lists, naming job files, writing the control file and converting the data. The
// expected results are literals, so a change in the wire format shows up here first. The data
// tests hold the reader and the size count against the same expected bytes, because the size
// announced to a server has to match what is then sent.
TEST(LprFormat, LocalPortsRunFrom721To731AndAgain) {
    std::vector<int> ports;
    // The call comes before the push, so the start value itself is not listed; it has to be one
    // whose successor is 721. The twelfth call steps from 731 back to 721.
    int port = kLprInitialLocalPort;
    for (int i = 0; i < 12; ++i) ports.push_back(port = lpr_next_local_port(port));
    EXPECT_EQ(ports, (std::vector<int>{721, 722, 723, 724, 725, 726, 727, 728, 729, 730, 731, 721}));
}

TEST(LprFormat, FileListGivesOneNameAfterTheOther) {
    struct Case {
        std::string list;
        std::vector<std::string> names;
    };
    const std::string long_name(120, 'x');
    const Case cases[] = {
        {"a.txt b.ps", {"a.txt", "b.ps"}},
        {"  \t a.txt\r\nb.ps \n ", {"a.txt", "b.ps"}},
        {"\"my file.txt\" next", {"my file.txt", "next"}},
        {"\"open quote", {"open quote"}},
        {"\x01\x02name\x03", {"name"}},
        {long_name + " z", {long_name, "z"}},  // long names are kept whole
        {"clipboard", {"clipboard"}},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        // Each call cuts the name it returns off the list, and the loop runs until the list is
        // empty. Separators after the last name must go with that name: in the second case a
        // leftover " \n " would give a third, empty entry.
        std::vector<std::string> got;
        while (!list.empty()) got.push_back(lpr_take_next_name(list));
        EXPECT_EQ(got, c.names) << c.list;
    }
}

TEST(LprFormat, DroppedFilesKeepTheirOrderUpToEight) {
    EXPECT_EQ(lpr_dropped_file_list("/d/1\n/d/2\n/d/3\n/d/4\n/d/5\n/d/6\n/d/7\n/d/8\n/d/9\n"),
              "/d/1 /d/2 /d/3 /d/4 /d/5 /d/6 /d/7 /d/8");
    // Names with blanks are quoted so that the list gives them back whole; case is kept.
    std::string list = lpr_dropped_file_list("/d/My File.PS\n/d/b");
    EXPECT_EQ(list, "\"/d/My File.PS\" /d/b");
    EXPECT_EQ(lpr_take_next_name(list), "/d/My File.PS");
    // The list never grows past its size: a name that does not fit is left out.
    const std::string big(1500, 'n');
    // The first 1500 characters fit and the second name does not. The short /d/c behind it is not
    // expected in the list either.
    EXPECT_EQ(lpr_dropped_file_list(big + "\n" + big + "\n/d/c"), big);
}

TEST(LprFormat, JobFileNames) {
    // The data file name keeps the full host, while the control file name stops at the first dot.
    // The number is padded to three digits.
    EXPECT_EQ(lpr_data_file_name(1, "printhost.example.org"), "dfA001printhost.example.org");
    EXPECT_EQ(lpr_control_file_name(1, "printhost.example.org"), "cfA001printhost");
    EXPECT_EQ(lpr_control_file_name(42, "solo"), "cfA042solo");
    EXPECT_EQ(lpr_data_file_name(1234, "h"), "dfA1234h");  // past 999 the number grows
}

TEST(LprFormat, ControlFileWithAndWithoutBanner) {
    LprControlJob job{"printhost.example.org", "ann", "/home/ann/report.txt", "dfA007printhost.example.org", true, false};
    EXPECT_EQ(lpr_control_file(lpr_control_lines(job)),
              "Hprinthost\nPann\nJreport.txt\nCprinthost\nLann\n"
              "fdfA007printhost.example.org\nNreport.txt\nUdfA007printhost.example.org\n");
    // Without the banner J, C and L disappear; binary turns the f line into an l line.
    job.banner = false;
    job.binary = true;
    EXPECT_EQ(lpr_control_file(lpr_control_lines(job)),
              "Hprinthost\nPann\nldfA007printhost.example.org\nNreport.txt\nUdfA007printhost.example.org\n");
    job.user = "";  // an empty text leaves its line out
    job.banner = true;
    // The banner form has eight lines; the empty user takes away P and L, which leaves six.
    EXPECT_EQ(lpr_control_lines(job).size(), 6u);
}

struct DataCase {
    std::string file;
    bool binary;
    std::string sent;
};

// Collects the reader's output until a read gives 0 bytes. The block size is a parameter so that
// the same file can be cut at different places.
std::string read_all(const std::string& path, bool binary, unsigned long limit, std::size_t block) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    LprDataReader reader(f.get(), binary, limit);
    std::string out(block, '\0');
    std::string all;
    while (const std::size_t n = reader.read(out.data(), block)) all.append(out, 0, n);
    return all;
}

TEST(LprFormat, DataIsCountedExactlyAsItIsSent) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    // In the fifth case the carriage return is byte 256 and its line feed byte 257, so a 256-byte
    // block splits the pair. The last case shows that binary mode neither converts line ends nor
    // stops at \x1a.
    const DataCase cases[] = {
        {"one\r\ntwo\r\n", false, "one\ntwo\n"},
        {"lone\rcr\r\r\nend\r", false, "lone\rcr\r\nend\r"},
        {"text\x1a" "after\r\n", false, "text"},
        {"cr before eof\r\x1a", false, "cr before eof\r"},
        {std::string(255, 'a') + "\r\n" + std::string(300, 'b'), false, std::string(255, 'a') + "\n" + std::string(300, 'b')},
        {"", false, ""},
        {every_byte + "\r\n\x1a", true, every_byte + "\r\n\x1a"},
    };
    test::TempDir dir;
    const std::string path = (dir.path / "data").string();
    for (const DataCase& c : cases) {
        test::write_file(path, c.file);
        // Blocks of one byte put a boundary inside every \r\n. The limit -1ul converts to the
        // largest unsigned long, so it never cuts these files short.
        for (std::size_t block : {1u, 256u}) EXPECT_EQ(read_all(path, c.binary, -1ul, block), c.sent) << block;
        EXPECT_EQ(lpr_file_data_size(path, c.binary), c.sent.size());
    }
    EXPECT_FALSE(lpr_file_data_size((dir.path / "missing").string(), false));
    // The data never runs past the count announced for it.
    test::write_file(path, "grew after counting\n");
    EXPECT_EQ(read_all(path, false, 4, 256), "grew");
}

TEST(LprFormat, ClipboardTextLosesCarriageReturnsInTextMode) {
    // Unlike file data, where a lone carriage return stays, clipboard text loses every one: "b\rc"
    // becomes "bc".
    EXPECT_EQ(lpr_clipboard_data("a\r\nb\rc", false), "a\nbc");
    EXPECT_EQ(lpr_clipboard_data("a\r\nb\rc", true), "a\r\nb\rc");
}

}  // namespace
