// The batch download onto a full disk: a small tmpfs as the group directory, in the test's
// private mount namespace (needs root). An article that does not fit leaves no file, not
// even a part of one, is logged as skipped, and the connection stays in step.
#include "news/batch_download.h"
#include "news/news_store_paths.h"
#include "news/nntp_line.h"

#include "tests/news/news_test_support.h"
#include "tests/support/private_network.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string article(int n, std::size_t body_bytes) {
    std::string body;
    while (body.size() < body_bytes) body += std::string(70, static_cast<char>('a' + n)) + "\r\n";
    return "Subject: article " + std::to_string(n) + "\r\n\r\n" + body;
}

TEST(BatchDownloadDisk, AnArticleThatDoesNotFitLeavesNoFile) {
    ASSERT_EQ(test::private_network_error(), "");
    newstest::NewsEnv env;
    const std::string group = env.save_dir + "/tv/full";
    fs::create_directories(group);
    ASSERT_EQ(::mount("tmpfs", group.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    ftptest::ScriptedPeer peer;
    peer.send("200 ready\r\n")
        .expect("GROUP tv.full\r\n").send("211 3 1 3 tv.full\r\n")
        .expect("ARTICLE 3\r\n").expect("ARTICLE 2\r\n").expect("ARTICLE 1\r\n")
        .send("220 3 <3@t>\r\n" + article(3, 8000) + ".\r\n220 2 <2@t>\r\n" + article(2, 200000) +
              ".\r\n220 1 <1@t>\r\n" + article(1, 4000) + ".\r\n")
        .expect("DATE\r\n").send("111 20260101000000\r\n");
    newstest::with_link(peer, env, [&](NntpLink& link) {
        std::vector<NewsGroup> session(1);
        session[0].name = "tv.full";
        BatchDownload b;
        ASSERT_TRUE(b.open_log(env.save_dir));
        BatchOptions options;
        options.savedir = env.save_dir;
        options.merge = false;
        batch_run(b, link, session, {0}, options, {});
        link.send_command("DATE");
        EXPECT_EQ(link.read_reply(), 111);  // still in step after the article that failed
    });

    EXPECT_EQ(test::read_file(env.save_dir + "/newsdl.log"),
              "Newsgroup: tv.full - 3 articles\n"
              "  Article 3 downloaded\n"
              "  Article 2 skipped - unavailable from server\n"
              "  Article 1 downloaded\n"
              "\n\nDownload Complete\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(group)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".group", "1", "3"}));
    EXPECT_EQ(test::read_file(group + "/3"), article(3, 8000));
    EXPECT_EQ(test::read_file(group + "/1"), article(1, 4000));
    ::umount2(group.c_str(), MNT_DETACH);
}

}  // namespace
