// Our side of bench/news-headers and bench/news-grouplist: not a test (disabled unless
// asked for by name); it runs what the environment names and prints timings.
//   TV_BENCH_PORT                 the server on 127.0.0.1
//   TV_BENCH_GROUP, TV_BENCH_METHOD (over | heads | walk), TV_BENCH_DUMP
//       headers of the whole group; the dump gets "message-id TAB subject TAB address" lines
//   TV_BENCH_DB, TV_BENCH_SUBSCRIBE (a file of names)
//       the group list into that groups.dbf with those names subscribed first
// and of bench/news-batch (NewsBench.DISABLED_Batch):
//   TV_BENCH_PORT, TV_BENCH_GROUP, TV_BENCH_SAVEDIR (where the articles go), TV_BENCH_LIMIT
//       the batch download of the group, as the Download Articles dialog runs it
#include "news/batch_download.h"
#include "news/group_store.h"
#include "news/news_groups.h"
#include "news/nntp_line.h"
#include "shell/text_helpers.h"
#include "tests/news/news_test_support.h"
#include "tests/support/bench_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using test::env_or;
using test::now_seconds;

void fetch_group(NntpLink& link, const std::string& method) {
    news_set_fetch_method(method == "over" ? FetchMethod::Overview
                          : method == "walk" ? FetchMethod::HeadNext
                                             : FetchMethod::PipelinedHead);
    const double t0 = now_seconds();
    ServerFeatures f;
    read_server_features(link, f);
    NewsGroup g;
    g.name = env_or("TV_BENCH_GROUP");
    bool ok = init_newsgroup_online(link, g, 1'000'000);
    if (ok && method == "over") ok = load_real_numbers(link, f, g, 1'000'000);
    while (ok && !g.all_fetched) ok = fetch_headers(&link, f, g, g.slot_count, "", {});
    const double seconds = now_seconds() - t0;
    std::size_t count = 0;
    std::vector<std::string> lines;
    for (const NewsArticle& a : g.table) {
        if (a.state != ARTICLE_UNREAD) continue;
        ++count;
        lines.push_back(a.message_id + "\t" + a.subject + "\t" + extract_address(a.from));
    }
    std::sort(lines.begin(), lines.end());
    std::ofstream dump(env_or("TV_BENCH_DUMP", "/dev/null"));
    for (const std::string& l : lines) dump << l << '\n';
    std::printf("headers result=%d method=%s count=%zu seconds=%.4f\n", ok ? 1 : 0, method.c_str(), count, seconds);
}

void fetch_list(NntpLink& link) {
    const std::string db = env_or("TV_BENCH_DB");
    group_store_start(db);
    std::ifstream names(env_or("TV_BENCH_SUBSCRIBE"));
    std::string name;
    std::size_t wanted = 0;
    while (std::getline(names, name))
        if (!name.empty() && group_store_subscribe(name)) ++wanted;
    const double t0 = now_seconds();
    const bool ok = group_store_download_list(link, {});
    const double seconds = now_seconds() - t0;
    std::size_t rows = 0;
    group_store_all_names([&](const std::string&) {
        ++rows;
        return true;
    });
    const std::size_t kept = group_store_subscribed_names().size();
    group_store_stop();
    std::printf("grouplist result=%d rows=%zu subscribed=%zu of=%zu seconds=%.4f\n", ok ? 1 : 0, rows, kept, wanted,
                seconds);
}

void download_group(NntpLink& link) {
    std::vector<NewsGroup> session(1);
    session[0].name = env_or("TV_BENCH_GROUP");
    BatchOptions options;
    options.savedir = env_or("TV_BENCH_SAVEDIR");
    options.article_limit = std::atoll(env_or("TV_BENCH_LIMIT", "1000").c_str());
    options.merge = false;
    BatchDownload b;
    if (!b.open_log(options.savedir)) return;
    const double t0 = now_seconds();
    link.set_unattended(true);
    batch_run(b, link, session, {0}, options, {});
    std::printf("batch result=1 seconds=%.4f\n", now_seconds() - t0);
}

TEST(NewsBench, DISABLED_Run) {
    newstest::NewsEnv env;
    const int slot = env.connect(std::atoi(env_or("TV_BENCH_PORT", "0").c_str()));
    ASSERT_GE(slot, 0);
    NntpLink link;
    link.attach(slot, env.owner.hwnd);
    ASSERT_EQ(link.read_reply() / 100, 2);
    if (!env_or("TV_BENCH_SAVEDIR").empty()) download_group(link);
    else if (!env_or("TV_BENCH_DB").empty()) fetch_list(link);
    else fetch_group(link, env_or("TV_BENCH_METHOD", "over"));
    std::fflush(stdout);
    link.send_command("QUIT");
    link.read_reply();
    link.detach();
    env.close(slot);
}

}  // namespace
