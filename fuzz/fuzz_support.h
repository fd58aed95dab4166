// What the fuzz targets share: a scratch directory of their own for files a parser reads
// from disk, and a clear stop when a property fails.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// A directory made for this run, removed at exit.
const std::string& scratch_dir();
// Replaces path's contents with bytes.
void put_file(const std::string& path, std::string_view bytes);
std::string file_bytes(const std::string& path);

// Reports a broken property with what was involved, then aborts (libFuzzer keeps the input).
[[noreturn]] void broken(const char* property, const std::string& detail);
inline void check(bool ok, const char* property, const std::string& detail = "") {
    if (!ok) broken(property, detail);
}

}  // namespace fuzz

namespace fuzz {

// Makes path an inet.ini with these bytes; the profile module forgets any parsed copy (a
// rewrite within one clock tick keeps size and times, which its cache would not notice).
void fresh_profile(const std::string& path, std::string_view bytes);
// ASCII lower case with the blanks of names trimmed: how profile names compare.
std::string profile_name(std::string_view name);

}  // namespace fuzz
