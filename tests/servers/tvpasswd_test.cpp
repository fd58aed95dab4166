// tvpasswd, the companion tool that writes the servers' password file.
#include "servers/access.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using servers_test::run_program;

namespace {

TEST(Tvpasswd, WritesAndReplacesHashedLinesInAPrivateFile) {
    set_console_logging(false);
    test::TempDir dir;
    const std::string file = (dir.path / "passwd").string();
    test::write_file(file, "# servers' users\n");
    // Runs the tool once for one user and gives back only its exit code, so each step below is one
    // full rewrite of the same file.
    const auto set = [&](const std::string& user, const std::string& password) {
        return run_program({servers_test::tvpasswd_path(), file, user}, password).exit_code;
    };
    EXPECT_EQ(set("bob", "first\n"), 0);
    // The password is sent with a CR LF ending, yet the check further down accepts plain "second":
    // the whole line ending is dropped before hashing.
    EXPECT_EQ(set("alice", "second\r\n"), 0);
    EXPECT_EQ(set("BOB", "third\n"), 0);  // the same account: names are compared without case
    const std::string text = test::read_file(file);
    // The match covers the whole file, so it also fixes the order: the comment line survives, and
    // BOB takes bob's old place ahead of alice instead of being appended.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("# servers' users\nBOB:\\$(y|6)\\$[^:\\n]+\nalice:\\$(y|6)\\$[^:\\n]+\n")))
        << text;
    EXPECT_EQ(text.find("third"), std::string::npos) << "never in the clear";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    settings() = Settings{};
    // password_check() finds the file through the global settings, which are reset at the end so
    // that later tests don't see this path.
    settings().servers.passfile = file;
    EXPECT_TRUE(password_check("bob", "third"));
    EXPECT_FALSE(password_check("bob", "first"));
    EXPECT_TRUE(password_check("alice", "second"));

    // A colon separates name from hash in each line, so a name holding one can't be stored.
    EXPECT_EQ(set("a:b", "x\n"), 1);
    EXPECT_EQ(set("carol", "\n"), 1) << "an empty password";
    // A missing argument gives 2, a refused name or password 1.
    EXPECT_EQ(run_program({servers_test::tvpasswd_path(), file}).exit_code, 2);
    EXPECT_EQ(test::read_file(file), text) << "a refused call leaves the file alone";
    settings() = Settings{};
}

}  // namespace
