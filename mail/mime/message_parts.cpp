// The line processor's MIME side: headers unfolded and read, parts classified, bodies
// decoded into the display text or into attachment files.
#include "mail/mime/message_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

constexpr std::size_t kHeaderValueMax = 16 * 1024;
// A multipart part found with this many levels already open gets no new level: end_of_headers then
// handles it like any other non-text part.
constexpr std::size_t kMultipartDepthMax = 16;

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool contains_nocase(std::string_view text, std::string_view word) {
    return lower_ascii(text).find(lower_ascii(word)) != std::string::npos;
}

// The header name of a line: the letters and '-' before its first ':' (other characters
// are skipped, as classic mailers did); "" when the line has none.
std::string header_name_of(std::string_view line, std::size_t& colon) {
    // colon is only meaningful when the returned name is not empty. A line that starts with ':'
    // gives "" and so counts as a continuation in header_line.
    colon = line.find(':');
    if (colon == std::string_view::npos) return "";
    std::string name;
    for (std::size_t i = 0; i < colon; ++i)
        if (std::isalpha(static_cast<unsigned char>(line[i])) || line[i] == '-') name.push_back(line[i]);
    return name;
}

// Parameters of a structured header value (RFC 2045 with RFC 2231 extensions): the first
// token (lower case) and the parameters by lower-case name, values decoded to UTF-8.
struct Params {
    std::string token;
    std::map<std::string, std::string> values;
};

// Works in two passes: the value is first split at ';' into raw name and value pairs, then plain
// values are decoded and RFC 2231 pieces collected and joined. The pieces must wait until all
// parameters are read, since they may come in any order.
Params parse_params(std::string_view value) {
    Params out;
    std::vector<std::pair<std::string, std::string>> raw;  // name, value as written
    std::size_t i = 0;
    const auto skip_blanks = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    };
    skip_blanks();
    std::size_t start = i;
    while (i < value.size() && value[i] != ';') ++i;
    out.token = lower_ascii(trim_blanks(value.substr(start, i - start)));
    while (i < value.size()) {
        // At the top of each round i stands on a ';', which every path through the loop body
        // restores or else leaves i at the end.
        ++i;  // the ';'
        skip_blanks();
        start = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
        std::string name = lower_ascii(trim_blanks(value.substr(start, i - start)));
        // A parameter without '=' is dropped.
        if (i >= value.size() || value[i] == ';') continue;
        ++i;  // the '='
        skip_blanks();
        std::string v;
        // Either quote character opens a quoted value, in which ';' is data: name="a;b" gives a;b.
        // Whatever follows the closing quote is ignored up to the next ';'.
        if (i < value.size() && (value[i] == '"' || value[i] == '\'')) {
            const char quote = value[i++];
            while (i < value.size() && value[i] != quote) {
                // Only \\ and \" are escapes: Windows paths in names carry bare backslashes.
                if (value[i] == '\\' && quote == '"' && i + 1 < value.size() && (value[i + 1] == '\\' || value[i + 1] == '"'))
                    ++i;
                v.push_back(value[i++]);
            }
            if (i < value.size()) ++i;
            while (i < value.size() && value[i] != ';') ++i;
        } else {
            start = i;
            while (i < value.size() && value[i] != ';') ++i;
            v = std::string(trim_blanks(value.substr(start, i - start)));
        }
        if (!name.empty()) raw.emplace_back(std::move(name), std::move(v));
    }
    // RFC 2231: name*=charset''text, and name*0, name*1*, ... pieces joined in order.
    std::map<std::string, std::map<int, std::pair<bool, std::string>>> pieces;
    for (auto& [name, v] : raw) {
        const std::size_t star = name.find('*');
        if (star == std::string::npos) {
            // emplace keeps the first of two plain parameters with the same name.
            out.values.emplace(name, v.find("=?") != std::string::npos ? decode_header_words(v) : bytes_to_utf8(v));
            continue;
        }
        const std::string base = name.substr(0, star);
        std::string rest = name.substr(star + 1);
        const bool encoded = !rest.empty() && rest.back() == '*';
        if (encoded) rest.pop_back();
        if (rest.empty()) {
            // name*= is kept as an encoded piece 0, so it takes the same joining path as a value
            // split into pieces.
            pieces[base][0] = {true, v};
            continue;
        }
        // At most three digits keeps std::stoi within range. The int key orders the pieces by
        // number, so *10 comes after *2, which a text key would not do.
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            rest.size() > 3)
            continue;
        pieces[base][std::stoi(rest)] = {encoded, v};
    }
    for (auto& [base, parts] : pieces) {
        std::string charset_part, joined;
        bool any_encoded = false;
        for (auto& [n, piece] : parts) {
            if (piece.first) {
                std::string text = piece.second;
                if (!any_encoded) {
                    // The first encoded piece carries charset'language'.
                    const std::size_t q1 = text.find('\''), q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
                    if (q2 != std::string::npos) {
                        charset_part = text.substr(0, q2 + 1);
                        text = text.substr(q2 + 1);
                    }
                }
                any_encoded = true;
                joined += text;
            } else {
                joined += piece.second;
            }
        }
        // The charset prefix goes back in front of the joined text: name*0*=utf-8''a%20 and
        // name*1=b become utf-8''a%20b. If no piece brought a prefix, '' stands in for an empty
        // charset and language. The assignment replaces a plain value of the same name, so the RFC
        // 2231 form wins wherever it stood.
        out.values[base] = any_encoded ? decode_rfc2231_value(charset_part.empty() ? "''" + joined : charset_part + joined)
                                       : bytes_to_utf8(joined);
    }
    return out;
}

// From / Reply-To reduced to the address inside <...>.
std::string reduce_address(std::string text) {
    // The part up to '<' goes first, so a '>' inside the display name before it cannot cut the
    // address short.
    if (auto lt = text.find('<'); lt != std::string::npos) text.erase(0, lt + 1);
    if (auto gt = text.find('>'); gt != std::string::npos) text.resize(gt);
    return text;
}

// Acts on the header collected in s.header_name and s.header_value. header_line calls it only when
// the next header or the blank line arrives, because until then a continuation line may still
// extend the value.
void complete_header(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    if (s.header_name.empty()) return;
    const std::string name = std::move(s.header_name);
    const std::string value = std::move(s.header_value);
    // A moved-from string has no defined content, so both are cleared explicitly. The empty name
    // also makes a second call do nothing.
    s.header_name.clear();
    s.header_value.clear();
    if (p.mode == MessageMode::HeaderScan) {
        const auto capture = [&](bool& seen, std::string& field) {
            // The first occurrence counts even if its value is empty.
            if (seen) return;
            seen = true;
            field = utf8_prefix(decode_header_words(value), 80);
        };
        if (name == "From") capture(s.from_seen, p.summary.from);
        else if (name == "Subject") capture(s.subject_seen, p.summary.subject);
        else if (name == "Date" && !s.date_seen) {
            // capture sets date_seen, so date_raw is filled in the same branch, and the test
            // before it keeps a second Date from replacing only the raw text.
            capture(s.date_seen, p.summary.date);
            p.summary.date_raw = value.substr(0, 80);
        }
        return;
    }
    // Only the message's own headers may set these, not those of its parts. Reply-To wins in
    // either order: after it a From is ignored, and before it a From is overwritten.
    if (s.top_headers) {
        if (name == "Subject" && !s.subject_seen) {
            s.subject_seen = true;
            p.subject = decode_header_words(value);
        } else if (name == "From" && !s.from_seen && !s.reply_to_seen) {
            s.from_seen = true;
            p.reply_address = reduce_address(decode_header_words(value));
        } else if (name == "Reply-To" && !s.reply_to_seen) {
            s.reply_to_seen = true;
            p.reply_address = reduce_address(decode_header_words(value));
        }
    }
    PartInfo& part = s.part;
    if (equal_nocase(name, "Content-Type") && !part.type_seen) {
        part.type_seen = true;
        Params params = parse_params(value);
        part.type = params.token;
        if (auto it = params.values.find("charset"); it != params.values.end()) part.charset = lower_ascii(it->second);
        if (auto it = params.values.find("boundary"); it != params.values.end()) part.boundary = it->second;
        // The name is taken only while none is set, so a file name from a Content-Disposition that
        // came earlier is kept.
        if (auto it = params.values.find("name"); it != params.values.end() && part.name.empty()) part.name = it->second;
    } else if (equal_nocase(name, "Content-Transfer-Encoding") && !part.encoding_seen) {
        part.encoding_seen = true;
        // The codes are 1 for quoted-printable and 2 for base64, and other encodings leave the
        // field as it was. open_attachment takes the same codes plus 3 for uuencoded data, which
        // start_uuencoded passes.
        if (contains_nocase(value, "quoted-printable")) part.encoding = 1;
        else if (contains_nocase(value, "base64")) part.encoding = 2;
    } else if (equal_nocase(name, "Content-Disposition")) {
        Params params = parse_params(value);
        part.attachment_disposition = params.token == "attachment";
        // The disposition's file name wins over Content-Type's name.
        if (auto it = params.values.find("filename"); it != params.values.end() && !it->second.empty())
            part.name = it->second;
    }
}

// Shows the complete lines in s.pending and keeps the rest after the last LF for the next call.
// Decoded lines need not end where encoded ones do, and a multi-byte character may be split
// between two encoded lines, so converting each piece by itself could garble it.
void show_pending_lines(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    // Decoded text without line breaks is shown in lines of the display's size at most.
    if (s.pending.find('\n') == std::string::npos && s.pending.size() > kDisplayTextMax) s.pending.push_back('\n');
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = s.pending.find('\n', start);
        if (lf == std::string::npos) break;
        // Once the display is full, lines are no longer shown but still removed from s.pending.
        if (!p.truncated) {
            std::string_view line(s.pending.data() + start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            show_text(p, charset_to_utf8(line, s.part.charset));
        }
        start = lf + 1;
    }
    s.pending.erase(0, start);
}

// Directs the following body lines to a file. p.mode stays Attachment until finish_body puts
// s.saved_mode back.
void open_attachment(MessageProcessor& p, std::string_view name, int encoding, const char* prefix) {
    MessagePartState& s = *p.state;
    s.body = BodyKind::File;
    s.file_encoding = encoding;
    s.b64 = Base64State{};
    s.saved_mode = MessageMode::Display;
    p.mode = MessageMode::Attachment;
    // When the file cannot be created the body kind remains File, so the encoded lines still go to
    // file_line and do not spill into the display as text.
    if (!attachment_create(p.save_dir, name, prefix, s.file)) {
        p.attachment_failures.emplace_back(name);
        show_raw(p, "\r\nAttachment not saved: " + std::string(name.empty() ? "(no name)" : name) + "\r\n");
    }
}

// A delimiter line of one of the open multipart levels: its index and whether it closes.
bool match_delimiter(const MessagePartState& s, std::string_view line, std::size_t& level, bool& closing) {
    if (s.frames.empty() || line.size() < 2 || line[0] != '-' || line[1] != '-') return false;
    const std::string_view t = trim_blanks(line);
    // Searched from the innermost level outwards. An outer delimiter also matches while inner
    // levels are open, which copes with an inner multipart that lacks its closing line.
    for (std::size_t i = s.frames.size(); i-- > 0;) {
        const std::string& d = s.frames[i].delimiter;
        if (t.size() >= d.size() && t.substr(0, d.size()) == d) {
            const std::string_view rest = t.substr(d.size());
            // The remainder must be empty or "--". With the boundaries abc and abc1 both open, the
            // line --abc1 leaves "1" against the first and matches only the second.
            if (rest.empty() || rest == "--") {
                level = i;
                closing = !rest.empty();
                return true;
            }
        }
    }
    return false;
}

void file_line(MessageProcessor& p, std::string_view line) {
    MessagePartState& s = *p.state;
    if (s.file_encoding == 3) {
        if (trim_blanks(line) == "end") {
            // finish_body sets the body to Skip, so Text has to be set after it for the message
            // text behind the uuencoded file to be shown.
            finish_body(p);
            s.body = BodyKind::Text;
            return;
        }
        if (line.empty()) return;
        uu_decode_line(line, s.decoded);
    } else if (s.file_encoding == 2) {
        if (line.empty()) return;
        base64_decode_line(s.b64, line, s.decoded);
    } else {
        // An empty line is not skipped here as it is for the other two encodings, since in
        // quoted-printable it is a line break of the data.
        qp_decode_line(line, s.decoded);
    }
    attachment_write(s.file, s.decoded);
    s.decoded.clear();
}

}  // namespace

void header_line(MessageProcessor& p, std::string_view line, std::string_view trimmed) {
    MessagePartState& s = *p.state;
    if (trimmed.empty()) {
        complete_header(p);
        return;
    }
    // The fold is recognised on the untrimmed line. A folded line is never searched for a name, so
    // " note: x" extends the current header.
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::size_t colon = 0;
    std::string name = folded ? "" : header_name_of(line, colon);
    if (name.empty()) {
        // A continuation line (or a line without a name): it extends the header being read.
        // A header may be folded over many lines, but not without end.
        if (!s.header_name.empty() && s.header_value.size() < kHeaderValueMax) {
            s.header_value.push_back(' ');
            // The blank is already counted in the size. At kHeaderValueMax - 1 it fills the last
            // place and substr takes 0 characters, so the subtraction cannot wrap.
            s.header_value.append(trimmed.substr(0, kHeaderValueMax - s.header_value.size()));
        }
        return;
    }
    complete_header(p);
    s.header_name = std::move(name);
    s.header_value = std::string(trim_blanks(line.substr(colon + 1)));
}

// Chooses what happens to the body that follows. The order of the tests matters: a multipart opens
// a level, a further part of an alternative is skipped, an encoded attachment goes to a file, and
// what remains is shown as text.
void end_of_headers(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    const bool top = s.top_headers;
    s.top_headers = false;
    PartInfo& part = s.part;
    s.b64 = Base64State{};
    s.pending.clear();
    if (part.type.empty()) part.type = "text/plain";
    // Without a boundary no delimiter could ever be matched, so such a part opens no level.
    if (part.type.rfind("multipart/", 0) == 0 && !part.boundary.empty() && s.frames.size() < kMultipartDepthMax) {
        s.frames.push_back({"--" + part.boundary, part.type == "multipart/alternative", false});
        // The preamble of the message itself is shown, that of an inner level is not.
        s.body = top ? BodyKind::Text : BodyKind::Skip;
        return;
    }
    // Only the innermost level is asked. With text/plain followed by text/html, the first sets
    // shown_one and the second is skipped.
    if (!s.frames.empty() && s.frames.back().alternative) {
        if (s.frames.back().shown_one) {
            s.body = BodyKind::Skip;
            return;
        }
        s.frames.back().shown_one = true;
    }
    const bool text = part.type.rfind("text/", 0) == 0 || part.type.rfind("message/", 0) == 0;
    // Text goes to a file only if it is marked as an attachment and has a name. So base64
    // image/png is saved, and base64 text/html without a disposition is shown. A part with
    // encoding 0 is shown in either case, because the next test requires an encoding.
    const bool to_file = !text || (part.attachment_disposition && !part.name.empty());
    if (to_file && part.encoding != 0 && p.mode == MessageMode::Display) {
        open_attachment(p, part.name, part.encoding, "b64");
        return;
    }
    s.body = part.encoding == 1 ? BodyKind::TextQuoted : part.encoding == 2 ? BodyKind::TextBase64 : BodyKind::Text;
}

void start_uuencoded(MessageProcessor& p, std::string_view trimmed) {
    // Drops the six characters of "begin ". The caller must pass at least that many, as substr
    // throws beyond the end. For "begin 644 a.txt" the octal mode is then skipped, leaving a.txt.
    std::string_view rest = trim_blanks(trimmed.substr(6));
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '7') ++i;
    const std::string name = bytes_to_utf8(trim_blanks(rest.substr(i)));
    open_attachment(p, name, 3, "uue");
}

void body_line(MessageProcessor& p, std::string_view line) {
    MessagePartState& s = *p.state;
    std::size_t level = 0;
    bool closing = false;
    // Delimiters are tested before the body kind, so they also end a file and a skipped part.
    if (match_delimiter(s, line, level, closing)) {
        // This must come before s.part is reset below, since text still pending is converted with
        // the old part's charset.
        finish_body(p);
        // Closes the levels inside the matched one: with two open, a delimiter of level 0 leaves
        // one. A closing delimiter then removes that one too.
        s.frames.resize(level + 1);
        if (closing) {
            s.frames.pop_back();
            if (s.frames.empty()) {
                show_text(p, trim_blanks(line));  // the last closing delimiter stays visible
                s.body = BodyKind::Text;
            } else {
                s.body = BodyKind::Skip;  // an inner level's epilogue
            }
            return;
        }
        s.in_headers = true;
        // A fresh PartInfo clears the seen flags along with the values. Otherwise the next part's
        // Content-Type would be ignored and the old one used.
        s.part = PartInfo{};
        s.body = BodyKind::Skip;
        return;
    }
    switch (s.body) {
    case BodyKind::Skip:
        return;
    case BodyKind::File:
        file_line(p, line);
        return;
    case BodyKind::Text:
        if (!p.truncated) show_text(p, charset_to_utf8(line, s.part.charset));
        return;
    case BodyKind::TextQuoted:
        // Nothing more can be shown, so the rest of the part is not decoded.
        if (p.truncated) return;
        qp_decode_line(line, s.pending);
        show_pending_lines(p);
        return;
    case BodyKind::TextBase64:
        if (p.truncated) return;
        base64_decode_line(s.b64, line, s.pending);
        show_pending_lines(p);
        return;
    }
}

// Ends the current body, whichever kind it is: leftover text is shown, and an open file is closed
// and reported. With nothing held it only resets the decoder state.
void finish_body(MessageProcessor& p) {
    MessagePartState& s = *p.state;
    if (!s.pending.empty()) {
        show_pending_lines(p);
        // What is left after the complete lines is a last line without LF.
        if (!s.pending.empty() && !p.truncated) show_text(p, charset_to_utf8(s.pending, s.part.charset));
        s.pending.clear();
    }
    if (s.body == BodyKind::File) {
        if (s.file.open()) {
            attachment_write(s.file, s.decoded);
            // The file counts as saved only after a successful close.
            if (attachment_close(s.file)) {
                p.attachments.push_back(s.file.path);
                p.attachment_name = s.file.path;
                p.attachment_saved = true;
                // A message that is nothing but the file says so only in the prompt.
                if (!(s.frames.empty() && s.file_encoding != 3)) show_raw(p, "\r\nAttachment saved as: " + s.file.path + "\r\n");
            } else {
                p.attachment_failures.push_back(s.file.given_name);
                show_raw(p, "\r\nAttachment not saved: " + s.file.given_name + "\r\n");
            }
        }
        // Reset only after the path and given name above have been used.
        s.file = AttachmentFile{};
        p.mode = s.saved_mode;
        s.body = BodyKind::Skip;
    }
    s.decoded.clear();
    s.b64 = Base64State{};
}
