// The NNTP line reader: any bytes, split anywhere, give the same lines; a lone "." ends a
// reply only at the start of a line; nothing is lost or invented between lines.
#include "news/nntp_line.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(std::string_view bytes, std::size_t split) {
    NntpLineBuffer b;
    std::vector<std::string> out;
    std::string line;
    b.feed(bytes.substr(0, split));
    while (b.take_line(line)) out.push_back(line);
    b.feed(bytes.substr(split));
    while (b.take_line(line)) out.push_back(line);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    const std::vector<std::string> whole = lines_of(bytes, bytes.size());
    if (lines_of(bytes, split) != whole) __builtin_trap();
    std::size_t newlines = 0, kept = 0;
    for (char c : bytes) newlines += c == '\n';
    if (whole.size() != newlines) __builtin_trap();
    for (std::string line : whole) {
        kept += line.size();
        const bool lone_dot = line == ".";
        const NntpLine kind = nntp_unstuff(line);
        if ((kind == NntpLine::End) != lone_dot) __builtin_trap();
    }
    if (kept > bytes.size()) __builtin_trap();
    nntp_reply_code(bytes);
    return 0;
}
