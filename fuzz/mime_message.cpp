// Received mail as any sender may write it, through the message line processor in each
// mode: no fault, the display text stays within its size and is valid UTF-8, attachments
// land in the save folder only, and the result does not depend on how the bytes arrive.
#include "fuzz/fuzz_support.h"
#include "mail/mime/decoders.h"
#include "mail/mime/message_line.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>

namespace {

// Holds copies, so two runs can be compared after their processors are gone.
struct Result {
    std::string display, subject, reply;
    std::vector<long> numbers;
    HeaderSummary summary;
    std::size_t attachments = 0;
};

// Feeds bytes in pieces ending at each cut, checks the bounds, then empties dir. Cuts must be in
// ascending order, since one behind at is skipped. Ten bytes with cuts 4, 4 and 3000 go in as
// pieces of 4, 0 and 6 bytes, then an empty rest.
Result run(const std::string& dir, MessageMode mode, std::string_view bytes, const std::vector<std::size_t>& cuts) {
    MessageProcessor p;
    p.save_dir = dir;
    p.list_limit = 50;
    message_start(p, mode);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut < at) continue;
        message_feed(p, bytes.substr(at, cut - at));
        at = cut;
    }
    message_feed(p, bytes.substr(at));
    message_feed_end(p);
    message_end(p);
    fuzz::check(p.display.size() <= kDisplayTextMax, "display text within its size");
    fuzz::check(is_valid_utf8(p.display), "display text is UTF-8");
    fuzz::check(is_valid_utf8(p.subject) && is_valid_utf8(p.reply_address), "subject and reply address are UTF-8");
    // 320 bytes is what 80 characters take in UTF-8's longest form, four bytes each.
    fuzz::check(p.summary.subject.size() <= 4 * 80 && is_valid_utf8(p.summary.from), "summary fields bounded");
    for (const std::string& a : p.attachments) {
        // The comparison is on the path text, so both a subfolder and a ".." after dir would fail
        // it.
        fuzz::check(std::filesystem::path(a).parent_path() == dir, "attachments in the save folder", a);
        // symlink_status does not follow links, so a link fails here even when it points to a
        // regular file.
        fuzz::check(std::filesystem::is_regular_file(std::filesystem::symlink_status(a)), "attachment is a file", a);
    }
    Result r{p.display, p.subject, p.reply_address, p.list_numbers, p.summary, p.attachments.size()};
    std::error_code ec;
    // The second run then starts from an empty folder like the first, with no file names already
    // taken.
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const MessageMode modes[] = {MessageMode::Display, MessageMode::Save, MessageMode::ListNumbers,
                                        MessageMode::HeaderScan};
    // The range is inclusive and has to match the indexes of modes.
    const MessageMode mode = modes[in.ConsumeIntegralInRange<int>(0, 3)];
    std::vector<std::size_t> cuts;
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; ++i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    std::sort(cuts.begin(), cuts.end());
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const std::string dir = fuzz::scratch_dir() + "/save";
    std::filesystem::create_directories(dir);
    // With no cuts the whole message goes in as a single feed, the reference for the split run.
    const Result whole = run(dir, mode, bytes, {});
    const Result split = run(dir, mode, bytes, cuts);
    // The display is compared only if neither run saved an attachment; the comparison below
    // applies either way.
    if (whole.attachments == 0 && split.attachments == 0)
        fuzz::check(whole.display == split.display, "display independent of how the bytes arrive");
    fuzz::check(whole.subject == split.subject && whole.numbers == split.numbers &&
                    whole.summary.subject == split.summary.subject && whole.summary.date_raw == split.summary.date_raw,
                "results independent of how the bytes arrive");
    return 0;
}
