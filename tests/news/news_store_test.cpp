// The group list store (SQLite groups.dbf) and the article store on disk.
#include "news/group_store.h"
#include "news/news_store_paths.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The id is compared as text, so its leading zeros count: "00000400" and "400" would be different
// rows.
struct Row {
    std::string name, subscribe, id;
    bool operator==(const Row&) const = default;
};

// Reads the table over a second, read-only connection instead of through the store's own calls.
// ORDER BY rowid gives the rows in the order they were written, so a test sees the store's sorting
// and not one made by this query.
std::vector<Row> rows(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<Row> out;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT groupname, subscribe, groupid FROM groups ORDER BY rowid", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

class GroupStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(group_store_start(path)); }
    void TearDown() override { group_store_stop(); }
    test::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // their declaration.
    std::string path = dir.str() + "/groups.dbf";
};

TEST_F(GroupStore, ListLinesGiveNamesInCaseBlindOrderWithoutTwins) {
    EXPECT_FALSE(group_store_table_exists(path));
    std::vector<std::string> progress;
    // Six lines become four rows. The name is what stands before the first space, the empty line
    // is dropped, and "tv.A" falls away because "TV.a" came first and differs in case alone. The
    // 123-character name must come through uncut.
    ASSERT_TRUE(group_store_replace_list({"tv.b 10 1 y", "1und1.test 2 1 y", "TV.a 3 1 m", "tv.A 3 1 m", "",
                                          std::string(123, 'n') + " 1 1 y"},
                                         [&](const std::string& p) { progress.push_back(p); }));
    EXPECT_TRUE(group_store_table_exists(path));
    const std::vector<Row> r = rows(path);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].name, "1und1.test");
    EXPECT_EQ(r[1].name, std::string(123, 'n'));
    EXPECT_EQ(r[2].name, "TV.a");
    // The id is the line's zero-based place in the list as received, not its place after sorting:
    // tv.b came first and has 0 although it is the last row.
    EXPECT_EQ(r[3], (Row{"tv.b", "NO", "00000000"}));
    EXPECT_EQ(progress, (std::vector<std::string>{"Merging group list...", "Sorting group list..."}));
}

TEST_F(GroupStore, ADownloadKeepsEverySubscriptionAndItsId) {
    // The ids start as a.one 0, a.two 1, a.three 2 and a.four 3. The three subscribed groups must
    // keep 1, 2 and 3 through the next list, whose four lines would take 0 to 3. There a.one
    // stands at 3, which a.four still holds, so it gets 4.
    ASSERT_TRUE(group_store_replace_list({"a.one", "a.two", "a.three", "a.four"}, {}));
    for (const char* n : {"a.two", "a.three", "a.four"}) ASSERT_TRUE(group_store_subscribe(n));
    // The new list drops a.four, moves the ids about and adds a group whose name starts with a digit.
    ASSERT_TRUE(group_store_replace_list({"1und1.test", "a.two", "a.three", "a.one"}, {}));
    EXPECT_EQ(group_store_subscribed_names(), (std::vector<std::string>{"a.four", "a.three", "a.two"}));
    // A row that held a subscribed group's id moves to a number after the last line.
    EXPECT_EQ(rows(path), (std::vector<Row>{{"1und1.test", "NO", "00000000"},
                                            {"a.four", "YES", "00000003"},
                                            {"a.one", "NO", "00000004"},
                                            {"a.three", "YES", "00000002"},
                                            {"a.two", "YES", "00000001"}}));
}

TEST_F(GroupStore, TheFourHundredAndFirstGroupGetsItsNumber) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back("g." + std::to_string(100000 + i));
    std::vector<std::string> progress;
    ASSERT_TRUE(group_store_replace_list(lines, [&](const std::string& p) { progress.push_back(p); }));
    EXPECT_EQ(rows(path)[400], (Row{"g.100400", "NO", "00000400"}));
    EXPECT_EQ(progress.front(), "Groups retrieved 48");
    std::size_t seen = 0;
    group_store_all_names([&](const std::string& n) {
        ++seen;
        return n != "g.100001";  // the rest of the first block is skipped
    });
    // Names come in blocks of 400, and a false answer skips only what is left of the current
    // block. The first block stops after g.100000 and g.100001, then 400 and the last 200 follow.
    EXPECT_EQ(seen, 2u + 400u + 200u);
}

TEST_F(GroupStore, NamesAreBoundValuesAndUnsubscribeTouchesOneRow) {
    // Pasted into the SQL text, the quote and bracket would end the value and the rest would run
    // as a statement. The string has to come back unchanged from a table that still exists.
    const std::string odd = "x'); DROP TABLE groups; --";
    ASSERT_TRUE(group_store_replace_list({odd, "y"}, {}));
    ASSERT_TRUE(group_store_subscribe(odd));
    ASSERT_TRUE(group_store_subscribe("y"));
    ASSERT_TRUE(group_store_unsubscribe("y"));
    EXPECT_EQ(group_store_subscribed_names(), std::vector<std::string>{odd});
}

TEST_F(GroupStore, TheAgeTestAnswersOnceInTwoWeeks) {
    ASSERT_TRUE(group_store_replace_list({"a"}, {}));
    EXPECT_FALSE(group_store_is_old(path));
    // Fifteen days, one more than the limit, put on the file's own modification time, which is
    // what the age is judged by.
    const time_t old = std::time(nullptr) - 15 * 86400;
    utimbuf t{old, old};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
    // The call that answers true also starts the wait again, so asking is not free of effects: a
    // caller that drops this answer gets false the next time.
    EXPECT_TRUE(group_store_is_old(path));
    EXPECT_FALSE(group_store_is_old(path));
}

// ---- article store ----

TEST(ArticleStore, GroupsThatShareTheirFirstCharactersGetTheirOwnDirectories) {
    test::TempDir dir;
    // Each dot starts a directory level, and the last level must keep the whole name: the two
    // groups differ only in their final "2".
    const auto a = make_newsgroup_path(dir.str(), "alt.binaries.pictures", true);
    const auto b = make_newsgroup_path(dir.str(), "alt.binaries.pictures2", true);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, dir.str() + "/alt/binaries/pictures");
    test::write_file(*a + "/17", "a");
    test::write_file(*b + "/17", "b");
    test::write_file(*a + "/17x", "not an article");
    // Only files named as article numbers go. "17x" starts with digits but is no article, so it
    // stays, and so does the directory.
    remove_group_files(dir.str(), "alt.binaries.pictures");
    EXPECT_TRUE(fs::exists(*b + "/17"));
    EXPECT_FALSE(fs::exists(*a + "/17"));
    EXPECT_TRUE(fs::exists(*a + "/17x"));
    EXPECT_EQ(make_newsgroup_path(dir.str(), "alt.binaries.pictures", false), a);  // still claimed
}

TEST(ArticleStore, ADirectoryOfAnotherGroupOrNoComponentIsRefused) {
    test::TempDir dir;
    ASSERT_TRUE(make_newsgroup_path(dir.str(), "comp.os", true));
    // "comp+os" and "comp~os" both make the level "comp~os".
    ASSERT_TRUE(make_newsgroup_path(dir.str(), "comp+os", true));
    // The directory "comp~os" already belongs to comp+os, so a second group that maps to it is
    // turned away instead of mixing its articles in. The group comp.os is not in the way, as it
    // lives in comp/os.
    EXPECT_FALSE(make_newsgroup_path(dir.str(), "comp~os", true));
    // Empty components are skipped, so a name of dots alone leaves nothing to build a path from,
    // while "a..b" below still gives a/b.
    EXPECT_FALSE(make_newsgroup_path(dir.str(), "...", true));
    EXPECT_FALSE(make_newsgroup_path(dir.str(), "", true));
    // With false the call only looks up a directory and makes none, so a group never set up has no
    // path.
    EXPECT_FALSE(make_newsgroup_path(dir.str(), "not.made", false));
    EXPECT_EQ(*make_newsgroup_path(dir.str(), "a..b", true), dir.str() + "/a/b");
}

TEST(ArticleStore, ExpiryDeletesOldArticleFilesOnceADay) {
    test::TempDir dir;
    const auto g = make_newsgroup_path(dir.str(), "tv.e", true);
    ASSERT_TRUE(g);
    const long now = std::time(nullptr);
    for (const char* n : {"1", "2", "old.txt"}) test::write_file(*g + "/" + n, "x");
    // Six days old against a limit of five. Article 2 keeps its fresh time, and old.txt is old
    // enough but has no article number for a name, so one file is deleted.
    utimbuf t{now - 6 * 86400, now - 6 * 86400};
    ::utime((*g + "/1").c_str(), &t);
    ::utime((*g + "/old.txt").c_str(), &t);
    EXPECT_EQ(expire_group(dir.str(), "tv.e", 5, now), 1);
    EXPECT_FALSE(fs::exists(*g + "/1"));
    EXPECT_TRUE(fs::exists(*g + "/2"));
    EXPECT_TRUE(fs::exists(*g + "/old.txt"));
    std::string last;
    auto write = [&](const std::string& v) { last = v; };
    EXPECT_FALSE(expiry_due("0", write, now));  // the first call only records the time
    EXPECT_EQ(last, std::to_string(now));
    EXPECT_FALSE(expiry_due(last, write, now + 100));
    // The day counts as over at exactly 86400 seconds; 100 seconds after the recorded time it was
    // not.
    EXPECT_TRUE(expiry_due(std::to_string(now), write, now + 86400));
}

}  // namespace
