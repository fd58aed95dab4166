// Our side of bench/mail-pop3: not a test (disabled unless asked for by name). Logs in to
// the POP3 server the environment names and prints one timing line.
//   TV_BENCH_PORT  the server on 127.0.0.1 (user bob, password secret)
//   TV_BENCH_MODE  "download": the background download of every message into TV_BENCH_OUT
//                  and DELE on the server; "list": the message list (STAT, LIST, UIDL, TOP)
#include "mail/mailbox_store.h"
#include "mail/pop3_session.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(MailPop3Bench, DISABLED_Run) {
    mailtest::MailEnv env;
    const std::string mode = env_or("TV_BENCH_MODE", "download");
    const double t0 = now_seconds();
    Pop3Session s;
    s.account = {"bench", "127.0.0.1", std::atoi(env_or("TV_BENCH_PORT", "110").c_str()), "bob", "secret", "none"};
    int result = pop_connect(s) == POP_OK ? 1 : 0;
    long messages = 0;
    if (result && mode == "list") {
        result = pop_list(s, {}) == POP_OK;
        messages = static_cast<long>(s.table.size());
    } else if (result) {
        Pop3ListOptions o;
        o.summaries = false;
        result = pop_list(s, o) == POP_OK;
        messages = result ? pop_download(s, env_or("TV_BENCH_OUT"), nullptr) : 0;
        CleanupPlan plan;
        plan.remote = true;
        plan.retain_mode = 1;
        plan.bulk = true;
        plan.user_folder = env_or("TV_BENCH_OUT") + "/..";
        const CleanupResult r = mailbox_cleanup(s.table, plan, [&](MailEntry& e) { return pop_delete(s, e); });
        result = result && r.deleted_on_server == messages;
    }
    pop_quit(s);
    std::printf("%s result=%d messages=%ld seconds=%.3f\n", mode.c_str(), result, messages, now_seconds() - t0);
    std::fflush(stdout);
}

}  // namespace
