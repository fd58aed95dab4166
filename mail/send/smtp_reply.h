// One line of an SMTP server's reply (RFC 5321 section 4.2), read without trusting it.
#pragma once

#include <string_view>

struct SmtpReplyLine {
    bool continues = false;  // the fourth character is '-': more lines follow
    int code = -1;           // the three-digit code, -1 when the line has none
};

// The line without its CR LF. "250" alone is a complete reply; only '-' continues one.
SmtpReplyLine smtp_parse_reply_line(std::string_view line);
