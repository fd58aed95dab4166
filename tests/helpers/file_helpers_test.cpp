/*
 * Tests the file helpers against real files in temporary directories: temporary names, copying,
 * appending, deleting, directory creation, mask searches and short names. Searches keep their
 * position inside the helpers between a first call and the next calls, so one search replaces
 * another. Some tests change state of the whole process, such as the current directory or the file
 * size limit, and put it back before they end. File times are set to known past values so that a
 * copied time can be told from a new one.
 */
#include "shell/file_helpers.h"

#include "platform/msgbox.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets the modification time to a local date and time; returns it.
std::time_t set_local_mtime(const fs::path& p, int year, int month, int day, int hour, int minute) {
    std::tm tm {};
    // The tm structure counts years from 1900 and months from 0, so 2001-02-03 is stored as 101,
    // 1, 3.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // make same_time fail for a copy that keeps whole seconds only. The returned value leaves them
    // out.
    const struct timespec times[2] = {{t, 0}, {t, 123456789}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return t;
}

// Starts a new search, so it must not be called while another one is still being stepped through.
std::vector<std::string> all_names(const std::string& mask) {
    std::vector<std::string> names;
    for (auto n = find_first_name(mask); n; n = find_next_name()) names.push_back(*n);
    return names;
}

// ---- temporary names ------------------------------------------------------------------

TEST(MakeTempName, FormatAndUniqueness) {
    test::TempDir dir;
    // The prefix is followed by four uppercase hex digits, as in "~mai0A3F.tmp".
    const std::regex form("~mai[0-9A-F]{4}\\.tmp");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string name;
        ASSERT_TRUE(make_temp_name(dir.str(), "mai", name));
        const fs::path p(name);
        EXPECT_EQ(p.parent_path(), dir.path);
        EXPECT_TRUE(std::regex_match(p.filename().string(), form)) << name;
        EXPECT_FALSE(fs::exists(p)) << "the claimed file is deleted again";
        EXPECT_TRUE(seen.insert(name).second) << name;
        // Callers create the file; the next name must not collide with it.
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
}

TEST(MakeTempName, SystemDirectoryOrFailure) {
    std::string name;
    // An empty directory selects the system's temporary directory; a directory that doesn't exist
    // makes the call fail.
    ASSERT_TRUE(make_temp_name("", "nw", name));
    EXPECT_EQ(fs::path(name).parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(make_temp_name("/nonexistent-tvsuite-dir", "mai", name));
}

// ---- copy, append, delete ---------------------------------------------------------------

TEST(CopyFile, KeepsContentAndTimes) {
    test::TempDir dir;
    const fs::path src = dir.path / "src.txt", dst = dir.path / "dst.txt";
    const std::string content(150000, 'q');  // more than one block
    test::write_file(src, content);
    set_local_mtime(src, 2001, 2, 3, 4, 5);
    // The leading :: is needed: with fs::path arguments, a plain call would also find
    // std::filesystem::copy_file.
    ASSERT_TRUE(::copy_file(src, dst));
    EXPECT_EQ(test::read_file(dst), content);
    EXPECT_TRUE(same_time(mtime_of(dst), mtime_of(src)));
}

// Success is expected although nothing needs copying. Opening the destination for writing in the
// usual way would empty the source before it was read.
TEST(CopyFile, OntoItselfLeavesTheFileAlone) {
    test::TempDir dir;
    const fs::path src = dir.path / "src.txt";
    test::write_file(src, "unchanged");
    set_local_mtime(src, 2001, 2, 3, 4, 5);
    const auto before = mtime_of(src);
    fs::create_hard_link(src, dir.path / "link.txt");
    // The same path, another spelling of it, and a hard link. The link has a name of its own, so
    // comparing path text can't reveal it; the identity of the file must be compared.
    for (const fs::path& other : {src, dir.path / "." / "src.txt", dir.path / "link.txt"}) {
        EXPECT_TRUE(::copy_file(src, other)) << other;
        EXPECT_EQ(test::read_file(src), "unchanged");
        EXPECT_TRUE(same_time(mtime_of(src), before));
    }
}

TEST(CopyFile, FailuresLeaveNoDestination) {
    test::TempDir dir;
    const fs::path dst = dir.path / "dst.txt";
    EXPECT_FALSE(::copy_file(dir.path / "missing", dst));
    EXPECT_FALSE(::copy_file(dir.str(), dst)) << "a directory is no source";
    EXPECT_FALSE(fs::exists(dst));

    // A write that fails half-way (file size limit) must not leave a short copy behind.
    const fs::path src = dir.path / "big.txt";
    test::write_file(src, std::string(100000, 'b'));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that copy_file can handle.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers the soft limit and keeps the hard one, so the old value can be restored without
    // privileges. The copy fails after at most 4096 of its 100000 bytes.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the signal handler are back, so that
    // reporting a failure isn't subject to the small limit.
    const bool copied = ::copy_file(src, dst);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(fs::exists(dst));

    // A device as destination fails and is never removed.
    EXPECT_FALSE(::copy_file(src, "/dev/full"));
    // This matters when the tests run as root, who could delete the device node while cleaning up
    // a failed copy.
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(AppendFile, AppendsAndCreates) {
    test::TempDir dir;
    const fs::path src = dir.path / "part2", dst = dir.path / "all";
    test::write_file(src, "def");
    set_local_mtime(src, 2001, 2, 3, 4, 5);
    test::write_file(dst, "abc");
    ASSERT_TRUE(append_file(src, dst));
    EXPECT_EQ(test::read_file(dst), "abcdef");
    // The source is dated 2001 while the destination was just written, so equal times would mean
    // they had been copied.
    EXPECT_FALSE(same_time(mtime_of(dst), mtime_of(src))) << "the destination keeps its own times";

    const fs::path fresh = dir.path / "fresh";
    ASSERT_TRUE(append_file(src, fresh));
    EXPECT_EQ(test::read_file(fresh), "def");

    EXPECT_FALSE(append_file(dir.path / "missing", dst));
    // A file can't be appended to itself, where reading could keep chasing the end that writing
    // moves. The check below covers both refusals: the destination is unchanged.
    EXPECT_FALSE(append_file(dst, dst));
    EXPECT_EQ(test::read_file(dst), "abcdef");
}

// The result tells whether the file is gone, not whether this call removed it. A directory is left
// in place and gives false.
TEST(DeleteFile, TrueWhenGoneAfterwards) {
    test::TempDir dir;
    const fs::path file = dir.path / "f";
    test::write_file(file, "x");
    EXPECT_TRUE(delete_file(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(delete_file(file)) << "already gone";
    fs::create_directory(dir.path / "d");
    EXPECT_FALSE(delete_file(dir.path / "d"));
}

// ---- directories -----------------------------------------------------------------------

TEST(MakeDirectoryPath, CreatesEveryLevel) {
    test::TempDir dir;
    // The argument is also an output: the doubled slash is reduced to one and the trailing slash
    // is dropped.
    std::string path = dir.str() + "//mail/inbox/";
    ASSERT_TRUE(make_directory_path(path));
    EXPECT_EQ(path, dir.str() + "/mail/inbox");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(make_directory_path(path)) << "existing levels are fine";
}

TEST(MakeDirectoryPath, FailureShowsTheLevelBuiltSoFar) {
    test::TempDir dir;
    test::write_file(dir.path / "plain", "a file is in the way");
    const fs::path ro = dir.path / "ro";
    fs::create_directory(ro);
    // Without write permission nothing can be created inside, though the directory can still be
    // entered.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        std::string wanted;
        std::string shown;
        bool needs_permissions;
    } cases[] = {
        {dir.str() + "/plain/sub", dir.str() + "/plain", false},
        {ro.string() + "/new/deeper", ro.string() + "/new", true},
    };
    // The box names the level where creation stopped, not the whole path: for "ro/new/deeper" that
    // is "ro/new", as nothing deeper was tried. The caller's path must come back unchanged after a
    // failure.
    for (const Case& c : cases) {
        if (c.needs_permissions && ::geteuid() == 0) continue;  // root writes anywhere
        clear_shown_boxes();
        test::BoxScript script([](const BoxRecord&) { return IDOK; });
        std::string path = c.wanted;
        EXPECT_FALSE(make_directory_path(path));
        EXPECT_EQ(path, c.wanted);
        ASSERT_EQ(shown_boxes().size(), 1u);
        EXPECT_EQ(shown_boxes()[0].text, "Unable to create directory: '" + c.shown + "'");
        EXPECT_EQ(shown_boxes()[0].caption, "Tarnvik Internet Utilities Error");
        EXPECT_EQ(shown_boxes()[0].flags, unsigned(MB_ICONSTOP));
    }
    clear_shown_boxes();
}

// Supplies names in mixed case, one without a dot, a hidden one and a subdirectory. Each file
// holds the five bytes of "hello", the size that the listing test expects. The prefix d ends in a
// slash, so d alone works as a mask for the whole directory.
struct SearchDir : ::testing::Test {
    test::TempDir dir;
    std::string d;
    void SetUp() override {
        d = dir.str() + "/";
        for (const char* name : {"Alpha.TXT", "beta.txt", "gamma.dat", "README", ".hidden"})
            test::write_file(dir.path / name, "hello");
        fs::create_directory(dir.path / "Sub");
    }
};

TEST_F(SearchDir, NamesMatchWithoutRegardToCase) {
    using V = std::vector<std::string>;
    EXPECT_EQ(all_names(d + "*.txt"), (V{d + "Alpha.TXT", d + "beta.txt"}));
    EXPECT_EQ(all_names(d + "*.TXT"), (V{d + "Alpha.TXT", d + "beta.txt"}));
    // Order is by byte value, so capitals come before small letters and "Sub/" precedes
    // "beta.txt". Directories carry a trailing slash. The hidden file is absent, and appears below
    // for a mask that itself begins with a dot.
    const V everything{d + "Alpha.TXT", d + "README", d + "Sub/", d + "beta.txt", d + "gamma.dat"};
    EXPECT_EQ(all_names(d + "*"), everything);
    EXPECT_EQ(all_names(d + "*.*"), everything) << "names without a dot too";
    EXPECT_EQ(all_names(d), everything);
    // The ".*" part also matches a name that has no extension at all.
    EXPECT_EQ(all_names(d + "readme.*"), (V{d + "README"}));
    EXPECT_EQ(all_names(d + ".h*"), (V{d + ".hidden"}));
    EXPECT_EQ(all_names(d + "*.none"), V{});
    // A missing directory gives an empty result, the same as a mask without matches.
    EXPECT_EQ(all_names(d + "missing/*"), V{});
}

TEST_F(SearchDir, RelativeMaskKeepsItsDirectoryPart) {
    // The current directory belongs to the whole process, so it is saved here and restored before
    // the results are checked. The names come back with the directory part written as in the mask:
    // none for "*.dat", "./" for "./s*".
    const fs::path here = fs::current_path();
    fs::current_path(dir.path);
    const auto names = all_names("*.dat");
    const auto sub = all_names("./s*");
    fs::current_path(here);
    EXPECT_EQ(names, std::vector<std::string>{"gamma.dat"});
    EXPECT_EQ(sub, std::vector<std::string>{"./Sub/"});
}

TEST_F(SearchDir, ListingLines) {
    set_local_mtime(dir.path / "beta.txt", 2021, 3, 4, 5, 6);
    set_local_mtime(dir.path / "Sub", 1999, 12, 31, 23, 59);
    std::vector<std::string> lines;
    for (auto l = find_first_listing(d + "*"); l; l = find_next_listing()) lines.push_back(*l);
    // Must hold before lines[2] and lines[3] are read. In sorted order those are "Sub/" and
    // "beta.txt", after "Alpha.TXT" and "README".
    ASSERT_EQ(lines.size(), 5u);
    // Name padded to 20, a blank, the size right-aligned in 12, two blanks, date and time.
    EXPECT_EQ(lines[2], "Sub/" + std::string(16, ' ') + " " + std::string(11, ' ') + "0" + "  12-31-1999 23:59");
    // The name's 8 characters and 12 blanks fill 20 columns; 11 blanks and the digit 5 fill the 12
    // for the size. A directory, as in the line above, shows size 0.
    EXPECT_EQ(lines[3], "beta.txt" + std::string(12, ' ') + " " + std::string(11, ' ') + "5" + "  03-04-2021 05:06");
}

// Names and listings share one search. After the first call "beta.txt" would still be due, but the
// listing call starts over with a mask that matches one file, so neither next call has anything
// left to return.
TEST_F(SearchDir, NewFirstCallAbandonsTheOldSearch) {
    EXPECT_EQ(find_first_name(d + "*.txt"), d + "Alpha.TXT");
    EXPECT_EQ(find_first_listing(d + "*.dat")->substr(0, 9), "gamma.dat");
    EXPECT_EQ(find_next_name(), std::nullopt);
    EXPECT_EQ(find_next_listing(), std::nullopt);
}

// The path is both input and output: "." comes back empty, and the other paths come back as given.
// Wildcards, an ordinary file and a missing name all give -1.
TEST(CheckDirectoryArgument, Table) {
    test::TempDir dir;
    test::write_file(dir.path / "file", "x");
    struct Case {
        std::string path;
        int result;
        std::string after;
    } cases[] = {
        {"", 0, ""},
        {".", 0, ""},
        {"/", 0, "/"},
        {dir.str(), 0, dir.str()},
        {dir.str() + "/*", -1, dir.str() + "/*"},
        {dir.str() + "/fil?", -1, dir.str() + "/fil?"},
        {dir.str() + "/file", -1, dir.str() + "/file"},
        {dir.str() + "/missing", -1, dir.str() + "/missing"},
    };
    for (Case& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(check_directory_argument(path), c.result) << c.path;
        EXPECT_EQ(path, c.after);
    }
}

TEST(ChangeDirectory, SkipsControlCharacters) {
    test::TempDir dir;
    // Restored at the end, so the process doesn't stay in a directory that belongs to this test.
    const fs::path here = fs::current_path();
    EXPECT_EQ(change_directory("\t\x01" + dir.str()), 0);
    EXPECT_EQ(fs::current_path(), dir.path);
    // Nothing is left to change to, whether the text was empty or held control characters alone.
    // As with the missing directory, the current directory must stay put.
    EXPECT_EQ(change_directory(""), -1);
    EXPECT_EQ(change_directory("\r\n"), -1);
    EXPECT_EQ(change_directory(dir.str() + "/missing"), -1);
    EXPECT_EQ(fs::current_path(), dir.path);
    fs::current_path(here);
}

// ---- short names -------------------------------------------------------------------------

TEST(ToShortName, Table) {
    // The part from the last ';' is dropped, and remaining ';' and all dots but the last become
    // '-'. Then the base is cut to 8 characters and the extension to 3. So "archive.tar.gz;12"
    // goes through "archive-tar.gz" to "archive-.gz", and "a;b;c" becomes "a-b". Case is kept.
    struct Case {
        std::string name;
        std::string shortened;
    } cases[] = {
        {"read.me.txt;1", "read-me.txt"},
        {"archive.tar.gz;12", "archive-.gz"},
        {"longbasename.html", "longbase.htm"},
        {"SHORT.TXT", "SHORT.TXT"},
        {"a;b;c", "a-b"},
        {"README", "README"},
        {"verylongname", "verylong"},
        {"eightchr.c", "eightchr.c"},
        {"ninechars.c", "ninechar.c"},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        // Shortens the string in place, so the loop works on a copy and can still name the
        // original in a failure.
        to_short_name(name);
        EXPECT_EQ(name, c.shortened) << c.name;
    }
}

TEST(ToShortName, LinuxFileSystemsKeepLongNames) {
    test::TempDir dir;
    EXPECT_FALSE(directory_keeps_short_names(dir.str()));
}

}  // namespace
