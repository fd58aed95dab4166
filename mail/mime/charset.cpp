// Received text to UTF-8: charsets through iconv (glibc), RFC 2047 encoded words and
// RFC 2231 parameter values. Bytes a charset cannot decode are shown as Latin-1.
#include "mail/mime/decoders.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

namespace {

// Charset conversion ends in valid UTF-8 whatever the label or the bytes: each route falls back to
// reading a byte as one Latin-1 character. The header decoders first undo the transfer form
// (base64, Q or percent escapes) into raw bytes, then pass these with their label to
// charset_to_utf8, which picks plain copy, UTF-8 repair, Latin-1 or iconv. Descriptors for iconv
// are cached in a static table and carry conversion state, so a conversion resets its descriptor
// before use. Control characters are blanked last, once the text is decoded.
std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Latin-1 byte values equal the code points U+0000 to U+00FF, so two UTF-8 bytes are enough: 0xE9
// gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_latin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // The caller must pass i < s.size(), since the first byte is read before any length test.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned min;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms; min is
    // the smallest code point that needs n bytes.
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    unsigned cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Rejects what has the right shape but is not UTF-8: E0 80 80 gives 0, below 0x800 (overlong),
    // and ED A0 80 gives 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// UTF-8 kept, every byte outside a valid sequence as Latin-1.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            append_latin1(out, static_cast<unsigned char>(s[i]));
            // Only one byte is passed over, so a valid sequence right after a bad byte is still
            // found: E9 41 becomes C3 A9 41.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (const char c : s) append_latin1(out, static_cast<unsigned char>(c));
    return out;
}

// The names_ tests compare exactly, so the caller must lower the label's case first.
bool names_utf8(const std::string& cs) { return cs == "utf-8" || cs == "utf8"; }
bool names_ascii_or_nothing(const std::string& cs) {
    return cs.empty() || cs == "us-ascii" || cs == "ascii" || cs == "ansi_x3.4-1968" || cs == "unknown-8bit" ||
           cs == "x-unknown" || cs == "default";
}
bool names_latin1(const std::string& cs) {
    return cs == "iso-8859-1" || cs == "iso8859-1" || cs == "latin1" || cs == "latin-1" || cs == "l1";
}

// One conversion descriptor per charset for the life of the process ((iconv_t)-1: unknown).
struct Converters {
    // Failed opens are stored as well, so an unknown label is looked up with iconv_open only once.
    std::map<std::string, iconv_t> by_charset;
    ~Converters() {
        for (auto& [name, cd] : by_charset)
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

iconv_t converter_for(const std::string& cs) {
    static Converters cache;
    auto& table = cache.by_charset;
    // The lookup comes before the size limit, so charsets already in the table keep working when
    // it is full.
    if (auto it = table.find(cs); it != table.end()) return it->second;
    if (table.size() > 64) return reinterpret_cast<iconv_t>(-1);  // labels from strangers: bound the table
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    table.emplace(cs, cd);
    return cd;
}

std::string convert(iconv_t cd, std::string_view bytes) {
    std::string out;
    // The descriptor is reused between calls; this returns it to its initial shift state so that
    // an earlier text cannot influence this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        // Output is kept before the result is examined, because iconv may have converted a good
        // stretch before it stopped.
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (r != static_cast<std::size_t>(-1)) continue;
        // A full buffer is no error: in and in_left have already advanced, and the next round goes
        // on with an empty buffer.
        if (errno == E2BIG) continue;
        // EILSEQ / EINVAL: the byte cannot be decoded here; show it and go on after it.
        append_latin1(out, static_cast<unsigned char>(*in));
        ++in;
        --in_left;
        // After a skipped byte the state may belong to a broken sequence, so decoding restarts
        // from the initial state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Control characters in decoded header text become blanks: the text is shown and reused.
void blank_controls(std::string& s) {
    // Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences stay whole.
    for (auto& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
}

// The bytes are still in charset, not yet UTF-8, so that adjacent words can be joined before
// conversion.
struct EncodedWord {
    std::string charset;
    std::string bytes;
    std::size_t end = 0;  // position after "?="
};

// An encoded word starting at value[pos] ("=?"), or false.
bool parse_encoded_word(std::string_view value, std::size_t pos, EncodedWord& w) {
    // In "=?utf-8?Q?a=20b?=" at pos 0, q1 is 7, the encoding letter is at 8, the text starts at
    // 10, close is 15 and end is 17. The fields of w are set only after all checks have passed.
    const std::size_t q1 = value.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 3 > value.size() || value[q1 + 2] != '?') return false;
    const char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(value[q1 + 1])));
    if (enc != 'B' && enc != 'Q') return false;
    const std::size_t text_start = q1 + 3;
    // The search starts at the text, so the '?' before it and a leading "=41" are not taken for
    // the closing mark.
    const std::size_t close = value.find("?=", text_start);
    if (close == std::string_view::npos) return false;
    const std::string_view text = value.substr(text_start, close - text_start);
    if (text.find_first_of(" \t") != std::string_view::npos) return false;
    std::string cs = lower_ascii(value.substr(pos + 2, q1 - pos - 2));
    if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
    w.charset = cs;
    w.bytes.clear();
    if (enc == 'B') {
        // A fresh state for each word: padding in one word does not end the next.
        Base64State st;
        base64_decode_line(st, text, w.bytes);
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '_') w.bytes.push_back(' ');
            else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                w.bytes.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
                i += 2;
            } else {
                w.bytes.push_back(c);
            }
        }
    }
    w.end = close + 2;
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The choice is made for the whole text: a single invalid sequence makes every byte Latin-1,
// unlike repair_utf8, which decides byte by byte.
std::string bytes_to_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return latin1_to_utf8(bytes);
}

std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
    const std::string cs = lower_ascii(charset);
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    if (names_utf8(cs) || names_ascii_or_nothing(cs)) return repair_utf8(bytes);
    if (names_latin1(cs)) return latin1_to_utf8(bytes);
    // A label from the message is a charset name or nothing: iconv reads odd names loosely.
    const bool plain_name = std::all_of(cs.begin(), cs.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
    });
    const iconv_t cd = plain_name ? converter_for(cs) : reinterpret_cast<iconv_t>(-1);
    if (cd == reinterpret_cast<iconv_t>(-1)) return bytes_to_utf8(bytes);
    // Some charsets reach code points beyond Unicode: what is not valid UTF-8 is shown as bytes.
    return repair_utf8(convert(cd, bytes));
}

std::string decode_header_words(std::string_view value) {
    std::string out;
    std::string run_charset, run_bytes;  // adjacent words of one charset decode together
    bool in_run = false;
    // Converts the collected bytes in one go, so a character split between words survives:
    // "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" gives one é.
    const auto flush_run = [&] {
        if (in_run) out += charset_to_utf8(run_bytes, run_charset);
        run_bytes.clear();
        in_run = false;
    };
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find("=?", pos);
        EncodedWord w;
        if (start == std::string_view::npos || !parse_encoded_word(value, start, w)) {
            // When "=?" does not open a valid word, these two characters are taken as plain text
            // and the search resumes behind them, so pos moves on in each round.
            const std::size_t stop = start == std::string_view::npos ? value.size() : start + 2;
            const std::string_view plain = value.substr(pos, stop - pos);
            if (!plain.empty()) {
                flush_run();
                out += bytes_to_utf8(plain);
            }
            pos = stop;
            continue;
        }
        const std::string_view between = value.substr(pos, start - pos);
        const bool only_blanks = between.find_first_not_of(" \t\r\n") == std::string_view::npos;
        // Blanks are dropped only between two words; before the first word, or with other text
        // among them, they are kept.
        if (!(in_run && only_blanks)) {
            flush_run();
            out += bytes_to_utf8(between);
        }
        // A change of charset ends the run, but the blanks before this word have already been
        // dropped.
        if (in_run && w.charset != run_charset) flush_run();
        run_charset = w.charset;
        run_bytes += w.bytes;
        in_run = true;
        pos = w.end;
    }
    flush_run();
    // Done on the finished text, since an encoded word can carry CR LF as "=0D=0A".
    blank_controls(out);
    return out;
}

std::string decode_rfc2231_value(std::string_view value) {
    // "utf-8'en'%C3%A9" has quotes at 5 and 8: the charset is "utf-8", the language is passed over
    // and the bytes are C3 A9. With fewer than two quotes the whole value is text without a
    // charset.
    const std::size_t q1 = value.find('\'');
    const std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
    std::string charset;
    std::string_view text = value;
    if (q2 != std::string_view::npos) {
        charset = std::string(value.substr(0, q1));
        text = value.substr(q2 + 1);
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    std::string out = charset_to_utf8(bytes, charset);
    blank_controls(out);
    return out;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // A continuation byte at n means the cut would fall inside a character. For 61 C3 A9 and a
    // limit of 2, text[2] is A9, so n drops to 1.
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Characters are counted at their first byte, and the cut is made where the next one
        // starts, so the last character kept has all its bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}
