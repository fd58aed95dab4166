// libFuzzer target: the FTP client's reply reader and the passive-mode reply parsers, fed
// whatever a server might send. The same bytes are read whole and one byte at a time, and
// must give the same lines and the same verdicts.
#include "ftp/ftp_reply.h"
#include "ftp/ftp_session.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Verdict {
    std::string line;
    FtpReplyLine kind;
    int code;
    bool operator==(const Verdict&) const = default;
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<Verdict> read_all(const std::uint8_t* data, std::size_t size, std::size_t piece) {
    FtpReplyReader reader;
    std::vector<Verdict> verdicts;
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t take = std::min(piece, size - at);
        const std::size_t used = ftp_reply_feed(reader, bytes + at, take);
        check(used >= 1 && used <= take);
        at += used;
        check(reader.line.size() <= kFtpReplyLineMax);
        if (!reader.line_complete) continue;
        const int open_before = reader.open_code;
        int code = 0;
        const FtpReplyLine kind = ftp_reply_classify(reader, code);
        if (kind == FtpReplyLine::Final && open_before >= 0) check(code == open_before && reader.open_code < 0);
        if (kind != FtpReplyLine::Final) code = 0;
        verdicts.push_back({reader.line, kind, code});
        int port = 0;
        unsigned char address[4];
        if (ftp_parse_epsv(reader.line, port)) check(port >= 1 && port <= 65535);
        if (ftp_parse_pasv(reader.line, address, port)) check(port >= 1 && port <= 65535);
    }
    return verdicts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Verdict> whole = read_all(data, size, size == 0 ? 1 : size);
    const std::vector<Verdict> bytewise = read_all(data, size, 1);
    check(whole == bytewise);
    return 0;
}
