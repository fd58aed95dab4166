// Our FTP client's side of bench/ftp-client: not a test (disabled unless asked for by name),
// it runs the transfers the benchmark script names in its environment and prints timings.
//   TV_BENCH_PORT, TV_BENCH_USER, TV_BENCH_PASS  the server on 127.0.0.1
//   TV_BENCH_GET   remote file to download (binary), into TV_BENCH_GET_TO (a path that does
//                  not exist yet; default the save directory)
//   TV_BENCH_PUT   local file to upload, as TV_BENCH_PUT_AS
//   TV_BENCH_SLOW_PORT  a server that greets and then takes 10 s over the reply to NOOP
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool connect_and_login(Hwnd w, const std::string& port, const std::string& user, const std::string& pass,
                       ftptest::Script& script) {
    script.at_prompt("Username: ", user);
    script.at_prompt("Password: ", pass);
    ftptest::set_script(&script);
    if (!ftptest::run(w, "open 127.0.0.1 " + port)) return false;
    return test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }, 30000) &&
           ftp_is_connected();
}

void timed_transfer(const char* label, const std::string& line) {
    const double t0 = now_seconds();
    const double c0 = cpu_seconds();
    const int result = ftp_execute(line);
    const double seconds = now_seconds() - t0;
    const double cpu = cpu_seconds() - c0;
    std::printf("%s result=%d bytes=%ld seconds=%.3f cpu=%.3f\n", label, result, ftp_session().bytes, seconds, cpu);
    std::fflush(stdout);
}

TEST(FtpBench, DISABLED_Run) {
    ftptest::FtpEnv env("verbose=off\nfilemode=binary\n");
    const Hwnd w = env.open_window();
    const std::string port = env_or("TV_BENCH_PORT");
    if (!port.empty()) {
        ftptest::Script script;
        ASSERT_TRUE(connect_and_login(w, port, env_or("TV_BENCH_USER", "anonymous"), env_or("TV_BENCH_PASS", "x@y"),
                                      script));
        ASSERT_EQ(ftp_execute("binary"), 1);
        if (const std::string get = env_or("TV_BENCH_GET"); !get.empty())
            timed_transfer("download", "get " + get + " " + env_or("TV_BENCH_GET_TO", get.c_str()));
        if (const std::string put = env_or("TV_BENCH_PUT"); !put.empty())
            timed_transfer("upload", "put " + put + " " + env_or("TV_BENCH_PUT_AS", "upload.bin"));
        ftp_execute("close");
    }
    if (const std::string slow = env_or("TV_BENCH_SLOW_PORT"); !slow.empty()) {
        ftptest::Script script;
        ASSERT_TRUE(connect_and_login(w, slow, "bench", "bench", script));
        const double t0 = now_seconds();
        const double c0 = cpu_seconds();
        const int result = ftp_execute("quote NOOP");
        std::printf("slow-reply result=%d seconds=%.3f cpu=%.3f\n", result, now_seconds() - t0, cpu_seconds() - c0);
        std::fflush(stdout);
        ftp_execute("close");
    }
}

}  // namespace
