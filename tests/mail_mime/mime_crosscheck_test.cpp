// The decoders against munpack, uudecode, uudeview and Python's email package on the same
// files, in the line forms real encoders write.
#include "mail/mime/message_line.h"
#include "tests/mail_mime/run_tool.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using mailtest::run_tool;

namespace {

// Each test has a reference tool or Python and our processor decode the same data into separate
// folders, then compares both with the known source bytes. A wrong result from the reference
// therefore shows up apart from one of ours.
struct CrossCheck : ::testing::Test {
    test::TempDir dir;
    fs::path ours, theirs;
    std::string source;
    // The preparation is here and not in a constructor because ASSERT needs a function returning
    // void. A fatal failure here also keeps the test body from running on missing files.
    void SetUp() override {
        ours = dir.path / "ours";
        theirs = dir.path / "theirs";
        fs::create_directories(ours);
        fs::create_directories(theirs);
        std::mt19937 gen(11);
        // The fixed seed gives the same bytes on each run. The length is 3 * 100000 + 1, so base64
        // has to end in a group with two pads.
        source.resize(300001);
        for (auto& c : source) c = static_cast<char>(gen());
        test::write_file(dir.path / "src.bin", source);
        // src.bin has to be written first, because the tests compare what the script leaves in the
        // folder with those same bytes.
        ASSERT_EQ(run_tool({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/mail_mime/fixtures.py", dir.str()}), 0);
    }
    // Our processor over a message file; the display text.
    MessageProcessor p;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. Callers that
    // need the attachments or the subject read them from p afterwards.
    std::string decode(const fs::path& msg) {
        p.save_dir = ours.string();
        EXPECT_TRUE(message_process_file(p, msg.string(), MessageMode::Display));
        return p.display;
    }
};

TEST_F(CrossCheck, MpackMessageDecodesLikeMunpack) {
    const fs::path msg = dir.path / "mpack.msg";
    ASSERT_EQ(run_tool({"mpack", "-s", "big attachment", "-o", msg.string(), (dir.path / "src.bin").string()}), 0);
    ASSERT_EQ(run_tool({"munpack", "-q", "-C", theirs.string(), msg.string()}), 0);
    decode(msg);
    // ASSERT, because the lines below index the first attachment.
    ASSERT_EQ(p.attachments.size(), 1u);
    EXPECT_EQ(fs::path(p.attachments[0]).filename(), "src.bin");
    EXPECT_EQ(test::read_file(theirs / "src.bin"), source);
    EXPECT_EQ(test::read_file(p.attachments[0]), source);
}

TEST_F(CrossCheck, ThousandCharacterLinesWithTrailingBlanksDecodeLikePythonAndMunpack) {
    ASSERT_EQ(run_tool({"munpack", "-q", "-C", theirs.string(), (dir.path / "b64_1000.msg").string()}), 0);
    decode(dir.path / "b64_1000.msg");
    ASSERT_TRUE(p.attachment_saved);
    EXPECT_EQ(test::read_file(dir.path / "py_1000.bin"), source);
    EXPECT_EQ(test::read_file(theirs / "long.bin"), source);
    EXPECT_EQ(test::read_file(p.attachment_name), source);
}

TEST_F(CrossCheck, PythonsNestedMultipartShowsTheSameTextAndAttachment) {
    const std::string display = decode(dir.path / "py.msg");
    EXPECT_EQ(p.subject, test::read_file(dir.path / "py_subject.txt"));
    std::string text = test::read_file(dir.path / "py_text.txt");
    // Python's text has bare line feeds while the display ends its lines with CR LF, so the text
    // is converted before the search.
    std::string with_crlf;
    for (char c : text) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_NE(display.find(with_crlf), std::string::npos) << display;
    EXPECT_EQ(display.find("<p>Bonjour</p>"), std::string::npos);
    ASSERT_EQ(p.attachments.size(), 1u);
    EXPECT_EQ(fs::path(p.attachments[0]).filename().string(), test::read_file(dir.path / "py_attachment_name.txt"));
    EXPECT_EQ(test::read_file(p.attachments[0]), test::read_file(dir.path / "py_attachment.bin"));
    EXPECT_EQ(test::read_file(p.attachments[0]), source);
}

// uudecode gets the file with its blanks and our decoder the trimmed one, and both must give the
// same bytes. In uuencoding a blank can stand for a zero value, so characters missing from the end
// of a line have to count as zeros.
TEST_F(CrossCheck, UuencodeTrimmedOfItsBlanksDecodesLikeUudecodeOnTheOriginal) {
    const std::string data = test::read_file(dir.path / "uu_src.bin");
    ASSERT_EQ(run_tool({"uudecode", "-o", (theirs / "uu.bin").string(), (dir.path / "spaces.uue").string()}), 0);
    EXPECT_EQ(test::read_file(theirs / "uu.bin"), data);
    decode(dir.path / "trimmed.uue");
    ASSERT_TRUE(p.attachment_saved);
    EXPECT_EQ(test::read_file(p.attachment_name), data);
}

TEST_F(CrossCheck, SharutilsUuencodeDecodesLikeUudeview) {
    const fs::path uue = dir.path / "sharutils.uue";
    // The second argument is the name written on the begin line, and the encoded text goes to
    // standard output, which run_tool sends to the file.
    ASSERT_EQ(run_tool({"uuencode", (dir.path / "src.bin").string(), "shar.bin"}, "", uue.string()), 0);
    ASSERT_EQ(run_tool({"uudeview", "-i", "-q", "-p", theirs.string() + "/", uue.string()}), 0);
    EXPECT_EQ(test::read_file(theirs / "shar.bin"), source);
    // The encoded file has no mail header, so a short one and an empty line are put in front. Its
    // line ends are bare line feeds, which the processor must accept as well.
    test::write_file(dir.path / "shar.msg", "Subject: shar\n\n" + test::read_file(uue));
    decode(dir.path / "shar.msg");
    ASSERT_TRUE(p.attachment_saved);
    EXPECT_EQ(test::read_file(p.attachment_name), source);
}

TEST_F(CrossCheck, SmallMpackMessageSplitAtEveryByte) {
    // Each cut decodes the whole message again, so the work grows with the square of its size; 200
    // bytes keep it short.
    test::write_file(dir.path / "small.bin", source.substr(0, 200));
    const fs::path msg = dir.path / "small.msg";
    ASSERT_EQ(run_tool({"mpack", "-s", "small", "-o", msg.string(), (dir.path / "small.bin").string()}), 0);
    const std::string bytes = test::read_file(msg);
    p.save_dir = ours.string();
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        message_start(p, MessageMode::Display);
        message_feed(p, std::string_view(bytes).substr(0, cut));
        message_feed(p, std::string_view(bytes).substr(cut));
        message_feed_end(p);
        message_end(p);
        ASSERT_TRUE(p.attachment_saved) << cut;
        ASSERT_EQ(test::read_file(p.attachment_name), source.substr(0, 200)) << cut;
        // Without this the saved files would pile up under new numbered names, one for each cut.
        fs::remove(p.attachment_name);
    }
}

}  // namespace
