// The message line processor in each of its modes.
#include "mail/mime/message_line.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fnmatch.h>

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the save folder and the processor start fresh.
// Within one test p is reused, and a second run() relies on message_start to clear what the first
// one left.
struct Processed : ::testing::Test {
    test::TempDir dir;
    MessageProcessor p;
    Processed() { p.save_dir = dir.str(); }

    // The message, its lines joined with CR LF, through the processor in one piece.
    void run(const std::string& text, MessageMode mode = MessageMode::Display) {
        // The calls must come in this order. The split test makes the same calls itself, with two
        // feeds in the middle, so both ways have to agree.
        message_start(p, mode);
        message_feed(p, text);
        message_feed_end(p);
        message_end(p);
    }
    // Directory iteration has no defined order, so the names are sorted to make the comparison
    // with a literal list stable.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool shows(const std::string& s) const { return p.display.find(s) != std::string::npos; }
};

// Each line gets its CR LF, the last one too. An empty string in the list therefore gives the
// blank line that ends a header: {"a", ""} becomes "a\r\n\r\n".
std::string crlf(std::initializer_list<std::string> lines) {
    std::string s;
    for (auto& l : lines) s += l + "\r\n";
    return s;
}

TEST_F(Processed, SinglePartBase64IsWrittenToItsNamedFileAndNotShown) {
    run(crlf({"From: Ann <ann@example.org>", "Subject: report", "Content-Type: application/zip; name=report.zip",
              "Content-Transfer-Encoding: base64", "", "UEsDBBQ=", ""}));
    EXPECT_EQ(files(), std::vector<std::string>{"report.zip"});
    // The eight characters UEsDBBQ= carry one pad, so they stand for five bytes: UEsD gives 50 4B
    // 03 and BBQ= gives 04 14.
    EXPECT_EQ(test::read_file(dir.path / "report.zip"), "PK\x03\x04\x14");
    EXPECT_TRUE(p.attachment_saved);
    EXPECT_EQ(p.attachment_name, dir.str() + "/report.zip");
    EXPECT_TRUE(shows("Subject: report\r\n"));
    EXPECT_FALSE(shows("UEsD"));
    // When the whole message is the attachment, no notice goes into the display. The caller learns
    // of the file from attachment_saved and attachment_name, unlike in the multipart case below.
    EXPECT_FALSE(shows("Attachment saved as"));
    EXPECT_EQ(p.reply_address, "ann@example.org");
    EXPECT_EQ(p.subject, "report");
}

// An alternative part sits inside a mixed one, and the outer boundary comes from a folded header
// line. The soft break in "Caf=E9=" joins it to the next line. The file name comes in two pieces,
// the first percent-coded with a charset and the second plain in quotes, which join to one name.
// AAEC and Aw== decode to 00 01 02 and 03, and w6l0w6kK to a three-letter word and a line feed.
const std::string kMultipart = crlf({
    "From: a@example.org",
    "Reply-To: Team <team@example.org>",
    "Subject: =?utf-8?q?caf=C3=A9?=",
    "Subject: second",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed;",
    "\tboundary=\"outer\"",
    "",
    "This is the preamble.",
    "--outer",
    "Content-Type: multipart/alternative; boundary=inner",
    "",
    "--inner",
    "Content-Type: text/plain; charset=iso-8859-1",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "Caf=E9=",
    "s and more",
    "--inner",
    "Content-Type: text/html",
    "",
    "<p>html version</p>",
    "--inner--",
    "--outer",
    "Content-Type: application/octet-stream",
    "Content-Disposition: attachment; filename*0*=utf-8''na%C3%AF; filename*1=\"ve.bin\"",
    "Content-Transfer-Encoding: base64",
    "",
    "AAEC",
    "Aw==",
    "--outer",
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    "w6l0w6kK",
    "--outer--",
    "epilogue",
});

TEST_F(Processed, NestedMultipartShowsTheTextAndSavesTheAttachment) {
    run(kMultipart);
    const std::string saved = dir.str() + "/na\xC3\xAFve.bin";
    EXPECT_EQ(files(), std::vector<std::string>{"na\xC3\xAFve.bin"});
    // The length is given because the bytes begin with NUL; a plain literal would be taken as an
    // empty string.
    EXPECT_EQ(test::read_file(saved), std::string("\0\1\2\3", 4));
    // Delimiter lines and the HTML alternative leave no trace, and the notice stands where the
    // attachment was. The closing outer delimiter and the epilogue are shown as text. The single
    // line feed in the last part comes out as CR LF.
    const std::string expected = "This is the preamble.\r\n"
                                 "Caf\xC3\xA9s and more\r\n"
                                 "\r\nAttachment saved as: " + saved + "\r\n"
                                 "\xC3\xA9t\xC3\xA9\r\n"
                                 "--outer--\r\nepilogue\r\n";
    // The first empty line ends the shown header, so the body starts four bytes further on.
    const std::size_t body = p.display.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(p.display.substr(body + 4), expected);
    EXPECT_TRUE(shows("Subject: caf\xC3\xA9\r\n"));
    // The first Subject wins over the second, and Reply-To wins over From for the reply address.
    EXPECT_EQ(p.subject, "caf\xC3\xA9");
    EXPECT_EQ(p.reply_address, "team@example.org");
    EXPECT_EQ(p.attachments, std::vector<std::string>{saved});
}

// The processor has to carry its state across message_feed calls wherever the text is cut: inside
// a CR LF, a delimiter, a base64 group or an escape.
TEST_F(Processed, SplitAtEveryByteGivesTheSameResult) {
    run(kMultipart);
    const std::string display = p.display;
    // A file left from the first run would make the next save pick a numbered name, and the notice
    // in the display would then differ.
    fs::remove_all(dir.path);
    fs::create_directory(dir.path);
    // Both ends are included, so the first and last rounds feed one empty piece and one whole
    // message.
    for (std::size_t cut = 0; cut <= kMultipart.size(); cut += 1) {
        message_start(p, MessageMode::Display);
        message_feed(p, std::string_view(kMultipart).substr(0, cut));
        message_feed(p, std::string_view(kMultipart).substr(cut));
        message_feed_end(p);
        message_end(p);
        ASSERT_EQ(p.display.size(), display.size()) << cut;  // the file name is the same each time
        ASSERT_EQ(p.display, display) << cut;
        fs::remove(p.attachment_name);
    }
}

// An empty expected name means that the name in the message is refused and a made-up one is used.
// The cases depend on their order: x.exe exists beforehand, so the first save takes (2), and the
// next two take (3) and (4) because the earlier files are still there.
TEST_F(Processed, NamesFromTheMessageStayInTheSaveFolderAndReplaceNothing) {
    fs::create_directory(dir.path / "sub");
    test::write_file(dir.path / "x.exe", "mine");
    test::write_file(dir.path / "~MAI0001.TMP", "a stored message");
    // The link points to a file that does not exist. A check that follows links would call
    // link.txt free, and writing through it would create sub/target, which the last line of the
    // test rules out.
    fs::create_symlink(dir.path / "sub" / "target", dir.path / "link.txt");
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"..\\..\\x.exe", "x (2).exe"}, {"../../x.exe", "x (3).exe"}, {"C:x.exe", "x (4).exe"},
        {"link.txt", "link (2).txt"},   {"~mai0001.tmp", ""},         {".bashrc", ""},
        {"..", ""},                     {"", ""},                     {"a\x01.txt", ""},
    };
    for (const auto& c : cases) {
        run(crlf({"Content-Type: application/octet-stream; name=\"" + c.name + "\"", "Content-Transfer-Encoding: base64",
                  "", "aGk="}));
        ASSERT_TRUE(p.attachment_saved) << c.name;
        const fs::path saved = p.attachment_name;
        EXPECT_EQ(saved.parent_path(), dir.path) << c.name;
        // Each question mark matches exactly one character, so a made-up name is ~b64, four
        // characters and .tmp.
        if (c.expected.empty()) EXPECT_TRUE(fnmatch("~b64????.tmp", saved.filename().c_str(), 0) == 0) << saved;
        else EXPECT_EQ(saved.filename(), c.expected);
        struct stat st;
        // lstat looks at the entry itself, so a save that went through a link could not pass with
        // the mode of the link's target.
        ASSERT_EQ(lstat(saved.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test::read_file(saved), "hi");
    }
    EXPECT_EQ(test::read_file(dir.path / "x.exe"), "mine");
    EXPECT_EQ(test::read_file(dir.path / "~MAI0001.TMP"), "a stored message");
    EXPECT_FALSE(fs::exists(dir.path / "sub" / "target"));
}

// In "#0V%T" the count character # is 35 - 32 = 3 bytes, and 0V%T decodes to "Cat". The directory
// part of the name is dropped, and mode 755 gives way to 0600, so the script is not executable.
// The lines from begin to end are replaced by the notice.
TEST_F(Processed, UuencodedFileInsideTextIsSavedWithoutItsModeBits) {
    run(crlf({"Subject: uu", "", "Here it comes:", "begin 755 ../run me.sh", "#0V%T", "`", "end", "After."}));
    EXPECT_EQ(files(), std::vector<std::string>{"run me.sh"});
    EXPECT_EQ(test::read_file(dir.path / "run me.sh"), "Cat");
    struct stat st;
    ASSERT_EQ(stat((dir.path / "run me.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(shows("Here it comes:\r\n\r\nAttachment saved as: " + dir.str() + "/run me.sh\r\nAfter.\r\n"));
}

TEST_F(Processed, LongMessageIsCutAndMarkedTruncated) {
    std::string text = "Subject: long\r\n\r\n";
    // Each line is 40 + 2 + 2 = 44 bytes, so the body has 44000. The margin of 50 below lets the
    // cut fall back by one whole line, but not by two.
    for (int i = 0; i < 1000; ++i) text += std::string(40, 'x') + "\xC3\xA9\r\n";
    run(text);
    EXPECT_TRUE(p.truncated);
    EXPECT_LE(p.display.size(), kDisplayTextMax);
    EXPECT_GT(p.display.size(), kDisplayTextMax - 50);
}

TEST_F(Processed, SaveModeWritesTheLinesAsTheyCame) {
    const std::string text = crlf({"Subject: a folded", "  header line", "", "    indented code  ", ".", "end"});
    const fs::path file = dir.path / "saved.msg";
    test::write_file(file, "earlier\r\n");
    // The file is opened before message_start runs, so starting a message must leave the open save
    // file alone. Saving appends, which is why the earlier text is still expected.
    ASSERT_TRUE(message_save_open(p, file.string()));
    run(text, MessageMode::Save);
    EXPECT_TRUE(message_save_close(p));
    EXPECT_EQ(test::read_file(file), "earlier\r\n" + text);
}

// Opening /dev/full works but writing to it fails for lack of space, so the failure has to come
// back from message_save_close at the latest. A missing device fails the test instead of passing
// it over.
TEST_F(Processed, SaveModeReportsAFullDisk) {
    if (!fs::exists("/dev/full")) GTEST_FAIL() << "/dev/full is missing";
    ASSERT_TRUE(message_save_open(p, "/dev/full"));
    run(crlf({"Subject: x", "", "body"}), MessageMode::Save);
    EXPECT_FALSE(message_save_close(p));
}

// A folded line joins the one before it with a single blank, even when it starts with two. The
// encoded F6 comes out as UTF-8 C3 B6, while the date is kept as it was written.
TEST_F(Processed, HeaderScanTakesTheFirstOfEachField) {
    run(crlf({"Subject: =?iso-8859-1?q?f=F6rst?=", "  part two", "From: Bob", " <bob@example.org>", "Subject: second",
              "Date: Mon, 1 Jan 1996 23:30:00 -0500", "", "From: not a header"}),
        MessageMode::HeaderScan);
    EXPECT_EQ(p.summary.subject, "f\xC3\xB6rst part two");
    EXPECT_EQ(p.summary.from, "Bob <bob@example.org>");
    EXPECT_EQ(p.summary.date_raw, "Mon, 1 Jan 1996 23:30:00 -0500");
    // This header has no empty line after it, so the end of the input must complete the field. The
    // subject is cut to 80 of its 100 characters.
    run(crlf({"Subject: " + std::string(100, 'y')}), MessageMode::HeaderScan);
    EXPECT_EQ(p.summary.subject, std::string(80, 'y'));
}

// Leading blanks are passed over and the second number on a line is ignored. With a limit of two,
// the 3 on the last line is no longer taken.
TEST_F(Processed, ListModeKeepsLeadingNumbersUpToTheLimit) {
    p.list_limit = 2;
    run(crlf({"1 120", "  2 300", "x", "3 4"}), MessageMode::ListNumbers);
    EXPECT_EQ(p.list_numbers, (std::vector<long>{1, 2}));
}

// Three inputs that grow without limit in different ways: 200 multiparts nested in each other, one
// header field folded over 100000 lines, and a single base64 line of 200000 characters, which
// stands for 150000 bytes. Subject and display must stop at their limits.
TEST_F(Processed, HostileShapesStayBounded) {
    std::string deep = "Subject: deep\r\n";
    for (int i = 0; i < 200; ++i)
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    deep += "\r\ninnermost\r\n";
    run(deep);
    EXPECT_LE(p.display.size(), kDisplayTextMax);
    std::string folded = "Subject: x\r\n";
    for (int i = 0; i < 100000; ++i) folded += " more\r\n";
    run(folded + "\r\nbody\r\n");
    EXPECT_LE(p.subject.size(), 16u * 1024);
    EXPECT_TRUE(p.truncated);  // every folded line is shown
    run("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(200000, 'Q') + "\r\n");
    EXPECT_TRUE(p.truncated);
    EXPECT_LE(p.display.size(), kDisplayTextMax);
}

// The save folder is not created when it is missing. The failure is listed under the name the
// message gave, without a path, and the display tells the reader.
TEST_F(Processed, UnwritableSaveFolderReportsTheAttachment) {
    p.save_dir = (dir.path / "missing").string();
    run(crlf({"Content-Type: image/png; name=a.png", "Content-Transfer-Encoding: base64", "", "aGk="}));
    EXPECT_FALSE(p.attachment_saved);
    EXPECT_EQ(p.attachment_failures, std::vector<std::string>{"a.png"});
    EXPECT_TRUE(shows("Attachment not saved: a.png"));
}

}  // namespace

#include "mail/mime/attachment_prompt.h"

namespace {

// Refusal can come from the name, as with run.sh, or from the content, as with notes.txt that
// begins with #!. One box appears either way; a refused file gets a plain notice instead of a
// question.
TEST(AttachmentPrompt, ViewsDocumentsAndNeverRunsPrograms) {
    test::TempDir dir;
    // The ELF bytes are written as two literals because E is a hex digit and would otherwise be
    // read as part of the \x7f escape.
    struct Case {
        std::string name, bytes;
        bool offered;
    } cases[] = {
        {"photo.jpg", "\xFF\xD8\xFF", true},  {"report.pdf", "%PDF", true},   {"setup.exe", "MZ\x90", false},
        {"run.sh", "echo", false},            {"notes.txt", "#!/bin/sh", false}, {"tool", "\x7f" "ELF", false},
        {"app.desktop", "[Desktop", false},   {"~b64A1B2.tmp", "data", false},
        // By what the content is, whatever the name says.
        {"readme.txt", "[Desktop Entry]\nType=Application\nExec=sh -c id\n", false},
        {"install", "#!/usr/bin/env python3\nimport os\n", false},
        {"agenda.txt", "Meeting at ten.\n", true},
    };
    for (const auto& c : cases) {
        const std::string path = dir.str() + "/" + c.name;
        test::write_file(path, c.bytes);
        std::vector<std::string> boxes;
        // The script answers Yes whenever it is asked, so a file that is not opened was held back
        // by the prompt and not by the answer.
        test::BoxScript script([&](const BoxRecord& box) {
            boxes.push_back(box.text);
            return (box.flags & MB_YESNO) == MB_YESNO ? IDYES : IDOK;
        });
        std::vector<std::string> opened;
        // This callback stands in for the viewer: it notes the path and reports success, so the
        // test starts no program.
        const bool result = attachment_prompt(0, path, [&](const std::string& p) {
            opened.push_back(p);
            return true;
        });
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(result, c.offered) << c.name;
        EXPECT_EQ(opened.size(), c.offered ? 1u : 0u) << c.name;
        const std::string question = "This message includes the binary file: " + path + "  Do you want to view this file now?";
        EXPECT_EQ(boxes[0], c.offered ? question : "This message includes the binary file: " + path) << c.name;
    }
}

}  // namespace
