// Line decoders of received mail and news: base64 (RFC 2045), quoted-printable and
// uuencode, plus the charset and encoded-word (RFC 2047 / RFC 2231) helpers that turn
// received bytes into UTF-8 text for display. Plain engine code: no Qt, no session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- base64 ----

// A base64 stream: characters outside the alphabet are skipped, an incomplete group of
// four is carried to the next line, '=' ends the data (RFC 2045 section 6.8).
struct Base64State {
    std::uint32_t bits = 0;  // the sextets of the group in progress
    int count = 0;           // sextets held (0-3)
    bool ended = false;      // padding seen: the rest of the stream is ignored
};

// Decodes one group of four characters into out; 1, 2 or 3 bytes produced ('=' in the
// third or fourth place shortens the group). Characters outside the alphabet count as 0.
int base64_decode_group(const char in[4], unsigned char out[3]);

// Decodes a line (any length, no CR LF needed) of a base64 stream and appends the bytes to
// out; the number of bytes appended.
std::size_t base64_decode_line(Base64State& state, std::string_view line, std::string& out);

// Encodes three bytes (n = 1..3 of them valid) as four characters, '=' padded.
void base64_encode_group(const unsigned char* in, int n, char out[4]);

// Encodes bytes (no line breaks) and appends the characters to out, the last group padded.
void base64_encode_append(std::string_view bytes, std::string& out);

// ---- quoted-printable ----

// Decodes one encoded line (without its CR LF) and appends the bytes to out: "=XX" gives
// the byte, '=' at the end is a soft line break, trailing blanks are transport padding;
// other bytes (8-bit ones too) are copied. Unless the line ends in a soft break, CR LF is
// appended. The number of bytes appended; soft (if given) tells whether the line was soft.
std::size_t qp_decode_line(std::string_view line, std::string& out, bool* soft = nullptr);

// ---- uuencode ----

// Decodes one uuencoded line and appends its bytes to out; the number appended (0 for a
// zero-length line). A line cut short (encoders that write blanks for zero values lose
// them to trailing-blank trimming) is padded with zero values; characters after the last
// group are ignored.
std::size_t uu_decode_line(std::string_view line, std::string& out);

// ---- text ----

// bytes in charset as UTF-8. An unknown charset, or bytes the charset cannot decode, come
// out as Latin-1 (one character per byte): nothing is dropped. Labels naming ASCII are read
// as UTF-8 first (mail often carries 8-bit text mislabelled as us-ascii).
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);

// 8-bit text of unknown charset (raw header bytes): UTF-8 when it is valid UTF-8, else
// Latin-1.
std::string bytes_to_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// A header value with its RFC 2047 encoded words (=?charset?B|Q?text?=) decoded to UTF-8;
// blanks between adjacent encoded words are dropped, other text is kept (8-bit bytes read as
// by bytes_to_utf8). Malformed words stay as they are.
std::string decode_header_words(std::string_view value);

// An RFC 2231 extended parameter value ("charset'language'percent-encoded") as UTF-8.
std::string decode_rfc2231_value(std::string_view value);

// The first `max_chars` characters of UTF-8 text (never cutting a character).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);
// At most max_bytes of UTF-8 text, backing off so that no character is cut.
std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes);
