// Finding companion programs and starting the user's editor without a shell.
#include "shell/programs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Writing the file does not make it executable. The owner's permission bits do, and a test that
// needs a file which is not a program leaves this step out.
void make_program(const fs::path& p, const std::string& body = "#!/bin/sh\n") {
    test::write_file(p, body);
    fs::permissions(p, fs::perms::owner_all);
}

// Sets (or with nullptr removes) one environment variable for a scope.
struct EnvScope {
    EnvScope(const char* name, const char* value) : name(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // that getenv returned. No value at all leaves `old` unset, which differs from an empty
        // one.
        if (const char* v = std::getenv(name)) old = v;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than set to an empty string.
    ~EnvScope() { old ? setenv(name, old->c_str(), 1) : unsetenv(name); }
    // Just the pointer is kept, so the name must outlive the scope; the callers pass string
    // literals.
    const char* name;
    std::optional<std::string> old;
};

struct PathScope : EnvScope {
    explicit PathScope(const std::string& value) : EnvScope("PATH", value.c_str()) {}
};

// The program writes its arguments, one a line, to `record` once it has them all.
std::string recording_script(const fs::path& record) {
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + ".part\"\nmv \"" +
           record.string() + ".part\" \"" + record.string() + "\"\n";
}

// The editor is started without waiting for its end, so its record turns up later. 200 rounds of
// 50 ms allow about ten seconds, and the script's final mv means that a record which exists is
// complete.
bool appears(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

TEST(CompanionPrograms, OnlyAbsolutePathEntriesAreSearched) {
    test::TempDir dir;
    fs::create_directories(dir.path / "bin");
    make_program(dir.path / "here");
    make_program(dir.path / "bin" / "here");
    make_program(dir.path / "bin" / "found");
    test::write_file(dir.path / "bin" / "plain", "not a program");
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path);
    {
        // The entries are the working directory, an empty one, which traditionally means the same,
        // a relative one and finally the absolute one. Just the last may supply a program.
        PathScope path(".::bin:" + dir.str() + "/bin");
        EXPECT_EQ(find_companion_program("found"), dir.str() + "/bin/found");
        EXPECT_EQ(find_companion_program("here"), dir.str() + "/bin/here") << "not the one in the working directory";
        // The file is there but has no execute permission.
        EXPECT_EQ(find_companion_program("plain"), "");
        // From the working directory this path does exist, so the empty result shows that a name
        // with a slash is not looked up.
        EXPECT_EQ(find_companion_program("bin/found"), "");
    }
    {
        // Both entries lead to a program called "here", yet neither is absolute.
        PathScope path(".:bin");
        EXPECT_EQ(find_companion_program("here"), "");
    }
    fs::current_path(old_cwd);
}

TEST(Editor, TheCommandIsSplitIntoWordsAndTheFileIsOneArgument) {
    test::TempDir dir;
    const fs::path record = dir.path / "argv";
    make_program(dir.path / "editor", recording_script(record));
    // The name holds a blank, a semicolon and a command substitution. A shell would split it and
    // run touch, which would leave the file pwned behind.
    const std::string file = dir.str() + "/a b;$(touch " + dir.str() + "/pwned).txt";
    ASSERT_TRUE(open_in_editor("\"" + dir.str() + "/editor\" --flag \"two words\"", file));
    ASSERT_TRUE(appears(record));
    // Quotes in the command keep "two words" together and are themselves removed; the file name
    // follows as the last argument, unchanged.
    EXPECT_EQ(test::read_file(record), "--flag\ntwo words\n" + file + "\n");
    EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST(Editor, NotepadOpensAStoredMessageInTheDesktopsTextEditor) {
    test::TempDir dir;
    const fs::path record = dir.path / "argv";
    make_program(dir.path / "texteditor", recording_script(record));
    fs::create_directories(dir.path / "data/applications");
    fs::create_directories(dir.path / "config");
    // This registers the recording script as a desktop application for plain text, and the list
    // below makes it the default for that type.
    test::write_file(dir.path / "data/applications/tvtest-texteditor.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=" + (dir.path / "texteditor").string() +
                         " %f\nMimeType=text/plain;\n");
    test::write_file(dir.path / "config/mimeapps.list", "[Default Applications]\ntext/plain=tvtest-texteditor.desktop\n");
    const EnvScope data("XDG_DATA_HOME", (dir.path / "data").c_str());
    const EnvScope config("XDG_CONFIG_HOME", (dir.path / "config").c_str());
    // Desktop-specific default lists take precedence over the general one, so the name of the
    // running desktop is removed.
    const EnvScope desktop("XDG_CURRENT_DESKTOP", nullptr);
    // Its content makes it a message/rfc822 file, which the desktop gives to the mail reader.
    const std::string file = dir.str() + "/00000001.msg";
    test::write_file(file, "From: a@example.org\r\nTo: b@example.org\r\nSubject: kept\r\n\r\nbody\r\n");
    ASSERT_TRUE(open_in_editor("NOTEPAD", file));
    ASSERT_TRUE(appears(record));
    // A single line shows that %f was replaced by the path and that no other argument was added.
    EXPECT_EQ(test::read_file(record), file + "\n");
}

}  // namespace
