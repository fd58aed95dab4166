/*
 * Gives fuzz targets a temporary directory, plain file access, profile resets and one way to stop.
 * A directory that can't be made aborts outright, while a failed write goes through broken, which
 * prints the property and its detail to stderr before aborting.
 */
#include "fuzz/fuzz_support.h"

#include "platform/profile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {

const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tvsuite-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        // The exit handler captures nothing, so it needs a static copy. made is built before the
        // handler is registered and so outlives it, while dir is already destroyed when it runs.
        static std::string made = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return pattern;
    }();
    return dir;
}

void put_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) broken("scratch file written", path);
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void fresh_profile(const std::string& path, std::string_view bytes) {
    ::unlink(path.c_str());
    profile_has_key("", "", path);  // a missing file drops the parsed copy
    put_file(path, bytes);
}

std::string profile_name(std::string_view name) {
    const auto first = name.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) return {};
    // Inner blanks stay: " Host Name\t" ends up as "host name".
    name = name.substr(first, name.find_last_not_of(" \t\r\f\v") - first + 1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void broken(const char* property, const std::string& detail) {
    std::fprintf(stderr, "property broken: %s\n%s\n", property, detail.c_str());
    std::abort();
}

}  // namespace fuzz
