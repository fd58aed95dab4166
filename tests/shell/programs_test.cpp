// Finding companion programs and starting the user's editor without a shell.
#include "shell/programs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

void make_program(const fs::path& p, const std::string& body = "#!/bin/sh\n") {
    test::write_file(p, body);
    fs::permissions(p, fs::perms::owner_all);
}

struct PathScope {
    explicit PathScope(const std::string& value) : old(std::getenv("PATH")) { setenv("PATH", value.c_str(), 1); }
    ~PathScope() { setenv("PATH", old.c_str(), 1); }
    std::string old;
};

TEST(CompanionPrograms, OnlyAbsolutePathEntriesAreSearched) {
    test::TempDir dir;
    fs::create_directories(dir.path / "bin");
    make_program(dir.path / "here");
    make_program(dir.path / "bin" / "here");
    make_program(dir.path / "bin" / "found");
    test::write_file(dir.path / "bin" / "plain", "not a program");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path);
    {
        PathScope path(".::bin:" + dir.str() + "/bin");
        EXPECT_EQ(find_companion_program("found"), dir.str() + "/bin/found");
        EXPECT_EQ(find_companion_program("here"), dir.str() + "/bin/here") << "not the one in the working directory";
        EXPECT_EQ(find_companion_program("plain"), "");
        EXPECT_EQ(find_companion_program("bin/found"), "");
    }
    {
        PathScope path(".:bin");
        EXPECT_EQ(find_companion_program("here"), "");
    }
    fs::current_path(old_cwd);
}

TEST(Editor, TheCommandIsSplitIntoWordsAndTheFileIsOneArgument) {
    test::TempDir dir;
    const fs::path record = dir.path / "argv";
    make_program(dir.path / "editor",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + ".part\"\nmv \"" +
                     record.string() + ".part\" \"" + record.string() + "\"\n");
    const std::string file = dir.str() + "/a b;$(touch " + dir.str() + "/pwned).txt";
    ASSERT_TRUE(open_in_editor("\"" + dir.str() + "/editor\" --flag \"two words\"", file));
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test::read_file(record), "--flag\ntwo words\n" + file + "\n");
    EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

}  // namespace
