// base64, quoted-printable and uuencode line decoders.
#include "mail/mime/decoders.h"

#include <algorithm>
#include <array>

namespace {

// Three transfer encodings are undone a line at a time, and base64 is also written. The base64
// decoder looks characters up in a table built at compile time and keeps an unfinished group in
// the caller's state, so one state must follow a stream through its lines in order.
// Quoted-printable and uuencoded lines stand alone and need no state. The line decoders append to
// the caller's string and return how many bytes they added.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of each byte; -1 outside the alphabet, -2 for the pad character.
constexpr std::array<signed char, 256> make_sextets() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    t['='] = -2;
    return t;
}
constexpr auto kSextets = make_sextets();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// "TWFu" has the sextets 19, 22, 5, 46 and gives 77, 97, 110, "Man". All three bytes of out are
// written in any case; the result says how many count.
int base64_decode_group(const char in[4], unsigned char out[3]) {
    unsigned v[4];
    for (int i = 0; i < 4; ++i) {
        const int s = kSextets[static_cast<unsigned char>(in[i])];
        v[i] = s >= 0 ? static_cast<unsigned>(s) : 0;
    }
    out[0] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    out[1] = static_cast<unsigned char>((v[1] & 15) << 4 | v[2] >> 2);
    out[2] = static_cast<unsigned char>((v[2] & 3) << 6 | v[3]);
    // The third place is tested first, because "TQ==" has padding in both places and holds one
    // byte.
    if (in[2] == '=') return 1;
    if (in[3] == '=') return 2;
    return 3;
}

std::size_t base64_decode_line(Base64State& st, std::string_view line, std::string& out) {
    // Nothing after the padding is decoded, in later lines either; a new stream needs a new state.
    if (st.ended) return 0;
    const std::size_t before = out.size();
    std::uint32_t bits = st.bits;
    int count = st.count;
    for (const char ch : line) {
        const int s = kSextets[static_cast<unsigned char>(ch)];
        if (s == -1) continue;  // line breaks, blanks and stray characters carry nothing
        if (s == -2) {
            // Padding: a group of two sextets gives one byte, of three gives two.
            if (count == 2) out.push_back(static_cast<char>(bits >> 4));
            else if (count == 3) {
                out.push_back(static_cast<char>(bits >> 10));
                out.push_back(static_cast<char>(bits >> 2));
            }
            // A single sextet left before the padding holds less than a byte and is dropped.
            // "TWE=" leaves three sextets and gives "Ma".
            st.ended = true;
            count = 0;
            bits = 0;
            break;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(s);
        if (++count == 4) {
            const char b[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
            out.append(b, 3);
            count = 0;
            bits = 0;
        }
    }
    st.bits = bits;
    st.count = count;
    return out.size() - before;
}

// n guards the reads, so in needs only n bytes. 'M' (77) gives 19 and 16, thus "TQ==".
void base64_encode_group(const unsigned char* in, int n, char out[4]) {
    const unsigned a = in[0], b = n > 1 ? in[1] : 0, c = n > 2 ? in[2] : 0;
    out[0] = kAlphabet[a >> 2];
    out[1] = kAlphabet[(a & 3) << 4 | b >> 4];
    out[2] = n > 1 ? kAlphabet[(b & 15) << 2 | c >> 6] : '=';
    out[3] = n > 2 ? kAlphabet[c & 63] : '=';
}

// Each call pads its own end. Data encoded in several calls must therefore be split at multiples
// of three bytes, or '=' lands in the middle of the stream.
void base64_encode_append(std::string_view bytes, std::string& out) {
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        char g[4];
        base64_encode_group(reinterpret_cast<const unsigned char*>(bytes.data() + i),
                            static_cast<int>(std::min<std::size_t>(3, bytes.size() - i)), g);
        out.append(g, 4);
    }
}

std::size_t qp_decode_line(std::string_view line, std::string& out, bool* soft) {
    // Trailing blanks, tabs and a stray CR are transport padding (RFC 2045 section 6.7).
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t before = out.size();
    bool soft_break = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c != '=') {
            out.push_back(c);
            continue;
        }
        // Trailing blanks are already gone, so "abc= " also counts as a soft break.
        if (i + 1 == line.size()) {
            soft_break = true;
            break;
        }
        if (i + 2 < line.size()) {
            const int hi = hex_value(line[i + 1]), lo = hex_value(line[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        // Not an escape: keep the '=' and let the next characters be copied as they are.
        out.push_back('=');
    }
    // The CR LF added here is part of the returned count.
    if (!soft_break) out.append("\r\n");
    if (soft) *soft = soft_break;
    return out.size() - before;
}

std::size_t uu_decode_line(std::string_view line, std::string& out) {
    if (line.empty()) return 0;
    // The mask maps both the blank and the backquote (96 - 32 = 64) to zero.
    const auto value = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - 32) & 63u; };
    // The first character is the byte count: "#0V%T" has n = 3 and the values 16, 54, 5, 52, which
    // give "Cat".
    const std::size_t n = value(line[0]);
    if (n == 0) return 0;
    // n is at most 63, so there are at most 21 groups; the sizes of padded and bytes rest on this.
    const std::size_t groups = (n + 2) / 3;
    // Positions past the end of a cut line are zero values (encoders write them as blanks).
    char padded[1 + 4 * 21];
    const char* in = line.data() + 1;
    if (line.size() < 1 + 4 * groups) {
        std::fill(padded, padded + sizeof padded, ' ');
        std::copy(line.begin() + 1, line.end(), padded);
        in = padded;
    }
    char bytes[63];
    for (std::size_t g = 0; g < groups; ++g, in += 4) {
        const unsigned a = value(in[0]), b = value(in[1]), c = value(in[2]), d = value(in[3]);
        bytes[3 * g] = static_cast<char>(a << 2 | b >> 4);
        bytes[3 * g + 1] = static_cast<char>((b & 15) << 4 | c >> 2);
        bytes[3 * g + 2] = static_cast<char>((c & 3) << 6 | d);
    }
    // Only n bytes are kept, not whole groups: n = 4 decodes two groups, six bytes, and drops the
    // last two.
    out.append(bytes, n);
    return n;
}
