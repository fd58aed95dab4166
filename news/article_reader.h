// Reading one article into the text of the article pane, with uuencoded and base64
// binaries decoded into files on the way; storing articles to files; quoting.
#pragma once

#include "mail/mime/decoders.h"
#include "news/news_articles.h"
#include "news/yenc_file.h"

#include <cstdint>
#include <functional>
#include <string>

class NntpLink;

inline constexpr std::size_t kDisplayMax = 32256;
// The largest article stored in a file.
inline constexpr std::uint64_t kArticleFileMax = 64ull << 20;

// The text of the article pane and the decoding that runs while it is built. One read
// (all parts of a posting) uses one of these; the decoding carries from part to part.
struct ArticleDisplay {
    std::string text;
    bool truncated = false;
    bool binary_extracted = false;
    HeaderFields headers;
    enum Decoding { Plain = 0, QuotedPrintable = 1, UuFile = 2, Base64File = 3 } decoding = Plain;
    std::string decoded_path;
    int decoded_fd = -1;
    std::string savedir;  // where decoded files go
    Base64State base64;   // a base64 body's group in progress, from line to line
    std::string qp_pending;  // quoted-printable text up to its hard line break
    std::string charset;  // of the text body (Content-Type), "" when not named
    YencFile yenc;        // yEnc files, decoded from part to part
    // Called with (request 2 = decoding started, path) and at the end (3); may be empty.
    std::function<void(int request, const std::string& path)> viewer;

    ~ArticleDisplay();
    void start_part();   // the text starts again; decoding state is kept
    void reset();        // a new read
    void close_decoded();
    // One line of the article as read (CR LF removed, nothing else changed).
    void add_line(const std::string& line);
    void end_article();  // reports a yEnc part left without its end
    bool in_body = false;
    std::uint64_t lines_read = 0;
    // Body bytes as UTF-8 text by the article's charset.
    std::string text_of(const std::string& bytes) const;
};

// Status texts while reading ("Reading line #%u").
using ReadProgress = std::function<void(const std::string&)>;

// On line: STAT and ARTICLE. 0 done, else the error text number (357, 358) or -1 when the
// connection failed.
int read_article_to_display(NntpLink& link, ArticleNumber number, ArticleDisplay& d, const ReadProgress& progress);
// Off line: the stored file. false when the directory or file is missing.
bool read_stored_to_display(const std::string& savedir, const std::string& group, ArticleNumber number,
                            ArticleDisplay& d);

// STAT, then ARTICLE (or BODY), every line written with CR LF. The file appears under
// its name only when the whole reply came and was written (the data go to a hidden part
// file first, renamed at the end), so a broken transfer never looks complete.
// 0 done, else the error text number (357, 358, 359, 313; 360 for an article larger than
// kArticleFileMax), or -1 when the connection failed (the connection is then out of use).
int retrieve_article_to_file(NntpLink& link, ArticleNumber number, const std::string& path, bool body_only);
// The lines of a multi-line reply whose status was read already, stored as above (the
// second half of retrieve_article_to_file, for callers that send their own commands).
int store_article_lines(NntpLink& link, const std::string& path);

// The quoted text of a followup from an article file: growable, cut at a line boundary at
// about 64 KiB with a last line "[quoted text cut]".
std::string quote_article_file(const std::string& path, const std::string& prefix);

// The file a "begin" line names, in savedir: directory parts dropped, long names cut to
// 8.3-like form as the classic reader did. Empty when the name is not usable.
std::string uudecode_target(const std::string& savedir, const std::string& name);
// Creates a new file for a decoded binary at target, or, when a file of that name exists,
// at "name-1.ext", "name-2.ext", ...: never replacing one, never through a link. The
// descriptor (-1 when nothing could be made) and the path it got.
int create_decoded_file(const std::string& target, std::string& path);
