// yEnc: binaries posted as 8-bit text, each byte shifted by 42 with '=' escaping the few
// bytes a transport would damage. A file (or one part of it) sits between "=ybegin" and
// "=yend"; a part gives its place in the file on "=ypart", and "=yend" carries the size and
// CRC32 the decoded bytes must have.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct YencBegin {
    long part = 0;        // 0: a single-part file
    long total = 0;
    std::uint64_t size = 0;  // of the whole file
    std::string name;
};
struct YencPart {
    std::uint64_t begin = 0, end = 0;  // 1-based, inclusive
};
struct YencEnd {
    std::uint64_t size = 0;
    long part = 0;
    bool has_pcrc32 = false, has_crc32 = false;
    std::uint32_t pcrc32 = 0, crc32 = 0;
};

// The keyword lines; false when the line is not one or lacks a required value (name and
// size on "=ybegin", begin and end on "=ypart", size on "=yend").
bool yenc_parse_begin(std::string_view line, YencBegin& out);
bool yenc_parse_part(std::string_view line, YencPart& out);
bool yenc_parse_end(std::string_view line, YencEnd& out);

// Decodes one data line (no CR LF) and appends the bytes; the number appended. A lone '='
// at the end of a line escapes nothing and is dropped.
std::size_t yenc_decode_line(std::string_view line, std::string& out);

std::uint32_t yenc_crc32(std::uint32_t crc, std::string_view bytes);

// Decodes one file or part from the lines of an article, checking it as it goes.
class YencDecoder {
public:
    enum class Step {
        Outside,  // not yEnc: the line is text
        Begin,    // "=ybegin" (and "=ypart" of a part) taken: the data follow
        Data,     // decoded bytes appended to out
        End,      // "=yend" taken and everything agreed
        Failed,   // the part is damaged: error() says how; the decoder is outside again
    };
    Step feed(std::string_view line, std::string& out);
    // The article ended: Failed when a part was open (its "=yend" is missing).
    Step finish();
    bool inside() const { return state_ != State::Outside; }
    const YencBegin& begin() const { return begin_; }
    // Where the part's bytes go in the file.
    std::uint64_t offset() const { return part_.begin ? part_.begin - 1 : 0; }
    const std::string& error() const { return error_; }
    std::uint32_t part_crc() const { return crc_; }
    std::uint64_t part_size() const { return decoded_; }
    const YencEnd& last_end() const { return end_; }

private:
    enum class State { Outside, WantPart, Data } state_ = State::Outside;
    Step fail(std::string why);
    Step end(std::string_view line);
    YencBegin begin_;
    YencPart part_;
    YencEnd end_;
    std::uint64_t decoded_ = 0;
    std::uint32_t crc_ = 0;
    std::string error_;
};

// Joins the parts of one file: the CRC32 of the whole, known once every part came in order.
struct YencFileCheck {
    std::uint64_t next = 0;  // bytes of the file seen in order so far
    std::uint32_t crc = 0;
    bool in_order = true;
    // After a part ended well: its offset, size and CRC.
    void add_part(std::uint64_t offset, std::uint64_t size, std::uint32_t part_crc);
    // False only when the whole file came in order and its CRC32 is not the one given.
    bool whole_crc_agrees(std::uint64_t file_size, std::uint32_t want) const;
};
