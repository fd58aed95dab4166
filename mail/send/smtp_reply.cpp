/*
 * Reads a reply line without ever failing: "250-SIZE" gives code 250 with continues set, while
 * "abc-" gives -1 but still continues.
 */
#include "mail/send/smtp_reply.h"

SmtpReplyLine smtp_parse_reply_line(std::string_view line) {
    SmtpReplyLine r;
    r.continues = line.size() >= 4 && line[3] == '-';
    if (line.size() < 3) return r;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return r;
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return r;  // "2500" is no code
    r.code = code;
    return r;
}
