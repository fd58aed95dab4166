// The decoders the reader borrows from mail: the transfer encodings of article bodies and
// the encoded words of header texts. Mail's MIME library fills this in at start-up (and
// tests do); until it does, encoded lines are passed over and header texts stay as sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct NewsDecoders {
    // One line of a body (CR LF removed, nothing trimmed) to its bytes.
    std::function<std::string(std::string_view line)> quoted_printable_line;
    std::function<std::string(std::string_view line)> base64_line;
    std::function<std::string(std::string_view line)> uu_line;
    // RFC 2047 encoded words of a header value to UTF-8.
    std::function<std::string(const std::string& text)> header_text;
};

NewsDecoders& news_decoders();
// header_text when set, else the text itself.
std::string decode_header_text(const std::string& text);
