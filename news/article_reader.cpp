// Article reading, display text, decoding to files, storing and quoting.
#include "news/article_reader.h"

#include "news/news_store_paths.h"
#include "news/nntp_line.h"
#include "shell/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// Line ends are removed only at the back, blanks and tabs on both sides. A line of nothing but
// blanks gives an empty string.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// Case counts. A string shorter than the prefix simply compares unequal.
bool starts_with(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// The headers the reader gets to see; the others are still parsed by add_line but not displayed.
bool shown_header(const std::string& line) {
    static const char* const names[] = {"Newsgroups:", "From:", "Subject:", "Organization:", "Date:", "Distribution:"};
    for (const char* n : names)
        if (starts_with(line, n)) return true;
    return false;
}

// "begin 644 name": the name, or empty when the line does not read so.
std::string begin_name(const std::string& line) {
    if (!starts_with(line, "begin ")) return {};
    unsigned mode = 0;
    char name[1024] = {};
    // The octal mode has to be there, though its value is not used. The width 1023 leaves room for
    // the closing zero in name, and %s stops at a blank: "begin 644 my file.jpg" gives "my".
    if (std::sscanf(line.c_str() + 6, "%o %1023s", &mode, name) != 2) return {};
    return name;
}

// The charset parameter of a Content-Type value, lower case ("" when there is none).
std::string charset_of(const std::string& content_type) {
    std::string l;
    for (char c : content_type) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = l.find("charset=");
    if (at == std::string::npos) return {};
    // Skips the 8 characters of "charset=". A quoted value runs to the next quote, an unquoted one
    // to a semicolon, blank or tab, and either to the end when that is missing: charset="UTF-8"; x
    // gives utf-8.
    std::size_t b = at + 8, e;
    if (b < l.size() && l[b] == '"') {
        e = l.find('"', ++b);
    } else {
        e = l.find_first_of("; \t", b);
    }
    return l.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

void write_decoded(int fd, const std::string& bytes) {
    if (fd >= 0 && !bytes.empty()) write_all(fd, bytes.data(), bytes.size());
}

}  // namespace

namespace {

// "name-N.ext" for the Nth other name of a file that exists already.
std::string numbered(const std::string& path, int n) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts as the start of an extension only in the last path component: "/a.b/file" with
    // 1 becomes "/a.b/file-1", "pic.jpg" with 2 becomes "pic-2.jpg".
    const std::size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path.size() : dot;
    return path.substr(0, at) + "-" + std::to_string(n) + path.substr(at);
}

}  // namespace

// Tries target itself, then the names with -1 to -98. Returns the open descriptor, with path set
// to the name that was used, or -1 when none could be created.
int create_decoded_file(const std::string& target, std::string& path) {
    // SECURITY: the name comes from the article; a decoded file never replaces a file
    // already there (the download log, an earlier file, a saved article), nor follows a link.
    path = target;
    int fd = -1;
    for (int n = 1; n < 100; ++n) {
        // O_EXCL makes the test for an existing file and the creation one step, so nothing can
        // slip in between. Errors other than EEXIST would not go away with another name and end
        // the loop.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
        // Built from target, not from the last path, so that "a-1.jpg" is followed by "a-2.jpg"
        // and not by "a-1-2.jpg".
        path = numbered(target, n);
    }
    return fd;
}

// Returns the path in savedir for a name from a begin line, or an empty string when the name is
// refused.
std::string uudecode_target(const std::string& savedir, const std::string& word) {
    // Cuts at separators of both Windows and Unix, so "C:\pics\a.jpg" leaves "a.jpg".
    const std::size_t cut = word.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? word : word.substr(cut + 1);
    // SECURITY: the name comes from the article; it is a plain file name in savedir only.
    // Hidden names are refused too: the store's own files (".group", part files) are such.
    if (name.empty() || name[0] == '.') return {};
    for (char c : name)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return {};
    // Names of up to 12 characters are kept whole. Longer ones become their first eight characters
    // and an extension: "holiday_picture.jpeg" gives "holiday_.jpeg".
    if (name.size() < 13) return savedir + "/" + name;
    std::string ext;
    const unsigned char last = static_cast<unsigned char>(name.back());
    // A long name ending in some other sign, such as a bracket or a dot, has no usable extension
    // and gets jpg.
    if (!std::isalnum(last) && last != '_') {
        ext = "jpg";
    } else {
        const std::size_t dot = name.find_last_of('.');
        // Without a dot the end of the name serves as extension: "verylongfilename" gives
        // "verylong.name".
        ext = dot == std::string::npos ? name : name.substr(dot + 1);
        if (ext.size() > 4) ext = ext.substr(ext.size() - 4);
    }
    return savedir + "/" + name.substr(0, 8) + "." + ext;
}

// ---- ArticleDisplay ----

std::string ArticleDisplay::text_of(const std::string& bytes) const {
    // Without a charset from the article's header the conversion is left to bytes_to_utf8.
    return charset.empty() ? bytes_to_utf8(bytes) : charset_to_utf8(bytes, charset);
}

ArticleDisplay::~ArticleDisplay() { close_decoded(); }

void ArticleDisplay::close_decoded() {
    if (decoded_fd >= 0) ::close(decoded_fd);
    // Marks the file as closed, so that calling this again, as the destructor may, does not close
    // a descriptor since reused elsewhere.
    decoded_fd = -1;
}

// Forgets everything, including a file still being decoded. start_part is the milder form, for the
// next article of the same display.
void ArticleDisplay::reset() {
    close_decoded();
    yenc.close();
    base64 = Base64State{};
    qp_pending.clear();
    charset.clear();
    text.clear();
    truncated = binary_extracted = false;
    headers.clear();
    decoding = Plain;
    decoded_path.clear();
    in_body = false;
    lines_read = 0;
}

// Prepares for one more article but keeps uuencode, Base64 and yenc decoding as they stand, so a
// file spread over several articles goes on into the same output. Quoted-printable belongs to a
// single article and ends here.
void ArticleDisplay::start_part() {
    text.clear();
    headers.clear();
    in_body = false;
    qp_pending.clear();
    if (decoding == QuotedPrintable) decoding = Plain;
}

// Takes one line without its line end. Up to the first blank line it is a header; after that the
// decoding state decides whether it becomes text or goes to a file.
void ArticleDisplay::add_line(const std::string& raw) {
    ++lines_read;
    auto show = [&](const std::string& s) {
        // The 2 is for the line end. Once a line did not fit, shorter later ones are dropped too,
        // so the text has no gaps; decoding to files goes on regardless.
        if (truncated || text.size() + s.size() + 2 > kDisplayMax) {
            truncated = true;
            return;
        }
        text += s;
        text += "\r\n";
    };
    if (!in_body) {
        if (trimmed(raw).empty()) {
            if (!truncated && text.size() + 2 <= kDisplayMax) text += "\r\n";
            in_body = true;
            // The headers are complete only now, and the body lines that follow are converted with
            // this charset.
            charset = charset_of(headers.content_type.value);
            // Base64 already in progress is not started again, so the next article's body is
            // appended to the file that is open.
            if (headers.encoding == HeaderFields::QuotedPrintable) decoding = QuotedPrintable;
            else if (headers.encoding == HeaderFields::Base64 && decoding != Base64File) {
                std::string path;
                if (make_temp_name(savedir, "b64", path)) {
                    decoded_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    // If the file cannot be opened the decoding state stays unchanged, and an
                    // article that was plain so far is displayed as it came.
                    if (decoded_fd >= 0) {
                        decoding = Base64File;
                        base64 = Base64State{};
                        decoded_path = path;
                        binary_extracted = true;
                        // The viewer, if set, is called with 2 when a decoded file is opened and
                        // with 3 when a uuencoded one is complete.
                        if (viewer) viewer(2, path);
                    }
                }
            }
            return;
        }
        if (shown_header(raw)) {
            const std::size_t colon = raw.find(':');
            show(raw.substr(0, colon + 1) + decode_header_words(raw.substr(colon + 1)));
        }
        // Done for undisplayed headers too: Content-Type and the transfer encoding decide how the
        // body is read.
        parse_header_line(raw, HeaderMode::Reading, headers);
        return;
    }
    // Encoded lines are decoded as they came: a uuencoded line may end in blanks that
    // carry data. Only the display tests look at the trimmed text.
    const std::string line = trimmed(raw);
    switch (decoding) {
    case QuotedPrintable: {
        // Soft line breaks join encoded lines into one line of text.
        std::string out;
        bool soft = false;
        qp_decode_line(raw, out, &soft);
        qp_pending += out;
        if (soft) return;
        std::string whole;
        // Takes the joined line and leaves qp_pending empty for the next one.
        whole.swap(qp_pending);
        while (!whole.empty() && (whole.back() == '\n' || whole.back() == '\r')) whole.pop_back();
        const std::string shown_text = trimmed(text_of(whole));
        if (!shown_text.empty()) show(shown_text);
        return;
    }
    case UuFile: {
        // Cannot be mistaken for data: the uuencode alphabet ends at the backquote, before the
        // lower case letters.
        if (starts_with(line, "end")) {
            close_decoded();
            decoding = Plain;
            if (viewer) viewer(3, decoded_path);
            return;
        }
        std::string out;
        uu_decode_line(raw, out);
        write_decoded(decoded_fd, out);
        return;
    }
    case Base64File: {
        if (line.empty()) return;
        std::string out;
        // The state is passed from line to line because a group of four characters may be split
        // between two lines.
        base64_decode_line(base64, raw, out);
        write_decoded(decoded_fd, out);
        return;
    }
    case Plain:
        break;
    }
    // yenc sees a plain line first, and a line it takes goes no further. Its notice, if it gives
    // one, is displayed in place of the line.
    if (std::string notice; yenc.take_line(raw, savedir, viewer, notice)) {
        binary_extracted = binary_extracted || yenc.extracted();
        if (!notice.empty()) show(notice);
        return;
    }
    if (line.empty()) return;
    if (starts_with(line, "begin ")) {
        const std::string name = begin_name(line);
        // With an unreadable or refused name no file is made and decoding stays Plain, so the
        // lines that follow are treated as text. The begin line itself is not displayed in either
        // case.
        const std::string target = name.empty() ? std::string() : uudecode_target(savedir, name);
        if (!target.empty()) {
            // The descriptor is about to be overwritten, so a file still open is closed first.
            close_decoded();
            std::string path;
            decoded_fd = create_decoded_file(target, path);
            if (decoded_fd >= 0) {
                decoding = UuFile;
                decoded_path = path;
                binary_extracted = true;
                if (viewer) viewer(2, path);
            }
        }
        return;
    }
    show(text_of(line));
}

// Call after the last line of an article: yenc may have something to report only at its end. The
// notice obeys the same size limit as the lines.
void ArticleDisplay::end_article() {
    std::string notice;
    yenc.end_article(notice);
    if (!notice.empty() && !truncated && text.size() + notice.size() + 2 <= kDisplayMax) text += notice + "\r\n";
}

// ---- reading ----

int read_article_to_display(NntpLink& link, ArticleNumber number, ArticleDisplay& d, const ReadProgress& progress) {
    // Both commands go out together; the second is only read when the first succeeded.
    if (!link.send_pipelined({"STAT " + std::to_string(number), "ARTICLE"})) return -1;
    // Both replies have to be read even when the first is a refusal; one left unread would be
    // taken for the answer to the next command. A result of -3 ends the reading with -1.
    const int stat = link.read_reply();
    if (stat == -3) return -1;
    const int article = link.read_reply();
    if (article == -3) return -1;
    if (stat != 223) {
        // STAT failed but an article is being sent all the same. Its lines are read away to keep
        // the link in step.
        if (article == 220 && !link.skip_reply()) return -1;
        return 357;
    }
    if (article != 220) return 358;
    // Only now, so that a refused article leaves the display as it was.
    d.start_part();
    std::string line;
    unsigned counter = 1;
    for (;;) {
        const NntpLine r = link.read_line(line);
        if (r == NntpLine::End) {
            d.end_article();
            return 0;
        }
        if (r == NntpLine::Failed) return -1;
        d.add_line(line);
        ++counter;
        // True while the count modulo 64 is 48 to 63. The extra step below makes it report 48, 50
        // and so on up to 62, then 112 next; the number shown therefore runs ahead of the lines
        // really read.
        if ((counter & 0x30) == 0x30) {
            if (progress) progress("Reading line #" + std::to_string(counter));
            ++counter;
        }
    }
}

bool read_stored_to_display(const std::string& savedir, const std::string& group, ArticleNumber number,
                            ArticleDisplay& d) {
    const std::optional<std::string> dir = make_newsgroup_path(savedir, group, false);
    if (!dir) return false;
    std::ifstream in(article_file_path(*dir, number), std::ios::binary);
    if (!in) return false;
    // As with the server, the display is cleared only once the article is known to be there.
    d.start_part();
    std::string line;
    while (std::getline(in, line)) {
        // The carriage return stored with each line is removed, because add_line expects bare
        // lines and adds its own ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        d.add_line(line);
    }
    d.end_article();
    return true;
}

// Stores the article, or only its body, undecoded. Gives 0 when stored, -1 when the link failed,
// and otherwise a positive code telling which step went wrong.
int retrieve_article_to_file(NntpLink& link, ArticleNumber number, const std::string& path, bool body_only) {
    if (!link.send_pipelined({"STAT " + std::to_string(number), body_only ? "BODY" : "ARTICLE"})) return -1;
    const int stat = link.read_reply();
    if (stat == -3) return -1;
    const int fetch = link.read_reply();
    if (fetch == -3) return -1;
    const int want = body_only ? 222 : 220;
    if (stat != 223 || fetch != want) {
        // One command may fail while the text of the other is already on its way; that text has to
        // be read off before returning.
        if (fetch == want && !link.skip_reply()) return -1;
        return stat != 223 ? 357 : (body_only ? 359 : 358);
    }
    return store_article_lines(link, path);
}

// Writes to a hidden part file and renames it at the end, so path never holds half an article. The
// caller must have read the reply line already; the text lines are next on the link.
int store_article_lines(NntpLink& link, const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // "/n/12" is written as "/n/.12.part". Being in the same directory, it can be renamed without
    // copying, and an older file at path is replaced in one step.
    const std::string part = dir + "/." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Without a file to write to, the text is still read off the link, so that the next command
    // finds its own reply.
    if (fd < 0) return link.skip_reply() ? 313 : -1;
    bool written = true;
    std::string line, out;
    std::uint64_t total = 0;
    NntpLine r;
    while ((r = link.read_line(line)) == NntpLine::Data) {
        // An article past any sane size is read to its end, not kept.
        total += line.size() + 2;
        if (total > kArticleFileMax) {
            // Also stops later writes, and the part file is removed in the end. Reading goes on
            // because the server sends the rest anyway.
            written = false;
            continue;
        }
        out.append(line).append("\r\n");
        // Collects lines and writes them in blocks of about 64 KB instead of one call per line.
        if (out.size() >= 64 * 1024) {
            written = written && write_all(fd, out.data(), out.size());
            out.clear();
        }
    }
    written = written && write_all(fd, out.data(), out.size());
    // close stands first so that it runs even after a failed write. It can itself report a write
    // error, which then counts as a failure.
    written = ::close(fd) == 0 && written;
    if (r != NntpLine::End || !written || ::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        // A broken link comes before the other reasons, since the caller cannot use it further. Of
        // the rest, 360 means that the article was too long, 313 that the file could not be
        // written.
        if (r == NntpLine::Failed) return -1;
        return total > kArticleFileMax ? 360 : 313;
    }
    return 0;
}

// Puts prefix before each line, blank ones included, and ends it with CR LF. A file that cannot be
// opened gives an empty string.
std::string quote_article_file(const std::string& path, const std::string& prefix) {
    constexpr std::size_t kQuoteMax = 64 * 1024;
    std::ifstream in(path, std::ios::binary);
    std::string out, line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string quoted = prefix + line + "\r\n";
        // Cuts between lines, never inside one. The note is added on top of the limit, so the
        // result can be slightly longer than kQuoteMax.
        if (out.size() + quoted.size() > kQuoteMax) {
            out += "[quoted text cut]\r\n";
            break;
        }
        out += quoted;
    }
    return out;
}
