// Our FTP client's side of bench/ftp-client: not a test (disabled unless asked for by name),
// it runs the transfers the benchmark script names in its environment and prints timings.
//   TV_BENCH_PORT, TV_BENCH_USER, TV_BENCH_PASS  the server on 127.0.0.1
//   TV_BENCH_PASSIVE  "on" or "off" (default on)
//   TV_BENCH_GET   remote file to download (binary), into TV_BENCH_GET_TO (a path that does
//                  not exist yet; default the save directory)
//   TV_BENCH_PUT   local file to upload, as TV_BENCH_PUT_AS
//   TV_BENCH_MGET  remote directory whose files mget fetches (prompting off) into the
//                  directory TV_BENCH_MGET_TO (made here; it must not exist yet)
//   TV_BENCH_SLOW_PORT  a server that greets and then takes 10 s over the reply to NOOP
//   TV_BENCH_TLS_CA  FTP over TLS ([ftp] tls = require), the server's certificate checked
//                  against this CA file
#include "comm/tls.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

void timed(const char* label, const std::string& line) {
    const double t0 = now_seconds();
    const double c0 = cpu_seconds();
    const int result = ftp_execute(line);
    const double seconds = now_seconds() - t0;
    const double cpu = cpu_seconds() - c0;
    std::printf("%s result=%d bytes=%ld seconds=%.3f cpu=%.3f\n", label, result, ftp_session().bytes, seconds, cpu);
    std::fflush(stdout);
}

TEST(FtpBench, DISABLED_Run) {
    const std::string passive = env_or("TV_BENCH_PASSIVE", "on");
    const std::string tls_ca = env_or("TV_BENCH_TLS_CA");
    ftptest::FtpEnv env("verbose=off\nfilemode=binary\npassive=" + passive + "\n" +
                        (tls_ca.empty() ? "" : "tls=require\n"));
    if (!tls_ca.empty()) comm_tls_set_ca_file_for_tests(tls_ca);
    const Hwnd w = env.open_window();
    const std::string port = env_or("TV_BENCH_PORT");
    if (!port.empty()) {
        ftptest::Script script;
        ASSERT_TRUE(connect_and_login(w, port, env_or("TV_BENCH_USER", "anonymous"), env_or("TV_BENCH_PASS", "x@y"),
                                      script));
        ASSERT_EQ(ftp_execute("binary"), 1);
        if (const std::string get = env_or("TV_BENCH_GET"); !get.empty())
            timed("download", "get " + get + " " + env_or("TV_BENCH_GET_TO", get.c_str()));
        if (const std::string put = env_or("TV_BENCH_PUT"); !put.empty())
            timed("upload", "put " + put + " " + env_or("TV_BENCH_PUT_AS", "upload.bin"));
        if (const std::string dir = env_or("TV_BENCH_MGET"); !dir.empty()) {
            ASSERT_EQ(ftp_execute("prompt off"), 1);
            ASSERT_EQ(ftp_execute("cd " + dir), 1);
            timed("mget", "mget *");
            std::filesystem::rename(env.save_dir, env_or("TV_BENCH_MGET_TO"));
        }
        ftp_execute("close");
    }
    if (const std::string slow = env_or("TV_BENCH_SLOW_PORT"); !slow.empty()) {
        ftptest::Script script;
        ASSERT_TRUE(connect_and_login(w, slow, "bench", "bench", script));
        timed("slow-reply", "quote NOOP");
        ftp_execute("close");
    }
}

}  // namespace
