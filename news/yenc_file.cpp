// Writing yEnc parts into their file at the places "=ypart" gives.
#include "news/yenc_file.h"

#include "news/article_reader.h"
#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped: of 1000 bytes
// for offset 5000, if 600 are written, the next call writes 400 at 5600. An interrupted call is
// repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool write_at(int fd, const std::string& bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

YencFile::~YencFile() { close(); }

// Resets the decoder and the part count along with the file, so anything still needed from them
// must be copied first. path_ keeps its value.
void YencFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    name_.clear();
    parts_done_ = 0;
    check_ = YencFileCheck{};
    decoder_ = YencDecoder{};
}

bool YencFile::start(const std::string& savedir, std::string& notice) {
    const YencBegin& b = decoder_.begin();
    // Another part of the file open goes into it, at its own place.
    if (fd_ >= 0 && b.part && b.name == name_) return true;
    // The decoder already holds the header of the new file, and close() would wipe it, so a copy
    // is carried across.
    const YencDecoder keep = decoder_;
    close();
    decoder_ = keep;
    const std::string target = uudecode_target(savedir, b.name);
    if (target.empty()) {
        notice = "[yEnc: the file name \"" + b.name + "\" cannot be used]";
        return false;
    }
    std::string path;
    fd_ = create_decoded_file(target, path);
    if (fd_ < 0) {
        notice = "[yEnc: " + target + " cannot be created]";
        return false;
    }
    name_ = b.name;
    path_ = path;
    return true;
}

// Returns false only for a line outside yEnc data, which the caller can treat as ordinary text;
// true means the line was used up, even if writing failed. notice is set only when something went
// wrong.
bool YencFile::take_line(const std::string& line, const std::string& savedir,
                         const std::function<void(int, const std::string&)>& viewer, std::string& notice) {
    const bool was_inside = decoder_.inside();
    data_.clear();
    const YencDecoder::Step step = decoder_.feed(line, data_);
    switch (step) {
    case YencDecoder::Step::Outside:
        return false;
    case YencDecoder::Step::Begin:
        // The viewer hears of a file once, at its first part; later parts find parts_done_ above
        // 0.
        if (!was_inside && start(savedir, notice) && viewer && parts_done_ == 0) viewer(2, path_);
        return true;
    case YencDecoder::Step::Data:
        // The size so far includes this line, so its own bytes are taken off to find where it
        // starts. For a part at 128000 with 256 bytes decoded, 128 of them from this line, the
        // place is 128128.
        if (fd_ >= 0 && !write_at(fd_, data_, decoder_.offset() + decoder_.part_size() - data_.size())) {
            notice = "[yEnc: " + path_ + " could not be written]";
            ::close(fd_);  // the rest of the file's lines are still taken, and dropped
            fd_ = -1;
        }
        return true;
    case YencDecoder::Step::End: {
        if (fd_ < 0) return true;
        const YencBegin& b = decoder_.begin();
        check_.add_part(decoder_.offset(), decoder_.part_size(), decoder_.part_crc());
        ++parts_done_;
        const YencEnd& e = decoder_.last_end();
        if (b.part && e.has_crc32 && !check_.whole_crc_agrees(b.size, e.crc32))
            notice = "[yEnc: " + b.name + ": CRC32 of the whole file does not agree (damaged)]";
        // A file is complete after its only part, after as many parts as the header's total, or,
        // which also covers a missing total, when the parts came in order and reach the full size.
        if (!b.part || (b.total && parts_done_ >= b.total) || (check_.in_order && check_.next == b.size)) {
            const std::string done = path_;
            close();
            if (viewer) viewer(3, done);
        }
        return true;
    }
    case YencDecoder::Step::Failed:
        notice = "[yEnc: " + decoder_.error() + "]";
        // A new file begins where the last one lost its end.
        if (line.compare(0, 7, "=ybegin") == 0) {
            // The problem with the lost end is the one reported; a notice from starting the new
            // file goes into more and is dropped.
            std::string more;
            take_line(line, savedir, viewer, more);
        }
        return true;
    }
    return true;
}

// Only the decoder is told that the article is over. The file stays open, so a part in a later
// article can still be written into it.
void YencFile::end_article(std::string& notice) {
    if (decoder_.finish() == YencDecoder::Step::Failed) notice = "[yEnc: " + decoder_.error() + "]";
}
