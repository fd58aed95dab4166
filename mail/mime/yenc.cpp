// yEnc keyword lines, the data decoder and the checks of a part.
#include "mail/mime/yenc.h"

#include <zlib.h>

#include <charconv>

namespace {

// The value of " key=" in a keyword line: up to the next blank, or (name) the rest of the line.
bool keyword(std::string_view line, std::string_view key, std::string_view& value, bool rest = false) {
    // A hit counts only with a blank before it and '=' after it. Looking for crc32 in "=yend
    // size=5 pcrc32=1 crc32=2" first hits inside pcrc32, where the character before is 'p', and so
    // goes on to the real one.
    std::size_t at = 0;
    for (;;) {
        at = line.find(key, at);
        if (at == std::string_view::npos) return false;
        if (at > 0 && line[at - 1] == ' ' && line.substr(at + key.size(), 1) == "=") break;
        ++at;
    }
    value = line.substr(at + key.size() + 1);
    if (rest) {
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return true;
    }
    // Without a further blank, find gives npos and substr keeps the whole rest.
    value = value.substr(0, value.find(' '));
    return true;
}

// The entire value must be a decimal number that fits: "12x", "-1" and an overflow are refused.
// out may have changed even so ("12x" stores 12), so it must not be used after false.
bool number(std::string_view line, std::string_view key, std::uint64_t& out) {
    std::string_view v;
    if (!keyword(line, key, v) || v.empty()) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// A value that cannot be read counts as absent: yenc_parse_end then leaves the has_ flag false and
// no comparison is made.
bool hex32(std::string_view line, std::string_view key, std::uint32_t& out) {
    std::string_view v;
    if (!keyword(line, key, v) || v.empty() || v.size() > 8) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), out, 16);
    return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// The word must end there or be followed by a blank, so "=ybegins" is not "=ybegin".
bool starts(std::string_view line, std::string_view word) {
    return line.substr(0, word.size()) == word && (line.size() == word.size() || line[word.size()] == ' ');
}

// Part numbers and totals beyond this are no real posting.
constexpr std::uint64_t kMaxPart = 100000;

}  // namespace

bool yenc_parse_begin(std::string_view line, YencBegin& out) {
    if (!starts(line, "=ybegin")) return false;
    out = YencBegin{};
    std::string_view name;
    // The name takes the rest of the line because file names may contain blanks.
    if (!number(line, "size", out.size) || !keyword(line, "name", name, true) || name.empty()) return false;
    out.name = std::string(name);
    std::uint64_t n = 0;
    if (number(line, "part", n)) {
        // 0 is refused because it means a single-part file in YencBegin.
        if (n < 1 || n > kMaxPart) return false;
        out.part = static_cast<long>(n);
    }
    if (number(line, "total", n)) {
        if (n < 1 || n > kMaxPart) return false;
        out.total = static_cast<long>(n);
    }
    return true;
}

bool yenc_parse_part(std::string_view line, YencPart& out) {
    out = YencPart{};
    return starts(line, "=ypart") && number(line, "begin", out.begin) && number(line, "end", out.end);
}

bool yenc_parse_end(std::string_view line, YencEnd& out) {
    if (!starts(line, "=yend")) return false;
    out = YencEnd{};
    if (!number(line, "size", out.size)) return false;
    std::uint64_t n = 0;
    // An oversized part number does not reject the line. It becomes -1, which equals no accepted
    // part number, so YencDecoder::end fails a multi-part posting on it.
    if (number(line, "part", n)) out.part = n > kMaxPart ? -1 : static_cast<long>(n);
    out.has_pcrc32 = hex32(line, "pcrc32", out.pcrc32);
    out.has_crc32 = hex32(line, "crc32", out.crc32);
    return true;
}

std::size_t yenc_decode_line(std::string_view line, std::string& out) {
    const std::size_t before = out.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '=') {
            if (++i == line.size()) break;
            // The subtraction works modulo 256. For "=}" the '}' is 125, giving 61 here and 19
            // after the shift by 42. An unescaped byte 1 wraps round to 215.
            c = static_cast<unsigned char>(static_cast<unsigned char>(line[i]) - 64);
        }
        out.push_back(static_cast<char>(static_cast<unsigned char>(c - 42)));
    }
    return out.size() - before;
}

std::uint32_t yenc_crc32(std::uint32_t crc, std::string_view bytes) {
    while (!bytes.empty()) {
        // zlib takes the length as uInt, so larger input is passed on in pieces of at most 1 GiB.
        const std::size_t n = bytes.size() > (1u << 30) ? (1u << 30) : bytes.size();
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
        bytes.remove_prefix(n);
    }
    return crc;
}

// Puts the decoder outside again, so the next line is read as text or a new "=ybegin". The failing
// line itself is used up.
YencDecoder::Step YencDecoder::fail(std::string why) {
    error_ = begin_.name + ": " + why;
    state_ = State::Outside;
    return Step::Failed;
}

YencDecoder::Step YencDecoder::feed(std::string_view line, std::string& out) {
    switch (state_) {
    case State::Outside: {
        if (!yenc_parse_begin(line, begin_)) return Step::Outside;
        part_ = YencPart{};
        end_ = YencEnd{};
        decoded_ = 0;
        crc_ = 0;
        error_.clear();
        // A multi-part posting returns Begin twice, for "=ybegin" and for "=ypart". offset() holds
        // the part's place only after the second.
        state_ = begin_.part ? State::WantPart : State::Data;
        return Step::Begin;
    }
    case State::WantPart:
        if (!yenc_parse_part(line, part_)) return fail("part " + std::to_string(begin_.part) + " has no =ypart line");
        // Positions count from 1 and include both ends, so an empty part cannot be expressed and
        // is refused.
        if (part_.begin < 1 || part_.end < part_.begin || part_.end > begin_.size)
            return fail("part " + std::to_string(begin_.part) + " lies outside the file");
        state_ = State::Data;
        return Step::Begin;
    case State::Data:
        break;
    }
    if (starts(line, "=yend")) return end(line);
    if (starts(line, "=ybegin")) return fail("=yend is missing");
    const std::size_t at = out.size();
    yenc_decode_line(line, out);
    // With begin=101 and end=200 the part may hold 100 bytes.
    const std::uint64_t limit = part_.begin ? part_.end - part_.begin + 1 : begin_.size;
    const std::uint64_t n = out.size() - at;
    if (decoded_ + n > limit) {
        // Takes back only this line's bytes. Data from earlier lines may already be with the
        // caller.
        out.resize(at);
        return fail("more data than its size");
    }
    decoded_ += n;
    // out may hold bytes from before this call, so only the part after at enters the CRC.
    crc_ = yenc_crc32(crc_, std::string_view(out).substr(at));
    return Step::Data;
}

YencDecoder::Step YencDecoder::end(std::string_view line) {
    if (!yenc_parse_end(line, end_)) return fail("its =yend line cannot be read");
    const std::uint64_t want = part_.begin ? part_.end - part_.begin + 1 : begin_.size;
    // The size on "=yend", the bytes decoded and the size announced at the start must all be
    // equal.
    if (end_.size != decoded_ || decoded_ != want) return fail("size does not agree (damaged or cut short)");
    if (begin_.part && end_.part && end_.part != begin_.part) return fail("=yend names another part");
    const bool multi = begin_.part != 0;
    // In a multi-part posting crc32 belongs to the whole file and is not compared here.
    // YencFileCheck can do that once the parts are joined.
    if (multi && end_.has_pcrc32 && end_.pcrc32 != crc_) return fail("CRC32 does not agree (damaged)");
    if (!multi && ((end_.has_crc32 && end_.crc32 != crc_) || (end_.has_pcrc32 && end_.pcrc32 != crc_)))
        return fail("CRC32 does not agree (damaged)");
    state_ = State::Outside;
    return Step::End;
}

YencDecoder::Step YencDecoder::finish() {
    if (state_ == State::Outside) return Step::Outside;
    return fail("=yend is missing");
}

void YencFileCheck::add_part(std::uint64_t offset, std::uint64_t size, std::uint32_t part_crc) {
    // One gap, repeat or swap clears in_order for good, as CRCs can only be combined in file
    // order. Parts of 100 and 50 bytes must come with offsets 0 and 100.
    if (offset != next) in_order = false;
    if (!in_order) return;
    crc = static_cast<std::uint32_t>(::crc32_combine(crc, part_crc, static_cast<z_off_t>(size)));
    next += size;
}

bool YencFileCheck::whole_crc_agrees(std::uint64_t file_size, std::uint32_t want) const {
    // Also true when the parts were out of order or incomplete, so true does not prove a match.
    return !in_order || next != file_size || crc == want;
}
