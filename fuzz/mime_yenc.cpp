// yEnc: any lines through the decoder. A part that ends well holds exactly its size, with
// the CRC32 of what was decoded; no part ever yields more bytes than it declared.
#include "mail/mime/yenc.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    YencDecoder d;
    YencFileCheck check;
    std::string part;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        std::string one;
        if (yenc_decode_line(line, one) > line.size()) __builtin_trap();
        switch (d.feed(line, part)) {
        case YencDecoder::Step::Begin:
            if (!part.empty()) __builtin_trap();
            break;
        case YencDecoder::Step::Data: {
            const YencBegin& b = d.begin();
            if (d.part_size() > b.size || part.size() != d.part_size()) __builtin_trap();
            break;
        }
        case YencDecoder::Step::End:
            if (part.size() != d.part_size() || d.part_crc() != yenc_crc32(0, part)) __builtin_trap();
            check.add_part(d.offset(), d.part_size(), d.part_crc());
            (void)check.whole_crc_agrees(d.begin().size, d.last_end().crc32);
            part.clear();
            break;
        case YencDecoder::Step::Failed:
        case YencDecoder::Step::Outside:
            part.clear();
            break;
        }
        at = end + 1;
    }
    d.finish();
    return 0;
}
