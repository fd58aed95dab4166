// The kill file: which articles its entries kill, how its sections are read and rewritten,
// the filter while headers are fetched, the session-start warnings, and a rewrite on a full
// disk (a small tmpfs in the test's private mount namespace; needs root).
#include "news/kill_file.h"
#include "news/news_groups.h"
#include "news/news_store_paths.h"
#include "tests/support/private_network.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Drives the kill filter on three levels: plain functions over a vector of lines, functions that
// read and rewrite a file, and the filter at work on a group's article table. kill_split_lines
// cuts text into lines, kill_section picks one group's entries out of them, and
// kill_section_matches holds an author and a subject against those entries. kill_position instead
// selects a section in state shared by the process, which kill_match consults until kill_close.
// The fetch test also installs a global filter, so it has to take that off again before it ends.
struct KillCase {
    const char* entry;  // a line of the group's section
    const char* from;
    const char* subject;
    bool killed;
};

TEST(KillFile, EntriesKillOnlyArticlesWhoseFieldContainsThem) {
    const KillCase cases[] = {
        {"abc", "x@y", "Re: xABCx", true},           // other case, after "Re: "
        {"abc", "x@y", "ab", false},                 // the field inside the entry is no match
        {"need help with killfile", "x@y", "Help", false},
        {"help", "x@y", "Need HELP now", true},
        {"abc", "x@y", "", false},                   // no Subject: nothing to contain the entry
        {"From: bob", "Bob Smith <bob@example.org>", "anything", true},
        {"From: bob@example.org", "bob", "anything", false},
        {"From: bob", "alice@example.org", "bob", false},  // an author entry looks at From only
        {"bob", "bob@example.org", "other", false},        // a subject entry looks at Subject only
        {"From: ", "anyone@example.org", "anything", true}, // an empty author text kills all
        {"ÄRGER", "x@y", "kein ÄRGER hier", true},
        {"from: bob", "bob", "from: bob here", true},       // "From: " is case-sensitive
    };
    for (const KillCase& c : cases) {
        const std::vector<std::string> lines = {"/comp.test", c.entry};
        EXPECT_EQ(kill_section_matches(kill_section(lines, "comp.test"), c.from, c.subject), c.killed)
            << c.entry << " | " << c.from << " | " << c.subject;
    }
}

TEST(KillFile, OnlyTheFirst255CharactersAreCompared) {
    const std::string entry(10, 'k');
    const std::vector<std::string> lines = {"/g", entry};
    // The entry starts at index 255, just past the compared part; with 245 characters in front,
    // 245 + 10 = 255 and its last character is still inside.
    EXPECT_FALSE(kill_section_matches(kill_section(lines, "g"), "", std::string(255, 'a') + entry));
    EXPECT_TRUE(kill_section_matches(kill_section(lines, "g"), "", std::string(245, 'a') + entry));
}

TEST(KillFile, SectionsAreReadWithTheirLinesWhole) {
    const std::string longline(400, 's');
    const std::vector<std::string> lines =
        kill_split_lines("kept before\r\n/Comp.Test\r\nother case\n/comp.test\n\n" + longline +
                         "\r\nFrom: spam\n/next\nnot ours\n");
    // Nine lines: CR LF and a bare LF both end one, the empty line counts, and the newline at the
    // end of the text adds no tenth.
    ASSERT_EQ(lines.size(), 9u);
    // Reading goes by exact case, so the earlier /Comp.Test section is passed over. The empty line
    // gives no entry, and the long one comes back with all 400 characters although matching looks
    // at 255 of the article's field.
    const KillSection s = kill_section(lines, "comp.test");
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.subjects, (std::vector<std::string>{longline}));
    EXPECT_EQ(s.users, (std::vector<std::string>{"spam"}));
    EXPECT_FALSE(kill_section(lines, "comp").found);
    EXPECT_EQ(kill_section(lines, "Comp.Test").subjects, (std::vector<std::string>{"other case"}));
}

TEST(KillFile, RewritingReplacesTheGroupsSectionInAnyCase) {
    const std::vector<std::string> lines =
        kill_split_lines("# my notes\n/a.group\nold\n/Comp.Test\nold1\nFrom: old2\n/z.group\nkeep\n");
    // Unlike reading, rewriting finds /Comp.Test for comp.test and puts the caller's spelling in
    // its place. Subjects are written first, then authors with "From: " in front; the notes above
    // the first section and the neighbouring groups come through unchanged.
    EXPECT_EQ(kill_with_section(lines, "comp.test", {"new"}, {"who"}),
              "# my notes\n/a.group\nold\n/comp.test\nnew\nFrom: who\n/z.group\nkeep\n");
    // No entries left: the section line goes too.
    EXPECT_EQ(kill_with_section(lines, "comp.test", {}, {}), "# my notes\n/a.group\nold\n/z.group\nkeep\n");
    // A group without a section gets one at the end.
    EXPECT_EQ(kill_with_section(lines, "new.group", {"x"}, {}),
              "# my notes\n/a.group\nold\n/Comp.Test\nold1\nFrom: old2\n/z.group\nkeep\n/new.group\nx\n");
}

TEST(KillFile, KillingAThreadPutsItsSubjectAtTheHeadOfTheSection) {
    std::vector<std::string> lines = kill_split_lines("/a\nx\n/Comp.Test\nold\n/z\n");
    const std::string once = kill_with_thread(lines, "comp.test", "Thread");
    EXPECT_EQ(once, "/a\nx\n/comp.test\nThread\nold\n/z\n");
    // Killing the same thread twice adds a second line: duplicates are not looked for.
    EXPECT_EQ(kill_with_thread(kill_split_lines(once), "comp.test", "Thread"),
              "/a\nx\n/comp.test\nThread\nThread\nold\n/z\n");
    EXPECT_EQ(kill_with_thread({}, "g", "T"), "/g\nT\n");
    // An entry stays one line of its own section, whatever the subject holds.
    EXPECT_EQ(kill_with_thread({}, "g", "/other.group\r\nFrom: x"), "/g\nother.group  From: x\n");
    // A leading slash would open a new section and a line break would start another entry. So
    // "//x" loses both slashes, "/" has nothing left and is dropped, and the break inside the
    // author becomes a blank.
    EXPECT_EQ(kill_with_section({}, "g", {"//x", "/"}, {"a\nb"}), "/g\nx\nFrom: a b\n");

    test::TempDir dir;
    const std::string path = kill_file_path(dir.str());
    std::string error;
    ASSERT_TRUE(kill_add_thread(path, "g", "First thread", error)) << error;
    ASSERT_TRUE(kill_add_thread(path, "h", "Other", error)) << error;
    ASSERT_TRUE(kill_add_thread(path, "g", "Second", error)) << error;
    EXPECT_EQ(test::read_file(path), "/g\nSecond\nFirst thread\n/h\nOther\n");
    ASSERT_TRUE(kill_save_section(path, "G", {}, {"spam"}, error)) << error;
    EXPECT_EQ(test::read_file(path), "/G\nFrom: spam\n/h\nOther\n");
}

TEST(KillFile, AFileThatCannotBeReadIsNeverRewritten) {
    test::TempDir dir;
    const std::string path = kill_file_path(dir.str());
    fs::create_directories(path);  // there, but no file to read
    std::string error;
    // A file that is absent counts as empty and may be created, but one that cannot be read must
    // stop the write: treating it as empty would lose the entries in it.
    EXPECT_FALSE(kill_add_thread(path, "g", "T", error));
    EXPECT_FALSE(kill_save_section(path, "g", {"x"}, {}, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(path));
}

// The states of articles 1..n (the table is sorted by subject once fetched).
std::vector<int> states_by_number(const NewsGroup& g) {
    // Slot i stands for article i + 1. A number the table lacks leaves -1, and at() throws for one
    // outside 1 to n.
    std::vector<int> out(g.table.size(), -1);
    for (const NewsArticle& a : g.table) out.at(static_cast<std::size_t>(a.number - 1)) = a.state;
    return out;
}

TEST(KillFile, FilterKillsArticlesWhileHeadersAreFetched) {
    test::TempDir dir;
    const std::string savedir = dir.str() + "/news";
    fs::create_directories(savedir);
    const std::optional<std::string> made = make_newsgroup_path(savedir, "comp.test", true);
    ASSERT_TRUE(made);
    const std::string group_dir = *made;
    const char* const articles[][2] = {
        {"alice@example.org", "Help"},
        {"spammer@example.org", "Buy now"},
        {"carol@example.org", "Re: MAKE MONEY fast"},
        {"dave@example.org", "Money"},
    };
    for (int i = 0; i < 4; ++i)
        test::write_file(article_file_path(group_dir, i + 1),
                         std::string("From: ") + articles[i][0] + "\r\nSubject: " + articles[i][1] +
                             "\r\nMessage-ID: <" + std::to_string(i) + "@x>\r\n\r\nbody\r\n");
    // Expected below: "Help" does not contain the longer first entry, spammer falls to the author
    // entry, "MAKE MONEY" to the second in any case, and "Money" stays because its entry belongs
    // to /other.
    test::write_file(kill_file_path(dir.str()),
                     "/comp.test\nneed help with killfile\nmake money\nFrom: spammer\n/other\nMoney\n");
    install_news_kill_filter(dir.str());
    NewsGroup g;
    g.name = "comp.test";
    ASSERT_TRUE(init_newsgroup_offline(savedir, g));
    ServerFeatures features;
    ASSERT_TRUE(fetch_headers(nullptr, features, g, 100, savedir, {}));
    EXPECT_EQ(states_by_number(g), (std::vector<int>{ARTICLE_UNREAD, ARTICLE_UNAVAILABLE, ARTICLE_UNAVAILABLE, ARTICLE_UNREAD}));

    // An edited file is taken at the next fetch.
    std::string error;
    ASSERT_TRUE(kill_write_file(kill_file_path(dir.str()),
                                kill_with_section(kill_read_file(kill_file_path(dir.str())), "comp.test", {"help"}, {}),
                                error))
        << error;
    // A fresh group is needed, because the first one already carries the states of the earlier
    // filtering. Nothing is installed again: the same filter reads the new section, which now
    // kills article 1 alone.
    NewsGroup again;
    again.name = "comp.test";
    ASSERT_TRUE(init_newsgroup_offline(savedir, again));
    ASSERT_TRUE(fetch_headers(nullptr, features, again, 100, savedir, {}));
    EXPECT_EQ(states_by_number(again), (std::vector<int>{ARTICLE_UNAVAILABLE, ARTICLE_UNREAD, ARTICLE_UNREAD, ARTICLE_UNREAD}));
    // The filter outlives the group and names this test's directory, so a later fetch in the same
    // process would still consult it.
    set_news_kill_filter({});
    kill_close();
}

TEST(KillFile, RefilteringAfterAnEditTakesKilledArticlesOut) {
    test::TempDir dir;
    NewsGroup g;
    g.name = "comp.test";
    build_range_table(g, 1, 4, 0);
    const char* const subjects[] = {"Help", "Money", "Money back", "Other"};
    for (std::size_t i = 0; i < 4; ++i) fill_entry(g.table[i], subjects[i], "bob@example.org", "", "", "", "");
    set_state(g, 3, ARTICLE_READ);
    set_state(g, 1, ARTICLE_DELETED);
    const std::int64_t unread = g.unread;
    const std::string path = dir.str() + "/" + kKillFileName;
    test::write_file(path, "/comp.test\nmoney\nFrom: nobody\n/other\nHelp\n");
    // "money" matches entries 1 and 2, but the deleted one keeps its state and is not counted, so
    // the result is 1 and unread falls from 2 to 1.
    EXPECT_EQ(kill_refilter(path, g), 1u);
    EXPECT_EQ(g.table[2].state, ARTICLE_UNAVAILABLE);
    EXPECT_EQ(g.table[1].state, ARTICLE_DELETED);
    EXPECT_EQ(g.unread, unread - 1);
    test::write_file(path, "/comp.test\nFrom: BOB@\n");
    // The author entry matches all four; the deleted one and the one already unavailable are
    // skipped, which leaves entries 0 and 3. Unread drops by one for entry 0, as entry 3 was read.
    EXPECT_EQ(kill_refilter(path, g), 2u);  // the unread and the read one left
    EXPECT_EQ(g.unread, 0);
    EXPECT_FALSE(kill_match("bob@example.org", "x"));  // closed again
}

TEST(KillFile, PositionWithoutFileOrSectionFiltersNothing) {
    test::TempDir dir;
    kill_position(dir.str() + "/missing", "g");
    EXPECT_FALSE(kill_match("a", "b"));
    // An empty author text kills every article, so a false result below means that the section was
    // not found: /G is not taken for g.
    test::write_file(dir.str() + "/k", "/G\nFrom: \n");
    kill_position(dir.str() + "/k", "g");
    EXPECT_FALSE(kill_match("a", "b"));
    kill_position(dir.str() + "/k", "G");
    EXPECT_TRUE(kill_match("a", "b"));
    kill_close();
    EXPECT_FALSE(kill_match("a", "b"));
}

TEST(KillFile, SessionStartWarnings) {
    test::TempDir dir;
    const std::string path = dir.str() + "/" + kKillFileName;
    const std::int64_t now = std::time(nullptr);
    EXPECT_EQ(kill_check_age(path, now), 0);
    test::write_file(path, "/g\nx\n");
    EXPECT_EQ(kill_check_age(path, now), 0);
    // An age of exactly the limit already counts as stale.
    const utimbuf old{static_cast<time_t>(now - kKillFileStaleSeconds), static_cast<time_t>(now - kKillFileStaleSeconds)};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    EXPECT_EQ(kill_check_age(path, now), 354);
    EXPECT_EQ(kill_check_age(path, now), 0);  // its time was set to now
    // One byte over the limit and stale as well: the size is reported before the age.
    test::write_file(path, std::string(kKillFileLarge + 1, 'x'));
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    EXPECT_EQ(kill_check_age(path, now), 353);
}

TEST(KillFile, AFailedRewriteLeavesTheFileWhole) {
    ASSERT_EQ(test::private_network_error(), "");
    test::TempDir dir;
    const std::string disk = dir.str() + "/disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);
    const std::string path = kill_file_path(disk);
    const std::string old = "# notes\n/comp.test\nold entry\n";
    test::write_file(path, old);
    const int fd = ::open((disk + "/.filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    // Writes go on until one fails, so no whole block is free and the rewrite below has nowhere to
    // put its 60,000 bytes.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    std::vector<std::string> many(200, std::string(300, 'n'));
    std::string error;
    EXPECT_FALSE(kill_write_file(path, kill_with_section(kill_read_file(path), "comp.test", many, {}), error));
    EXPECT_NE(error.find("INETNEWS.KIL"), std::string::npos) << error;
    // The old text survives only if the new one is not written over it in place.
    EXPECT_EQ(test::read_file(path), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. The two names show that the failed write left no partial
    // file behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".filler", "INETNEWS.KIL"}));
    ::umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
