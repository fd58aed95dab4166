// Reply lines as any server may send them: a code only from three digits followed by a
// blank, a '-' or nothing; a continuation only from the '-'.
#include "fuzz/fuzz_support.h"
#include "mail/send/smtp_reply.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const SmtpReplyLine r = smtp_parse_reply_line(line);
    fuzz::check(r.continues == (line.size() >= 4 && line[3] == '-'), "continuation only by '-'", line);
    fuzz::check(r.code == -1 || (r.code >= 0 && r.code <= 999), "code of three digits", line);
    if (r.code >= 0) fuzz::check(std::to_string(1000 + r.code).substr(1) == line.substr(0, 3), "code as written", line);
    return 0;
}
