// Writing one key of an inet.ini in any state: a refused write leaves the file as it was;
// a write reads back as written and changes no other key; a removed key is gone.
#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

constexpr const char* kMissing = "\n";  // no value can hold a line break
constexpr std::size_t kAll = 1u << 20;

bool same_key(const std::string& s1, const std::string& k1, const std::string& s2, const std::string& k2) {
    return fuzz::profile_name(s1) == fuzz::profile_name(s2) && fuzz::profile_name(k1) == fuzz::profile_name(k2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(30);
    const std::string key = in.ConsumeRandomLengthString(30);
    const std::string value = in.ConsumeRandomLengthString(60);
    // Another key whose value must survive (often one the file itself names).
    const std::string other_section = in.ConsumeBool() ? section : in.ConsumeRandomLengthString(30);
    const std::string other_key = in.ConsumeRandomLengthString(30);
    const bool remove = in.ConsumeBool();
    const std::string file = fuzz::scratch_dir() + "/inet.ini";
    fuzz::fresh_profile(file, in.ConsumeRemainingBytesAsString());

    const std::string before = fuzz::file_bytes(file);
    const bool other_counts = !same_key(section, key, other_section, other_key);
    const std::string other_before = get_profile_string(other_section, other_key, kMissing, file, kAll);
    const std::string detail = "[" + section + "] " + key + "=" + value;

    if (remove) {
        if (delete_profile_key(section, key, file))
            fuzz::check(!profile_has_key(section, key, file), "a removed key is absent", detail);
    } else if (write_profile_string(section, key, value, file)) {
        fuzz::check(get_profile_string(section, key, kMissing, file, kAll) == value, "a written value reads back",
                    detail + "\nfile:\n" + fuzz::file_bytes(file));
    } else {
        fuzz::check(fuzz::file_bytes(file) == before, "a refused write leaves the file as it was", detail);
    }
    if (other_counts)
        fuzz::check(get_profile_string(other_section, other_key, kMissing, file, kAll) == other_before,
                    "other keys keep their values",
                    detail + "\nother: [" + other_section + "] " + other_key + "\nbefore:\n" + before +
                        "\nafter:\n" + fuzz::file_bytes(file));
    return 0;
}
