// Threads of a group: joined by References, an edited subject keeps its thread, threads
// that share a subject stay apart, and articles outside any thread fall back to the subject.
#include "news/threads.h"
#include "news/news_store_paths.h"
#include "tests/support/test_support.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace {

struct Art {
    const char* id;
    const char* refs;
    const char* subject;
    int state = ARTICLE_UNREAD;
};

struct Case {
    const char* what;
    std::vector<Art> table;
    // Entries are zero-based positions in the table, not article numbers.
    std::vector<std::vector<std::size_t>> threads;  // entries of each thread
};

// Numbers the articles from 1 in table order, so entry 0 of a thread is article 1.
NewsGroup group_of(const std::vector<Art>& arts) {
    NewsGroup g;
    for (std::size_t i = 0; i < arts.size(); ++i) {
        NewsArticle a;
        a.number = static_cast<ArticleNumber>(i + 1);
        a.message_id = arts[i].id;
        a.references = arts[i].refs;
        a.subject = arts[i].subject;
        a.state = arts[i].state;
        g.table.push_back(a);
    }
    return g;
}

TEST(NewsThreads, GroupedByReferencesWithTheSubjectAsFallback) {
    // Two cases need a closer look. Both replies to <gone> share an id that no article in the
    // table has, and that is enough to join them, while <x> has the same subject but another
    // reference and stays alone. "Help me" refers to nothing and nothing refers to it, so it may
    // join the "Help" thread by subject. The second "Help" in the unrelated case has a reply of
    // its own, which makes it a thread and keeps it apart.
    const std::vector<Case> cases = {
        {"an edited subject stays in its thread",
         {{"<a>", "", "Help"}, {"<b>", "<a>", "gcc question (was: Help)"}, {"<c>", "<a> <b>", "gcc question"}},
         {{0, 1, 2}}},
        {"unrelated Help threads do not join",
         {{"<a>", "", "Help"}, {"<b>", "", "Help"}, {"<c>", "<a>", "Help"}, {"<d>", "<b>", "Help"}},
         {{0, 2}, {1, 3}}},
        {"replies to an expired article keep together",
         {{"<r1>", "<gone>", "Q"}, {"<x>", "<other>", "Q"}, {"<r2>", "<gone>\t<r1>", "Q"}},
         {{0, 2}, {1}}},
        {"an article outside any thread joins by subject",
         {{"<a>", "", "Help"}, {"<b>", "<a>", "Help"}, {"<c>", "", "Help me"}, {"<d>", "", "Other"},
          {"<e>", "", "Other"}},
         {{0, 1, 2}, {3, 4}}},
        {"a reply joins its thread however the table is sorted",
         {{"<b>", "<a>", "Answer"}, {"<z>", "", "Zebra"}, {"<a>", "", "Question"}},
         {{0, 2}, {1}}},
        {"subjects agree with case counting",
         {{"<a>", "", "help"}, {"<b>", "", "Help"}},
         {{0}, {1}}},
        {"deleted and unavailable articles are not listed",
         {{"<a>", "", "T", ARTICLE_DELETED}, {"<b>", "<a>", "T"}, {"<c>", "", "U", ARTICLE_UNAVAILABLE},
          {"<d>", "", "V", ARTICLE_READ}},
         {{1}, {3}}},
        {"articles without Message-ID",
         {{"", "", "S"}, {"", "", "S"}, {"", "<a>", "T"}},
         {{0, 1}, {2}}},
    };
    for (const Case& c : cases) {
        const std::vector<NewsThread> threads = build_threads(group_of(c.table));
        std::vector<std::vector<std::size_t>> got;
        for (const NewsThread& t : threads) got.push_back(t.entries);
        // Compares the order of the threads and of the entries inside them too, and names the
        // failing case.
        EXPECT_EQ(got, c.threads) << c.what;
    }
}

TEST(NewsThreads, ThreadSubjectIsTheFirstArticles) {
    const std::vector<NewsThread> t =
        build_threads(group_of({{"<a>", "", "Original"}, {"<b>", "<a>", "Changed"}}));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].subject, "Original");
}

TEST(NewsThreads, ReferenceIds) {
    // An id runs from "<" to ">", and whatever lies between ids is skipped, be it folded white
    // space, a comma or a word. The unclosed "<d" yields nothing.
    EXPECT_EQ(reference_ids("<a@x>\r\n\t<b@y>,<c@z> junk <d"), (std::vector<std::string>{"<a@x>", "<b@y>", "<c@z>"}));
    EXPECT_TRUE(reference_ids("").empty());
    // A subject agrees with a longer one that begins with it, but case has to match.
    EXPECT_TRUE(subjects_agree("Help", "Help me"));
    EXPECT_FALSE(subjects_agree("Help", "help me"));
}

TEST(NewsThreads, SavingAThreadAppendsItsStoredArticles) {
    test::TempDir dir;
    const std::string savedir = dir.str() + "/news";
    std::filesystem::create_directories(savedir);
    NewsGroup g = group_of({{"<a>", "", "T"}, {"<b>", "<a>", "T"}, {"<c>", "<b>", "T"}});
    g.name = "comp.test";
    // The directory has to be made first, since the article files are written straight into it.
    const std::string gd = *make_newsgroup_path(savedir, g.name, true);
    test::write_file(article_file_path(gd, 1), "one\r\n");
    test::write_file(article_file_path(gd, 3), "three\r\n");  // the second is not stored
    const std::string out = dir.str() + "/thread.txt";
    const std::vector<NewsThread> t = build_threads(g);
    ASSERT_EQ(t.size(), 1u);
    // The result counts the articles written, not the entries asked for: article 2 has no file and
    // is passed over without failing the save.
    EXPECT_EQ(save_thread(savedir, g, t[0].entries, out), 2);
    EXPECT_EQ(test::read_file(out), "one\r\nthree\r\n");
    // A second save to the same file adds to its end, so both articles stand there twice.
    EXPECT_EQ(save_thread(savedir, g, t[0].entries, out), 2);
    EXPECT_EQ(test::read_file(out), "one\r\nthree\r\none\r\nthree\r\n");
}

}  // namespace
