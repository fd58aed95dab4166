// The news login against INN's ckpasswd with the password in a real keyring
// (gnome-keyring on a private D-Bus session, tests/mail/keyring_session.sh): taken from the
// keyring, asked for when it has none and kept once the server took it, forgotten when
// the server refused it.
#include "mail/password_store.h"
#include "news/news_groups.h"
#include "news/nntp_line.h"
#include "news/views/news_credentials.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using newstest::InnPeer;
using newstest::NewsEnv;

class NewsKeyring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_inn = new InnPeer;
        if (g_inn->start({"tv.k"}) && g_inn->feed("tv.k", 3, false).size() == 3) g_inn->require_login("bob", "secret");
    }
    static void TearDownTestSuite() {
        delete g_inn;
        g_inn = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under keyring_session.sh";
        ASSERT_TRUE(g_inn && g_inn->error().empty()) << (g_inn ? g_inn->error() : "");
        env.emplace("host=127.0.0.1\nport=" + std::to_string(g_inn->port()) + "\nuser=bob\n");
        set_news_credentials_hook(news_lookup_credentials);
        set_news_credentials_verdict(news_credentials_verdict);
        news_forget_password();
    }
    void TearDown() override {
        set_news_credentials_hook(nullptr);
        set_news_credentials_verdict(nullptr);
        set_news_password_prompt(nullptr);
        keyring_clear_password("127.0.0.1", g_inn->port(), "bob", "nntp");
        env.reset();
    }
    // A session that opens the group (the server asks for the login first): its size, or -1.
    long open_group() {
        const int s = env->connect(g_inn->port());
        NntpLink l;
        l.attach(s, env->owner.hwnd);
        l.read_reply();
        NewsGroup g;
        g.name = "tv.k";
        const bool ok = init_newsgroup_online(l, g, 500);
        l.send_command("QUIT");
        l.read_reply();
        l.detach();
        env->close(s);
        return ok ? static_cast<long>(g.slot_count) : -1;
    }
    std::string saved() {
        std::string p;
        return keyring_lookup_password("127.0.0.1", g_inn->port(), "bob", p, "nntp") == KeyringResult::Ok ? p : "";
    }
    static InnPeer* g_inn;
    std::optional<NewsEnv> env;
};
InnPeer* NewsKeyring::g_inn = nullptr;

TEST_F(NewsKeyring, ThePasswordComesFromTheKeyring) {
    ASSERT_EQ(keyring_store_password("127.0.0.1", g_inn->port(), "bob", "secret", "nntp"), KeyringResult::Ok);
    EXPECT_EQ(open_group(), 3);
    // Mail's passwords are another service's: the news one is not found under pop3.
    std::string p;
    EXPECT_EQ(keyring_lookup_password("127.0.0.1", g_inn->port(), "bob", p), KeyringResult::NotFound);
}

TEST_F(NewsKeyring, AskedForWhenMissingAndKeptOnceTaken) {
    int asked = 0;
    set_news_password_prompt([&](const std::string& user) -> std::optional<std::string> {
        ++asked;
        EXPECT_EQ(user, "bob");
        return std::string("secret");
    });
    EXPECT_EQ(open_group(), 3);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(saved(), "secret");
    news_forget_password();
    EXPECT_EQ(open_group(), 3);  // from the keyring now
    EXPECT_EQ(asked, 1);
}

TEST_F(NewsKeyring, ARefusedPasswordIsForgotten) {
    ASSERT_EQ(keyring_store_password("127.0.0.1", g_inn->port(), "bob", "wrong", "nntp"), KeyringResult::Ok);
    EXPECT_EQ(open_group(), -1);
    EXPECT_EQ(saved(), "");
}

}  // namespace
