// Private-profile reads and writes on real files.
#include "platform/profile.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Each test works on its own directory and an ini path in it that does not exist until the test or
// a profile write creates it. Files are put down and compared raw, so a change to bytes outside
// the edited key is noticed, while the get calls show the same file as a reader sees it. dir has
// to stay ahead of ini: members are initialised in order, and ini is built from dir.path.
struct ProfileTest : ::testing::Test {
    test::TempDir dir;
    std::string ini = (dir.path / "inet.ini").string();

    // Changes s in place. The search goes on behind the inserted text, so turning LF into CR LF
    // does not find the LF it has just put in. from must not be empty: an empty text matches at
    // every position and the loop would not end.
    void replace_all(std::string& s, const std::string& from, const std::string& to) {
        for (auto pos = s.find(from); pos != s.npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
    }
    unsigned mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

// [FTP] and [ftp] are one section in two parts with [other] between them, so late is found only if
// the search goes on past a foreign section. The host in [other] and the second dup would show up
// if sections were mixed or the last match won.
const char* const kReadSample =
    "orphan=before any section\n"
    "[FTP]\n"
    "Host =  ftp.example.org  \n"
    "; host=commented\n"
    "#user=commented\n"
    "quoted=\"  two blanks  \"\n"
    "half=\"open\n"
    "empty=\n"
    "equation=a=b\n"
    "long=abcdefghij\n"
    "utf8=h\xC3\xA9llo\n"
    "dup=first\n"
    "dup=second\n"
    "not a key line\n"
    "[other]\n"
    "host=wrong section\n"
    "[ftp]\n"
    "late=in the second part\n";

TEST_F(ProfileTest, ReadsFollowPrivateProfileRules) {
    test::write_file(ini, kReadSample);
    struct Case {
        const char* section;
        const char* key;
        std::size_t max;
        // max counts bytes: h and the first byte of é make 2, so the cut steps back to h alone.
        // The empty value comes back empty and not as the default, because its key is there.
        std::string expected;
    } cases[] = {
        {"ftp", "host", 255, "ftp.example.org"},
        {"Ftp", "HOST", 255, "ftp.example.org"},
        {"ftp", "; host", 255, "(default)"},
        {"ftp", "#user", 255, "(default)"},
        {"ftp", "user", 255, "(default)"},
        {"ftp", "quoted", 255, "  two blanks  "},
        {"ftp", "half", 255, "\"open"},
        {"ftp", "empty", 255, ""},
        {"ftp", "equation", 255, "a=b"},
        {"ftp", "long", 4, "abcd"},
        {"ftp", "utf8", 2, "h"},  // not inside the two bytes of é
        {"ftp", "dup", 255, "first"},
        {"ftp", "late", 255, "in the second part"},
        {"ftp", "orphan", 255, "(default)"},
        {"missing", "host", 255, "(default)"},
        {"ftp", "missing", 3, "(de"},  // the default is cut too
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_profile_string(c.section, c.key, "(default)", ini, c.max), c.expected)
            << "[" << c.section << "] " << c.key;
    EXPECT_TRUE(profile_has_key("ftp", "empty", ini));
    EXPECT_FALSE(profile_has_key("ftp", "user", ini));
}

TEST_F(ProfileTest, IntegersReadTheLeadingNumber) {
    test::write_file(ini, "[n]\na=42\nb=-7\nc=12abc\nd=abc\ne=\nf=99999999999\ng=-99999999999\nh=  8  \n");
    // The default 33 tells the cases apart: text without a number gives 0, while an empty value or
    // a missing key gives 33. Numbers out of range stop at the ends of int, so 99999999999 becomes
    // INT_MAX.
    const std::pair<const char*, int> cases[] = {
        {"a", 42}, {"b", -7}, {"c", 12}, {"d", 0}, {"e", 33}, {"f", INT_MAX}, {"g", INT_MIN}, {"h", 8}, {"missing", 33},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(get_profile_int("n", key, 33, ini), expected) << key;
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
    EXPECT_EQ(get_profile_string("ftp", "host", "d", ini), "d");
    EXPECT_EQ(get_profile_int("ftp", "port", 21, ini), 21);
    EXPECT_FALSE(fs::exists(ini));
}

// One edit of each kind; everything else stays byte for byte, in either line-end style.
TEST_F(ProfileTest, WritingKeepsEveryOtherByte) {
    for (const std::string eol : {"\n", "\r\n"}) {
        std::string before =
            "; inet.ini of the test\n"
            "[console]\n"
            "logging = OFF\n"
            "unknown_key=kept as is  \n"
            "\n"
            "[Unknown]\n"
            "x=1\n"
            "[ftp]\n"
            "host=old.example.org\n"
            "# trailing comment of [ftp]\n"
            "\n"
            "[nntp]\n"
            "host=news";  // no line end at the end of the file
        // The logging line keeps the file's spelling and the blanks around its equals sign.
        // savedir goes right behind the last key of [ftp], ahead of the comment. For the new
        // section the missing line end is added first, then a blank line.
        std::string after =
            "; inet.ini of the test\n"
            "[console]\n"
            "logging = on\n"
            "unknown_key=kept as is  \n"
            "\n"
            "[Unknown]\n"
            "x=1\n"
            "[ftp]\n"
            "host=old.example.org\n"
            "savedir=/tmp/ftp\n"
            "# trailing comment of [ftp]\n"
            "\n"
            "[nntp]\n"
            "host=news\n"
            "\n"
            "[pop]\n"
            "port=1110\n";
        replace_all(before, "\n", eol);
        replace_all(after, "\n", eol);
        test::write_file(ini, before);

        ASSERT_TRUE(write_profile_string("CONSOLE", "Logging", "on", ini));
        ASSERT_TRUE(write_profile_string("ftp", "savedir", "/tmp/ftp", ini));
        ASSERT_TRUE(write_profile_string("pop", "port", "1110", ini));

        EXPECT_EQ(test::read_file(ini), after) << (eol == "\n" ? "LF" : "CRLF");
        EXPECT_EQ(get_profile_string("console", "logging", "", ini), "on");
        EXPECT_EQ(get_profile_int("pop", "port", 0, ini), 1110);
    }
}

TEST_F(ProfileTest, DeletingRemovesOnlyTheKeyLines) {
    // Section and key both occur twice in different case: both k lines go, while [b] keeps its
    // own.
    test::write_file(ini, "[a]\r\nk=1\r\n; note\r\nother=2\r\n[b]\r\nk=3\r\n[A]\r\nK=4\r\n");
    ASSERT_TRUE(delete_profile_key("a", "k", ini));
    EXPECT_EQ(test::read_file(ini), "[a]\r\n; note\r\nother=2\r\n[b]\r\nk=3\r\n[A]\r\n");
    EXPECT_EQ(get_profile_string("a", "k", "gone", ini), "gone");
    EXPECT_TRUE(delete_profile_key("a", "never-there", (dir.path / "absent.ini").string()));
}

TEST_F(ProfileTest, ValuesReadBackAsWritten) {
    // A read strips outer blanks and one pair of quotes, so the first two values survive only if
    // the write protects them. An empty value that got lost would show as (default).
    for (const std::string value : {"  padded  ", "\"quoted\"", "", "a ; b # c", "\"", "x=y"}) {
        ASSERT_TRUE(write_profile_string("s", "k", value, ini)) << value;
        EXPECT_EQ(get_profile_string("s", "k", "(default)", ini), value);
    }
}

TEST_F(ProfileTest, NamesAndValuesThatCannotReadBackAreRefused) {
    // Each refused name or value would read back as something else: a line end would start a new
    // line, a=b would be key a, and ;k a comment.
    test::write_file(ini, "[s]\nk=v\n");
    EXPECT_FALSE(write_profile_string("s", "k", "two\nlines", ini));
    EXPECT_FALSE(write_profile_string("s", "k", "cr\rhere", ini));
    EXPECT_FALSE(write_profile_string("s", "a=b", "v", ini));
    EXPECT_FALSE(write_profile_string("s", ";k", "v", ini));
    EXPECT_FALSE(write_profile_string("s", "[k", "v", ini));
    EXPECT_FALSE(write_profile_string("s]", "k", "v", ini));
    EXPECT_FALSE(write_profile_string("s", " ", "v", ini));
    EXPECT_EQ(test::read_file(ini), "[s]\nk=v\n");
}

TEST_F(ProfileTest, WriteCreatesAPrivateFileAndKeepsModeAndLinks) {
    ASSERT_TRUE(write_profile_string("ftp", "host", "h", ini));
    EXPECT_EQ(test::read_file(ini), "[ftp]\nhost=h\n");
    EXPECT_EQ(mode_of(ini), 0600u);

    ::chmod(ini.c_str(), 0640);
    // The write through the link must change the target and leave the link a link. 0640 is not the
    // mode a new file gets, so a kept mode can be told from a fresh one.
    const auto link = (dir.path / "link.ini").string();
    fs::create_symlink(ini, link);
    ASSERT_TRUE(write_profile_string("ftp", "host", "k", link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(ini), "[ftp]\nhost=k\n");
    EXPECT_EQ(mode_of(ini), 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST_F(ProfileTest, ReadsSeeChangesMadeBehindTheCache) {
    test::write_file(ini, "[s]\nk=1\n");
    EXPECT_EQ(get_profile_int("s", "k", 0, ini), 1);
    test::write_file(ini, "[s]\nk=22\n");  // same inode, new size
    EXPECT_EQ(get_profile_int("s", "k", 0, ini), 22);
    ASSERT_TRUE(write_profile_string("s", "k", "3", ini));
    EXPECT_EQ(get_profile_int("s", "k", 0, ini), 3);
    fs::remove(ini);
    EXPECT_EQ(get_profile_int("s", "k", 0, ini), 0);
}

TEST_F(ProfileTest, ByteOrderMarkIsNotPartOfTheFirstSection) {
    test::write_file(ini, "\xEF\xBB\xBF[s]\nk=1\n");
    EXPECT_EQ(get_profile_int("s", "k", 0, ini), 1);
    ASSERT_TRUE(write_profile_string("s", "k", "2", ini));
    EXPECT_EQ(test::read_file(ini), "\xEF\xBB\xBF[s]\nk=2\n");
}

// Root reads and writes files whatever their mode, so this only holds for other users.
// Runs as a user who cannot read the file (root reads a mode-000 file anyway, so a root
// test drops to nobody in a child). The directory is open to all: only the file's own
// permissions stand between that user and a rewrite.
[[noreturn]] void read_and_write_unreadable(const std::string& ini) {
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // code 2 marks a failed drop, apart from 1 for a failed check. The default 7 is not the stored
    // 1, so it shows that nothing was read.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    const bool read_as_missing = get_profile_int("s", "k", 7, ini) == 7;
    const bool write_refused = !write_profile_string("s", "k", "2", ini);
    std::_Exit(read_as_missing && write_refused ? 0 : 1);
}

TEST_F(ProfileTest, UnreadableFileIsEmptyAndNeverOverwritten) {
    test::write_file(ini, "[s]\nk=1\n");
    ::chmod(ini.c_str(), 0);
    ::chmod(dir.str().c_str(), 0777);
    EXPECT_EXIT(read_and_write_unreadable(ini), ::testing::ExitedWithCode(0), "");
    ::chmod(dir.str().c_str(), 0700);
    ::chmod(ini.c_str(), 0600);
    EXPECT_EQ(test::read_file(ini), "[s]\nk=1\n");
}

}  // namespace
