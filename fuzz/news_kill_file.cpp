// The kill file: any text read as a kill file, with a group, an author and a subject taken
// from its first three lines. The section read back from a rewritten file holds exactly the
// entries written, and a thread kill puts its subject first.
#include "news/kill_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> lines = kill_split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
    if (lines.size() < 3) return 0;
    const std::string& group = lines[0];
    const KillSection s = kill_section(lines, group);
    const bool killed = kill_section_matches(s, lines[1], lines[2]);
    if (!s.found && killed) __builtin_trap();

    if (!s.subjects.empty() || !s.users.empty()) {
        const KillSection back = kill_section(kill_split_lines(kill_with_section(lines, group, s.subjects, s.users)), group);
        if (!back.found || back.subjects != s.subjects || back.users != s.users) __builtin_trap();
        if (kill_section_matches(back, lines[1], lines[2]) != killed) __builtin_trap();
    }
    const std::string& subject = lines[2];
    if (!subject.empty() && subject[0] != '/' && subject.compare(0, 6, "From: ") != 0) {
        const KillSection t = kill_section(kill_split_lines(kill_with_thread(lines, group, subject)), group);
        if (!t.found || t.subjects.empty() || t.subjects.front() != subject) __builtin_trap();
        if (!kill_section_matches(t, "", subject)) __builtin_trap();
    }
    return 0;
}
