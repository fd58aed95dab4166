// The line decoders and the text helpers on any input: base64 gives the same bytes however
// the stream is cut into lines, uudecode gives exactly the count its line announces, and
// every text helper answers with valid UTF-8.
#include "fuzz/fuzz_support.h"
#include "mail/mime/decoders.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t cut = in.ConsumeIntegral<std::uint16_t>();
    const std::string charset = in.ConsumeRandomLengthString(20);
    const std::string text = in.ConsumeRemainingBytesAsString();

    Base64State one, two;
    std::string whole, pieces;
    base64_decode_line(one, text, whole);
    const std::size_t k = std::min(cut, text.size());
    base64_decode_line(two, std::string_view(text).substr(0, k), pieces);
    base64_decode_line(two, std::string_view(text).substr(k), pieces);
    fuzz::check(whole == pieces, "base64 independent of line cuts");
    fuzz::check(whole.size() <= text.size(), "base64 output no longer than its input");

    std::string qp;
    const std::size_t n = qp_decode_line(text, qp);
    fuzz::check(n == qp.size() && qp.size() <= text.size() + 2, "quoted-printable output bounded");

    std::string uu;
    const std::size_t u = uu_decode_line(text, uu);
    fuzz::check(u == uu.size() && u == (text.empty() ? 0 : ((static_cast<unsigned char>(text[0]) - 32u) & 63u)),
                "uudecode gives the announced count");

    fuzz::check(is_valid_utf8(decode_header_words(text)), "encoded words decode to UTF-8");
    fuzz::check(is_valid_utf8(charset_to_utf8(text, charset)), "charset conversion gives UTF-8", charset);
    fuzz::check(is_valid_utf8(decode_rfc2231_value(text)), "RFC 2231 values decode to UTF-8");
    fuzz::check(is_valid_utf8(bytes_to_utf8(text)), "raw bytes read as UTF-8");
    const std::string u8 = bytes_to_utf8(text);
    fuzz::check(is_valid_utf8(utf8_prefix(u8, cut % 100)), "prefixes keep characters whole");
    return 0;
}
