// ALIAS.RC as the user edited it: parsing never faults, every alias has a name without its
// separator and an address that starts with a character, and an appended alias reads back.
#include "fuzz/fuzz_support.h"
#include "mail/alias_file.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto aliases = parse_aliases(text);
    for (const MailAlias& a : aliases) {
        fuzz::check(a.name.find_first_of(":\n") == std::string::npos, "an alias name holds no ':' or line end", a.name);
        fuzz::check(!a.addresses.empty() && static_cast<unsigned char>(a.addresses[0]) > ' ' &&
                        a.addresses.find_first_of("#\n") == std::string::npos,
                    "an address text is trimmed and free of comments", a.addresses);
    }
    // The file as found, plus one alias written by the program.
    const std::string path = fuzz::scratch_dir() + "/ALIAS.RC";
    fuzz::put_file(path, text);
    std::string error;
    if (alias_append(path, "tvfuzz", "fuzz@example.org", error)) {
        const auto after = aliases_load(path);
        fuzz::check(!after.empty() && after.back().name == "tvfuzz" && after.back().addresses == "fuzz@example.org",
                    "an appended alias reads back last", text);
    }
    return 0;
}
