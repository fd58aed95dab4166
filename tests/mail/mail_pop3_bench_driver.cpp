// Our side of bench/mail-pop3: not a test (disabled unless asked for by name). Logs in to
// the POP3 server the environment names and prints one timing line.
//   TV_BENCH_PORT  the server on 127.0.0.1 (user bob, password secret)
//   TV_BENCH_MODE  "download": the background download of every message into TV_BENCH_OUT
//                  and DELE on the server; "list": the message list (STAT, LIST, UIDL, TOP)
#include "mail/mail_session.h"
#include "mail/pop3_session.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/bench_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

using test::env_or;
using test::now_seconds;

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
        const double t1 = now_seconds();
        messages = result ? pop_download(s, env_or("TV_BENCH_OUT"), nullptr) : 0;
        const double t2 = now_seconds();
        const MailEndResult r = mail_end_remote(s, env_or("TV_BENCH_OUT") + "/..", 1, true);
        result = result && r.cleanup.deleted_on_server == messages;
        std::fprintf(stderr, "list %.3f retr %.3f sync+dele+quit %.3f\n", t1 - t0, t2 - t1, now_seconds() - t2);
    }
    if (mode == "list") pop_quit(s);
    std::printf("%s result=%d messages=%ld seconds=%.3f\n", mode.c_str(), result, messages, now_seconds() - t0);
    std::fflush(stdout);
}

}  // namespace
