// inet.ini as the user (or anyone who can write the file) left it: every lookup answers
// without a fault, cuts values only at character boundaries, and names compare without case.
#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kMissing = "\n";  // no value can hold a line break

// Keys the program reads at start-up, so that the fuzzer's files meet the real names early.
constexpr const char* kKnown[][2] = {
    {"console", "logging"}, {"console", "dispatch"}, {"console", "debug"}, {"servers", "ftp_port"},
    {"servers", "acl_default"}, {"ftp", "password"}, {"ftp", "hash"}, {"lpr", "host"},
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void look_up(const std::string& section, const std::string& key, std::size_t max, const std::string& file) {
    const std::string full = get_profile_string(section, key, kMissing, file, 1u << 20);
    const bool present = full != kMissing;
    fuzz::check(profile_has_key(section, key, file) == present, "profile_has_key agrees with the lookup",
                section + "/" + key);
    fuzz::check(get_profile_string(upper(section), upper(key), kMissing, file, 1u << 20) == full,
                "names compare without regard to case", section + "/" + key);
    const std::string cut = get_profile_string(section, key, kMissing, file, max);
    if (!present) return;
    fuzz::check(cut.size() <= max && full.compare(0, cut.size(), cut) == 0, "a cut value is a prefix within the limit",
                full + " / " + cut);
    // A cut stops before a UTF-8 sequence that does not fit, never more than 3 bytes early.
    fuzz::check(full.size() <= max || cut.size() + 3 >= max, "a cut keeps all whole characters", full + " / " + cut);
    const int number = get_profile_int(section, key, -7, file);
    if (full.empty()) fuzz::check(number == -7, "an empty value gives the default number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(40);
    const std::string key = in.ConsumeRandomLengthString(40);
    const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::string file = fuzz::scratch_dir() + "/inet.ini";
    fuzz::fresh_profile(file, in.ConsumeRemainingBytesAsString());
    look_up(section, key, max, file);
    for (const auto& k : kKnown) look_up(k[0], k[1], max, file);
    return 0;
}
