// The news engine against a private INN: the group list of 5,000 groups with 100
// subscribed, a group of 10,000 articles through the overview and through HEAD commands,
// reading and storing articles, off-line reading from the store, expiry, and AUTHINFO
// against INN's ckpasswd.
#include "comm/comm.h"
#include "comm/tls.h"
#include "news/article_reader.h"
#include "news/group_store.h"
#include "news/news_groups.h"
#include "news/news_store_paths.h"
#include "news/nntp_line.h"

#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using newstest::FedArticle;
using newstest::InnPeer;
using newstest::NewsEnv;

constexpr int kBig = 10000;
constexpr int kSmall = 60;
// Counts the three groups named in SetUpTestSuite as well, so 4997 are generated.
constexpr int kListGroups = 5000;

// Set only between SetUpTestSuite and TearDownTestSuite, so big() and small() may be called only
// from tests of the fixture.
InnPeer* g_inn = nullptr;
std::vector<FedArticle> g_big, g_small;

// ctest runs each test in a process of its own: the groups are filled on first use only.
const std::vector<FedArticle>& big() {
    if (g_big.empty()) g_big = g_inn->feed("tv.test.big", kBig, false);
    return g_big;
}
// Call this before opening the group, since the articles exist on the server only afterwards. The
// tests check the size at the same time, which catches a feed that came back short.
const std::vector<FedArticle>& small() {
    if (g_small.empty()) g_small = g_inn->feed("tv.test.small", kSmall, true);
    return g_small;
}

// One server serves the suite, while each test gets its own environment and a connection whose
// greeting has already been read. Tests that need other settings or a login open further
// connections beside this one.
class NewsInn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_inn = new InnPeer;
        std::vector<std::string> groups{"tv.test.big", "tv.test.small", "1und1.test"};
        // Starting at 10000 keeps every number at five digits, up to tv.list.g14996, so name order
        // and numeric order are the same.
        for (int i = 0; i < kListGroups - 3; ++i) groups.push_back("tv.list.g" + std::to_string(10000 + i));
        g_inn->start(groups);
    }
    static void TearDownTestSuite() {
        delete g_inn;
        g_inn = nullptr;
    }
    void SetUp() override {
        // SetUpTestSuite does not check the start itself, so a server that failed to come up is
        // reported here, before anything connects.
        ASSERT_TRUE(g_inn && g_inn->error().empty()) << (g_inn ? g_inn->error() : "");
        env.emplace();
        slot = env->connect(g_inn->port());
        ASSERT_GE(slot, 0);
        link.attach(slot, env->owner.hwnd);
        // Takes any 2xx greeting, with or without posting allowed. It has to be read before the
        // first command, or each later reply would be taken for the one before it.
        ASSERT_EQ(link.read_reply() / 100, 2) << link.status_line();
    }
    // Also runs when SetUp stopped at an ASSERT, hence the checks of slot and env. The link is
    // detached before its slot is closed, and the slot is closed before the environment goes away.
    void TearDown() override {
        if (slot >= 0) {
            link.send_command("QUIT");
            link.read_reply();
        }
        link.detach();
        if (env) env->close(slot);
        env.reset();
        // The fetch method is a global setting that one test changes, so it is put back here.
        news_set_fetch_method(FetchMethod::Auto);
        // Counts every slot, so a test that opens connections of its own must close them too.
        EXPECT_EQ(newstest::open_slots(), 0u);
    }

    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A group that failed to open is still returned, and the caller's own checks
    // must catch it.
    NewsGroup open_group(const std::string& name, std::int64_t limit) {
        NewsGroup g;
        g.name = name;
        EXPECT_TRUE(init_newsgroup_online(link, g, limit)) << link.status_line();
        return g;
    }

    std::optional<NewsEnv> env;
    int slot = -1;
    NntpLink link;
};

// Writes the table as text, one line per article in number order, so two groups compare equal
// whatever order their tables are in. Sorting pointers leaves g.table itself untouched.
std::string identity(const NewsGroup& g) {
    std::vector<const NewsArticle*> t;
    for (const NewsArticle& a : g.table) t.push_back(&a);
    std::sort(t.begin(), t.end(), [](auto* a, auto* b) { return a->number < b->number; });
    std::string out;
    for (const NewsArticle* a : t)
        out += std::to_string(a->number) + "\t" + std::to_string(a->state) + "\t" + a->subject + "\t" + a->from + "\t" +
               a->message_id + "\t" + a->references + "\n";
    return out;
}

// Gives an index into g.table, not an article number, and -1 if the message is not there. Check
// for that before casting to size_t.
long entry_of(const NewsGroup& g, const std::string& message_id) {
    for (std::size_t i = 0; i < g.table.size(); ++i)
        if (g.table[i].message_id == message_id) return static_cast<long>(i);
    return -1;
}

TEST_F(NewsInn, TheGroupListDownloadKeepsEveryOneOfAHundredSubscriptions) {
    ASSERT_TRUE(group_store_start(env->data_dir + "/groups.dbf"));
    std::vector<std::string> subscribed;
    // Steps of 37 spread the names over the list: the last is 10000 + 99 * 37 = 13663, still below
    // the highest generated group, 14996. They are built in ascending order, which the comparison
    // below relies on.
    for (int i = 0; i < 100; ++i) subscribed.push_back("tv.list.g" + std::to_string(10000 + i * 37));
    for (const std::string& n : subscribed) ASSERT_TRUE(group_store_subscribe(n));
    std::string last_progress;
    ASSERT_TRUE(group_store_download_list(link, [&](const std::string& p) { last_progress = p; }));
    EXPECT_EQ(last_progress, "Sorting group list...");
    std::vector<std::string> now = group_store_subscribed_names();
    EXPECT_EQ(now, subscribed);  // already in name order
    std::size_t rows = 0;
    // Becomes true once 1und1.test turns up anywhere in the list.
    bool digit_first = false;
    group_store_all_names([&](const std::string& n) {
        ++rows;
        digit_first = digit_first || n == "1und1.test";
        return true;
    });
    EXPECT_EQ(rows, static_cast<std::size_t>(kListGroups + 3));  // with control, control.cancel, junk
    EXPECT_TRUE(digit_first);
    group_store_stop();
}

TEST_F(NewsInn, TenThousandHeadersThroughTheOverviewAndThroughHeadsAgree) {
    ServerFeatures f;
    read_server_features(link, f);
    EXPECT_TRUE(f.known);
    EXPECT_TRUE(f.over);
    ASSERT_EQ(big().size(), static_cast<std::size_t>(kBig));
    NewsGroup over = open_group("tv.test.big", kBig);
    ASSERT_EQ(over.slot_count, static_cast<std::size_t>(kBig));
    // The loop below asks for 2000 headers at a time, so 10000 articles need at least five calls
    // and the continuation between calls is tested as well.
    ASSERT_TRUE(load_real_numbers(link, f, over, kBig));
    while (!over.all_fetched) ASSERT_TRUE(fetch_headers(&link, f, over, 2000, env->save_dir, {}));
    EXPECT_EQ(over.unread, kBig);
    // Sets, because the table need not be in feeding order. Together with the unread count, equal
    // sets show that no article is lost, foreign or doubled.
    std::set<std::string> ids;
    for (const NewsArticle& a : over.table) ids.insert(a.message_id);
    std::set<std::string> fed;
    for (const FedArticle& a : big()) fed.insert(a.message_id);
    EXPECT_EQ(ids, fed);
    const long reply = entry_of(over, big()[6].message_id);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(over.table[static_cast<std::size_t>(reply)].references, big()[5].message_id);
    // This article refers to the one before it, yet the table is expected to hold its subject
    // without a "Re: " in front.
    EXPECT_EQ(over.table[static_cast<std::size_t>(reply)].subject, "Topic 1 about things");

    // Has to be set before the fetch. This time a single call asks for the whole group, so
    // all_fetched must be true straight after it.
    news_set_fetch_method(FetchMethod::PipelinedHead);
    NewsGroup heads = open_group("tv.test.big", kBig);
    ASSERT_TRUE(fetch_headers(&link, f, heads, kBig, env->save_dir, {}));
    EXPECT_TRUE(heads.all_fetched);
    // Numbers, states, subjects, senders, ids and references must all match, not just the number
    // of articles.
    EXPECT_EQ(identity(heads), identity(over));
}

TEST_F(NewsInn, ArticlesAreReadAndStoredAsTheServerHasThem) {
    ASSERT_EQ(small().size(), static_cast<std::size_t>(kSmall));
    NewsGroup g = open_group("tv.test.small", 500);
    ServerFeatures f;
    read_server_features(link, f);
    ASSERT_TRUE(fetch_headers(&link, f, g, 500, env->save_dir, {}));
    const long e = entry_of(g, small()[1].message_id);
    ASSERT_GE(e, 0);
    // The server's number is looked up through the message id, as the position in the feed need
    // not match it.
    const ArticleNumber n = g.table[static_cast<std::size_t>(e)].number;
    ArticleDisplay d;
    d.savedir = env->save_dir;
    std::vector<std::string> progress;
    ASSERT_EQ(read_article_to_display(link, n, d, [&](const std::string& p) { progress.push_back(p); }), 0);
    EXPECT_NE(d.text.find("Subject: Re: Topic 0 about things\r\n"), std::string::npos);
    // NNTP doubles a dot at the start of a line in transit, and one must be taken off again:
    // "..two dots" travels as "...two dots". The 5000 letters check that a very long line arrives
    // in one piece.
    EXPECT_NE(d.text.find("\r\n.leading dot\r\n..two dots\r\n" + std::string(5000, 'L') + "\r\n"), std::string::npos);
    EXPECT_EQ(d.text.find("Message-ID:"), std::string::npos);  // not a header the pane shows
    const std::string path = env->save_dir + "/stored";
    ASSERT_EQ(retrieve_article_to_file(link, n, path, false), 0);
    const std::string file = test::read_file(path);
    // The stored file keeps the headers that the pane leaves out.
    EXPECT_NE(file.find("Message-ID: " + small()[1].message_id + "\r\n"), std::string::npos);
    EXPECT_NE(file.find("\r\n\r\nline 0 of article 1\r\n"), std::string::npos);
    EXPECT_NE(file.find("\r\n..two dots\r\n" + std::string(5000, 'L') + "\r\n"), std::string::npos);
    EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
    // For a number the group does not have, the call returns 357 and must leave no file behind.
    EXPECT_EQ(retrieve_article_to_file(link, 999999, env->save_dir + "/none", true), 357);
    EXPECT_FALSE(fs::exists(env->save_dir + "/none"));
}

TEST_F(NewsInn, UuencodedAndBase64ArticlesAreDecodedAndEncodedWordsRead) {
    ASSERT_EQ(small().size(), static_cast<std::size_t>(kSmall));
    NewsGroup g = open_group("tv.test.small", 500);
    ServerFeatures f;
    read_server_features(link, f);
    ASSERT_TRUE(fetch_headers(&link, f, g, 500, env->save_dir, {}));
    // 4 * 256 = 1024 bytes with every byte value in them, so a decoder that mishandles zeros, line
    // ends or high bytes is found out.
    std::string payload;
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 256; ++b) payload += static_cast<char>(b);
    // The index is the position in the feed. A failed ASSERT leaves only this lambda, and the
    // checks after the call still run.
    auto read = [&](int fed, ArticleDisplay& d) {
        const long e = entry_of(g, small()[static_cast<std::size_t>(fed)].message_id);
        ASSERT_GE(e, 0);
        d.savedir = env->save_dir;
        ASSERT_EQ(read_article_to_display(link, g.table[static_cast<std::size_t>(e)].number, d, {}), 0);
    };
    ArticleDisplay uu;
    read(3, uu);
    EXPECT_TRUE(uu.binary_extracted);
    EXPECT_EQ(test::read_file(env->save_dir + "/bytes.bin"), payload);
    // The encoded block must be gone from the text shown, not just decoded into a file beside it.
    EXPECT_EQ(uu.text.find("begin 644"), std::string::npos);
    ArticleDisplay b64;
    read(4, b64);
    ASSERT_TRUE(b64.binary_extracted);
    // The decoded file is closed before the test reads it back through its path.
    b64.close_decoded();
    EXPECT_EQ(test::read_file(b64.decoded_path), payload);
    const long e = entry_of(g, small()[8].message_id);
    ASSERT_GE(e, 0);
    // The encoded word is read as UTF-8. The "Re:" stays because it is not at the start of the
    // subject.
    EXPECT_EQ(g.table[static_cast<std::size_t>(e)].subject, "Caf\u00e9 Re: Topic 1 about things");
}

TEST_F(NewsInn, StoredArticlesReadOffLineAndExpire) {
    ASSERT_EQ(small().size(), static_cast<std::size_t>(kSmall));
    NewsGroup online = open_group("tv.test.small", 500);
    ServerFeatures f;
    read_server_features(link, f);
    ASSERT_TRUE(fetch_headers(&link, f, online, 500, env->save_dir, {}));
    const auto dir = make_newsgroup_path(env->save_dir, "tv.test.small", true);
    ASSERT_TRUE(dir);
    // Each article goes into a file named by its number, which is how the off-line group finds its
    // numbers again.
    for (const NewsArticle& a : online.table)
        ASSERT_EQ(retrieve_article_to_file(link, a.number, article_file_path(*dir, a.number), false), 0);
    NewsGroup offline;
    offline.name = "tv.test.small";
    ASSERT_TRUE(init_newsgroup_offline(env->save_dir, offline));
    EXPECT_EQ(offline.count, kSmall);
    // No link is passed, so the headers can only come from the stored files.
    ASSERT_TRUE(fetch_headers(nullptr, f, offline, 500, env->save_dir, {}));
    EXPECT_TRUE(offline.all_fetched);
    EXPECT_EQ(identity(offline), identity(online));
    const long e = entry_of(offline, small()[9].message_id);
    ASSERT_GE(e, 0);
    ArticleDisplay d;
    ASSERT_TRUE(read_stored_to_display(env->save_dir, "tv.test.small", offline.table[static_cast<std::size_t>(e)].number, d));
    EXPECT_NE(d.text.find("\r\nindented by four blanks\r\ntrailing blanks\r\n"), std::string::npos) << d.text;

    // Taken once and used both for the file's age and for expire_group, so the clock moving on
    // cannot shift the result.
    const long now = std::time(nullptr);
    const auto first = *dir + "/" + std::to_string(offline.first);
    // Sets access and modification time back by 6 * 86400 = 518400 seconds, six days, which is
    // past the limit of 5. The other 59 files were written just now, so exactly one expires.
    utimbuf old{now - 6 * 86400, now - 6 * 86400};
    ASSERT_EQ(::utime(first.c_str(), &old), 0);
    EXPECT_EQ(expire_group(env->save_dir, "tv.test.small", 5, now), 1);
    NewsGroup after;
    after.name = "tv.test.small";
    ASSERT_TRUE(init_newsgroup_offline(env->save_dir, after));
    EXPECT_EQ(after.count, kSmall - 1);
}

TEST_F(NewsInn, AuthinfoAgainstCkpasswd) {
    // Feeds the group while the server still takes connections without a login.
    ASSERT_EQ(small().size(), static_cast<std::size_t>(kSmall));
    ASSERT_TRUE(g_inn->require_login("bob", "secret"));
    // The server is shared by the suite, so the destructor opens it again however the test ends.
    struct Reopen {
        ~Reopen() { g_inn->open_to_loopback(); }
    } reopen;
    NewsEnv& e = *env;
    // Logs in on a new connection with the given password and returns the number of slots, or -1
    // if the group did not open, which keeps a refusal apart from an empty group. The hook is
    // global and is removed before returning.
    auto session = [&](const std::string& password) {
        set_news_credentials_hook([password](NewsCredentials& c) {
            c.user = "bob";
            c.password = password;
            return true;
        });
        const int s = e.connect(g_inn->port());
        NntpLink l;
        l.attach(s, e.owner.hwnd);
        EXPECT_EQ(l.read_reply() / 100, 2);
        NewsGroup g;
        g.name = "tv.test.small";
        const bool ok = init_newsgroup_online(l, g, 500);
        l.send_command("QUIT");
        l.read_reply();
        l.detach();
        e.close(s);
        set_news_credentials_hook(nullptr);
        return ok ? static_cast<long>(g.slot_count) : -1L;
    };
    EXPECT_EQ(session("wrong"), -1);
    EXPECT_EQ(session("secret"), kSmall);
}

TEST_F(NewsInn, StartTlsAndTlsFromTheFirstByte) {
    const std::string cert = g_inn->enable_tls();
    ASSERT_FALSE(cert.empty());
    // Makes the server's own certificate the one that connections are checked against. The setting
    // is global, so the end of the test sets it again.
    comm_tls_set_ca_file_for_tests(cert);
    comm_tls_set_data_dir(env->data_dir);
    // Uses an environment of its own because the kind of security is read from the settings.
    // Returns 0 if any step fails, which cannot be mistaken for the 60 articles expected.
    auto session = [&](const std::string& security, int port) {
        NewsEnv e("host=127.0.0.1\nport=" + std::to_string(port) + "\nsecurity=" + security + "\n");
        const int s = e.connect(port);
        EXPECT_GE(s, 0);
        NntpLink l;
        l.attach(s, e.owner.hwnd);
        std::size_t groups = 0;
        // The order matters: TLS from the first byte must be set up before the greeting can be
        // read, while STARTTLS is a command that may follow only after it. Both calls are made in
        // either mode, and && stops at the first failure.
        if (news_secure_before_greeting(s) && l.read_reply() / 100 == 2 && news_secure_after_greeting(l, s)) {
            EXPECT_TRUE(comm_tls_active(s));
            NewsGroup g;
            g.name = "tv.test.small";
            if (init_newsgroup_online(l, g, 500)) groups = g.slot_count;
        }
        l.send_command("QUIT");
        l.read_reply();
        l.detach();
        e.close(s);
        return groups;
    };
    ASSERT_EQ(small().size(), static_cast<std::size_t>(kSmall));
    EXPECT_EQ(session("starttls", g_inn->port()), static_cast<std::size_t>(kSmall));
    EXPECT_EQ(session("tls", g_inn->tls_port()), static_cast<std::size_t>(kSmall));
    comm_tls_set_ca_file_for_tests("");
}

}  // namespace
