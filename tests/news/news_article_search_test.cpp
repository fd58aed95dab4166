// The article search over a group's stored files.
#include "news/article_search.h"
#include "news/news_store_paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A save directory with one group, comp.test, holding five files numbered 1, 2, 3, 4 and 12. The
// members must stay in this order, because savedir is built from dir. Articles 1 and 4 share a
// Message-ID, so a search that matches both must report one hit.
struct Stored {
    test::TempDir dir;
    std::string savedir = dir.str() + "/news";
    Stored() {
        fs::create_directories(savedir);
        const std::string g = *make_newsgroup_path(savedir, "comp.test", true);
        // The line after the blank line looks like a From header, so a search that read past the
        // headers would match it in every file.
        auto put = [&](int n, const std::string& from, const std::string& subject, const std::string& id) {
            test::write_file(article_file_path(g, n), "From: " + from + "\r\nSubject: " + subject +
                                                         "\r\nMessage-ID: " + id +
                                                         "\r\nDate: Mon, 21 Dec 2026 10:00:00 +0000\r\n\r\nFrom: x\r\n");
        };
        put(1, "Anna <anna@example.org>", "Re: Kill file question", "<1@x>");
        put(2, "bob@example.org", "kill FILE syntax", "<2@x>");
        put(3, "Anna <anna@example.org>", "=?UTF-8?B?R3LDvMOfZQ==?= from Anna", "<3@x>");
        put(4, "Anna <anna@example.org>", "Re: Kill file question", "<1@x>");  // the same article again
        put(12, "carol@example.org", "Unrelated", "<12@x>");
    }
    std::vector<ArticleNumber> numbers(const std::string& user, const std::string& subject) {
        std::vector<ArticleSearchHit> hits;
        EXPECT_TRUE(search_stored_articles(savedir, "comp.test", user, subject, hits));
        std::vector<ArticleNumber> out;
        for (const ArticleSearchHit& h : hits) out.push_back(h.number);
        return out;
    }
};

TEST(ArticleSearch, MatchesAuthorSubjectOrBoth) {
    Stored s;
    using V = std::vector<ArticleNumber>;
    // The case of the search text does not matter. Anna wrote 1, 3 and 4, and 4 is dropped because
    // it repeats <1@x>.
    EXPECT_EQ(s.numbers("ANNA", ""), (V{1, 3}));
    EXPECT_EQ(s.numbers("", "kill file"), (V{1, 2}));
    EXPECT_EQ(s.numbers("bob", "kill file"), (V{2}));
    EXPECT_EQ(s.numbers("", "Grüße"), (V{3}));  // encoded words are searched decoded
    EXPECT_EQ(s.numbers("", "From: x"), (V{}));  // bodies are not searched
    EXPECT_EQ(s.numbers("nobody", ""), (V{}));
}

TEST(ArticleSearch, HitsCarryTheListFields) {
    Stored s;
    std::vector<ArticleSearchHit> hits;
    ASSERT_TRUE(search_stored_articles(s.savedir, "comp.test", "anna", "question", hits));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].group, "comp.test");
    // The stored subject begins with "Re: ", and the hit carries it without that prefix.
    EXPECT_EQ(hits[0].subject, "Kill file question");
    EXPECT_EQ(hits[0].from, "Anna <anna@example.org>");
    // The file has no Reply-To header, so the hit takes the From value.
    EXPECT_EQ(hits[0].reply_to, "Anna <anna@example.org>");
    EXPECT_EQ(hits[0].message_id, "<1@x>");
    EXPECT_EQ(hits[0].date, "Mon, 21 Dec 2026 10:00:00 +0000");
}

TEST(ArticleSearch, AGroupWithNothingStoredFindsNothing) {
    Stored s;
    // The list starts with one hit, so finding it empty afterwards shows that the search clears
    // what the caller passed in.
    std::vector<ArticleSearchHit> hits(1);
    EXPECT_TRUE(search_stored_articles(s.savedir, "other.group", "a", "", hits));
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(make_newsgroup_path(s.savedir, "other.group", false));
}

}  // namespace
