// What a POP3 server sends: the same lines wherever the stream is split, nothing read past
// a line, counts and ids within their bounds.
#include "fuzz/fuzz_support.h"
#include "mail/pop3_reply.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

// Drains the reader after each feed, so a line that straddles a cut has to be carried inside r
// until the rest of it arrives.
std::vector<std::string> lines_of(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    Pop3LineReader r;
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // Cuts are drawn without regard to the length of bytes, so larger ones are pulled back to
        // its end.
        cut = std::min(cut, bytes.size());
        if (cut < at) continue;
        r.feed(bytes.data() + at, cut - at);
        at = cut;
        while (r.next(line)) lines.push_back(line);
    }
    // Hands over what follows the last cut, or everything when cuts is empty.
    r.feed(bytes.data() + at, bytes.size() - at);
    while (r.next(line)) lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> cuts;
    for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; --i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    // lines_of skips a cut that lies behind its position: unsorted, 30 then 10 would lose the
    // split at 10.
    std::sort(cuts.begin(), cuts.end());
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const auto whole = lines_of(bytes, {});
    fuzz::check(lines_of(bytes, cuts) == whole, "the lines do not depend on how the stream was split");
    Pop3Capabilities caps;
    // Works on a copy, so whatever the calls do to line leaves whole as it was.
    for (std::string line : whole) {
        fuzz::check(line.find('\n') == std::string::npos, "a line holds no LF");
        fuzz::check(pop3_reply_text(line).size() <= kPop3ReplyLineMax, "reply text within its buffer");
        if (const auto n = pop3_stat_count(line)) fuzz::check(*n >= 0 && *n <= kPop3MaxMessages, "STAT count bounded");
        long number = 0, octets = 0;
        // A message number must stay below the limit, while a STAT count may equal it.
        if (pop3_list_line(line, number, octets))
            fuzz::check(number >= 1 && number < kPop3MaxMessages && octets >= 0, "LIST numbers bounded");
        std::string uid;
        if (pop3_uidl_line(line, number, uid))
            fuzz::check(!uid.empty() && uid.size() <= 70 && uid.find(' ') == std::string::npos, "UIDL id as RFC 1939 says",
                        uid);
        // caps is shared by the lines, so each one meets the state left by those before it.
        pop3_capability_line(line, caps);
        pop3_unstuff(line);
    }
    return 0;
}
