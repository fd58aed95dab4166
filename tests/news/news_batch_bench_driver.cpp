// Our side of bench/news-batch: not a test (disabled unless asked for by name). Downloads
// one group with the batch download, as the Download Articles dialog runs it, and prints
// the time it took.
//   TV_BENCH_PORT     the server on 127.0.0.1
//   TV_BENCH_GROUP    the group
//   TV_BENCH_SAVEDIR  the save directory the articles go to (newsdl.log beside them)
//   TV_BENCH_LIMIT    [nntp] article_limit
#include "news/batch_download.h"
#include "news/nntp_line.h"
#include "tests/news/news_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

TEST(NewsBatchBench, DISABLED_Run) {
    newstest::NewsEnv env;
    const int slot = env.connect(std::atoi(env_or("TV_BENCH_PORT", "0").c_str()));
    ASSERT_GE(slot, 0);
    NntpLink link;
    link.attach(slot, env.owner.hwnd);
    ASSERT_EQ(link.read_reply() / 100, 2);
    std::vector<NewsGroup> session(1);
    session[0].name = env_or("TV_BENCH_GROUP");
    BatchOptions options;
    options.savedir = env_or("TV_BENCH_SAVEDIR");
    options.article_limit = std::atoll(env_or("TV_BENCH_LIMIT", "1000").c_str());
    options.merge = false;
    BatchDownload b;
    ASSERT_TRUE(b.open_log(options.savedir));
    const auto t0 = std::chrono::steady_clock::now();
    link.set_unattended(true);
    batch_run(b, link, session, {0}, options, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("batch result=1 seconds=%.4f\n", seconds);
    std::fflush(stdout);
    link.send_command("QUIT");
    link.read_reply();
    link.detach();
    env.close(slot);
}

}  // namespace
