// The "C" lines an rcp client sends before each file: a header is taken only with a size
// that fits and a name that stays in the target directory; anything else is refused.
#include "fuzz/fuzz_support.h"
#include "servers/rcp_server_internal.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string name;
    const std::optional<std::uint64_t> bytes = rcpd::parse_header(line, name);
    if (!bytes) return 0;
    fuzz::check(line[0] == 'C' && line.size() >= 6 && line[5] == ' ', "only C lines with the mode word", line);
    fuzz::check(line.ends_with(" " + name), "the name is the rest of the line", line);
    fuzz::check(std::to_string(*bytes).size() <= 20, "the size is a 64-bit number", line);
    if (rcpd::acceptable_file_name(name)) {
        fuzz::check(name.find_first_of("/\\:") == std::string::npos, "no separator in an accepted name", name);
        fuzz::check(name.find_first_not_of('.') != std::string::npos, "no dots-only name", name);
    }
    return 0;
}
