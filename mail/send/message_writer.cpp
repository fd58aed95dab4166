/*
 * Writes a mail message or a news article as a stream of bytes into a sink. The two writers put
 * their own header fields into an Out and hand the rest to write_content, which picks the layout
 * from the body, the attachment and its method. Texts pass through put_text and binary files
 * through the base64 or uuencode writer, while Out doubles leading dots, gathers pieces and
 * remembers a failed sink. The slot versions at the end supply a sink that writes to a connection,
 * and post an error text to the status window. The single "." line that ends the data is not
 * written here.
 */
#include "mail/send/message_writer.h"

#include "comm/comm.h"
#include "mail/mime/decoders.h"
#include "mail/send/header_encoding.h"
#include "mail/send/smtp_client.h"
#include "platform/strings.h"
#include "shell/text_helpers.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr char kCutLine[] = "--------- (...) --- Cut Here --- (...) ---------\r\n";

// Output in pieces, with the SMTP/NNTP/POP3 transparency rule: a '.' starting a line is doubled.
class Out {
public:
    // A piece goes out once the buffer reaches 64 KB; a doubled dot can take it one byte past,
    // which the spare room covers. The sink is held by reference and must outlive this object.
    explicit Out(const MessageSink& sink) : sink_(sink) { buffer_.reserve(kPieceBytes + 1024); }
    void put(std::string_view s) {
        for (const char c : s) {
            // line_start_ carries over between calls, so a dot that opens one put is doubled when
            // the previous put ended with a line break.
            if (line_start_ && c == '.') buffer_.push_back('.');
            buffer_.push_back(c);
            line_start_ = c == '\n';
            if (buffer_.size() >= kPieceBytes && !flush()) return;
        }
    }
    bool flush() {
        // After one failure the sink is not called again and later pieces are dropped, so callers
        // may go on writing and look at the result at the end.
        if (!failed_ && !buffer_.empty() && !sink_(buffer_)) failed_ = true;
        buffer_.clear();
        return !failed_;
    }
    bool failed() const { return failed_; }

private:
    const MessageSink& sink_;
    std::string buffer_;
    bool line_start_ = true;
    bool failed_ = false;
};

bool read_whole_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// How a text (body or text file) travels: its charset label and transfer encoding.
struct TextForm {
    bool eight_bit = false;  // holds bytes of 128 or more
    bool quoted = false;     // sent quoted-printable (8-bit text on a 7-bit path)
    std::string charset;
};

TextForm text_form(std::string_view text, bool seven_bit) {
    TextForm f;
    f.eight_bit = !is_ascii(text);
    f.quoted = f.eight_bit && seven_bit;
    // Text that is not valid UTF-8 is labelled iso-8859-1, which has a character for each byte
    // value.
    f.charset = !f.eight_bit ? "us-ascii" : is_valid_utf8(text) ? "utf-8" : "iso-8859-1";
    return f;
}

// Content-Type and Content-Transfer-Encoding of a text part (or of a single-part message).
std::string text_headers(const TextForm& f) {
    if (!f.eight_bit) return load_string(502);
    return "Content-Type: text/plain; charset=\"" + f.charset + "\"\r\n" +
           (f.quoted ? std::string("Content-Transfer-Encoding: quoted-printable\r\n") : load_string(505));
}

void put_quoted_line(Out& out, std::string_view line) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        // A blank or tab at the end of a line could be stripped on the way, so there it becomes
        // =20 or =09.
        const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        const std::size_t width = plain ? 1 : 3;
        // Stopping at 75 leaves room for the "=" of a soft break, so no line passes 76 characters.
        // At column 73 an "=E9" would reach 76 and moves whole to the next line.
        if (column + width > 75) {
            encoded += "=\r\n";
            column = 0;
        }
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('=');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
        column += width;
    }
    encoded += "\r\n";
    out.put(encoded);
}

// Text with CR dropped and LF as CR LF, ending with a line break; quoted-printable when
// the form says so.
void put_text(Out& out, std::string_view text, const TextForm& f) {
    std::string line;
    const auto end_line = [&] {
        if (f.quoted) put_quoted_line(out, line);
        else {
            line += "\r\n";
            out.put(line);
        }
        line.clear();
    };
    for (const char c : text) {
        // Dropping CR makes texts with LF and with CR LF come out alike; a CR on its own vanishes
        // without breaking the line.
        if (c == '\r') continue;
        if (c == '\n') end_line();
        else line.push_back(c);
    }
    if (!line.empty()) end_line();
}

bool put_base64_file(Out& out, int fd) {
    constexpr std::size_t kLineBytes = 57;  // 19 groups: 76 characters
    std::string data(kLineBytes * 1024, '\0');
    std::string text;
    std::size_t held = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, data.data() + held, data.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        const bool at_end = n <= 0;
        held += n > 0 ? static_cast<std::size_t>(n) : 0;
        // Before the end of the file only whole groups of 57 bytes are encoded, since a shorter
        // one could put "=" padding in the middle of the data. With 100 bytes held, 57 go out and
        // 43 wait for the next read.
        std::size_t usable = at_end ? held : held - held % kLineBytes;
        text.clear();
        for (std::size_t i = 0; i < usable; i += kLineBytes) {
            const std::size_t len = std::min(kLineBytes, usable - i);
            base64_encode_append(std::string_view(data).substr(i, len), text);
            text += "\r\n";
        }
        out.put(text);
        if (out.failed()) return false;
        // The rest moves to the front, and the resize restores the room that erase took, so the
        // next read lands right behind the held bytes.
        data.erase(0, usable);
        data.resize(kLineBytes * 1024);
        held -= usable;
        if (at_end) break;
    }
    return ok;
}

// Zero is written as a backquote rather than a blank, which could be stripped at the end of a
// line; decoders read both as 0.
char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

bool put_uuencoded_file(Out& out, int fd, const std::string& name) {
    out.put(kCutLine);
    out.put("begin 644 " + name + "\r\n");
    std::string data;
    char buffer[45 * 1024];
    bool ok = true;
    // Without all, only full lines of 45 bytes are encoded and the remainder stays in data for the
    // next block; with all, a short last line goes out too.
    const auto encode_lines = [&](bool all) {
        std::string text;
        std::size_t i = 0;
        for (; i + 45 <= data.size() || (all && i < data.size()); i += 45) {
            const std::size_t len = std::min<std::size_t>(45, data.size() - i);
            // The first character counts the bytes of the line: 45 gives 'M', and a full line has
            // 61 characters.
            text.push_back(uu_char(static_cast<unsigned>(len)));
            for (std::size_t k = 0; k < len; k += 3) {
                // Missing bytes of the last group count as zeros, and the line's count tells the
                // decoder to drop them. "Cat" (67, 97, 116) splits into 16, 54, 5, 52 and is
                // written as 0V%T.
                unsigned char g[3] = {0, 0, 0};
                for (std::size_t j = 0; j < 3 && k + j < len; ++j) g[j] = static_cast<unsigned char>(data[i + k + j]);
                text.push_back(uu_char(g[0] >> 2u));
                text.push_back(uu_char((g[0] & 3u) << 4 | g[1] >> 4));
                text.push_back(uu_char((g[1] & 15u) << 2 | g[2] >> 6));
                text.push_back(uu_char(g[2] & 63u));
            }
            text += "\r\n";
        }
        // After a short last line i lies past the end of data; erase stops at the end by itself.
        data.erase(0, i);
        out.put(text);  // a line counting 14 bytes starts with '.': Out doubles it
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        encode_lines(false);
        if (out.failed()) return false;
    }
    encode_lines(true);
    // A line with a count of zero closes the data before "end".
    out.put("`\r\nend\r\n");
    return ok;
}

// The name of the attached file as the message names it: after the last '/', '\\' or ':'.
std::string attachment_label(const std::string& path) {
    // Separators of all three kinds count on any system, so C:\tmp\a.gif is named a.gif.
    const std::size_t cut = path.find_last_of("/\\:");
    return header_safe(cut == std::string::npos ? path : path.substr(cut + 1));
}

std::string binary_part_headers(const std::string& name) {
    return "Content-Type: application/octet-stream; " + mime_parameter("name", name) + "\r\n" +
           "Content-Disposition: attachment; " + mime_parameter("filename", name) + "\r\n" + load_string(503);
}

// Everything after the header section's own fields: MIME headers, the trailing header
// fields, the body and the attachment. `trailer` goes between the MIME headers and the
// empty line.
struct Content {
    // The strings are only referenced, so they must stay alive and unchanged until write_content
    // returns.
    const std::optional<std::string>& body;
    bool seven_bit;
    const std::string& attachment;
    AttachMethod method;
};

int write_content(Out& out, const Content& c, const std::string& trailer, std::string* error) {
    const bool has_body = c.body.has_value();
    const bool body_text = has_body && !c.body->empty();
    const bool has_attachment = !c.attachment.empty();
    // A body that is present but empty still makes the message multipart, though no text part is
    // written for it; without a body the attachment is the whole content.
    const bool multipart = has_body && has_attachment && c.method != AttachMethod::Uuencode;
    const TextForm body_form = text_form(has_body ? *c.body : std::string(), c.seven_bit);

    // The attachment is read (text) or opened (binary) before anything goes out, so an
    // unreadable file fails the message before a half of it is sent.
    std::string text_file;
    TextForm file_form;
    int fd = -1;
    if (has_attachment && c.method == AttachMethod::Text) {
        // Out does not flush when it is destroyed, so after this return the header fields still in
        // its buffer are never sent.
        if (!read_whole_file(c.attachment, text_file)) {
            if (error) *error = "Error opening text attachment";
            return 0;
        }
        // A DOS end-of-file mark at the very end is not part of the text.
        if (!text_file.empty() && text_file.back() == 26) text_file.pop_back();
        file_form = text_form(text_file, c.seven_bit);
    } else if (has_attachment) {
        fd = ::open(c.attachment.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (error) *error = "Error opening binary attachment";
            return 0;
        }
    }
    const std::string name = attachment_label(c.attachment);

    // A uuencoded attachment follows the body as plain text, so with an ASCII body no MIME headers
    // are written at all.
    if (has_body && has_attachment && c.method == AttachMethod::Uuencode) {
        if (body_form.eight_bit) out.put(load_string(500) + text_headers(body_form));
    } else {
        out.put(load_string(500));
        // In a multipart message the parts name their own types later, each behind string 506.
        if (multipart) out.put(load_string(501));
        else if (has_attachment && c.method == AttachMethod::Base64) out.put(binary_part_headers(name));
        else if (has_attachment && c.method == AttachMethod::Text && !has_body) out.put(text_headers(file_form));
        else if (has_attachment && c.method == AttachMethod::Uuencode) out.put(load_string(502) + load_string(504));
        else out.put(text_headers(body_form));
    }
    // The trailer brings its own line breaks. The empty line after it ends the header section, so
    // a new header field must be put before this point.
    out.put(trailer);
    out.put("\r\n");
    if (body_text) {
        if (multipart) out.put(load_string(506) + text_headers(body_form) + "\r\n");
        put_text(out, *c.body, body_form);
    }
    bool ok = true;
    if (has_attachment) {
        if (c.method == AttachMethod::Text) {
            if (multipart) out.put(load_string(506) + text_headers(file_form) + "\r\n");
            put_text(out, text_file, file_form);
        } else {
            if (multipart) out.put(load_string(506) + binary_part_headers(name) + "\r\n");
            ok = c.method == AttachMethod::Base64 ? put_base64_file(out, fd) : put_uuencoded_file(out, fd, name);
            ::close(fd);
            // A failed sink leaves error as it was; only trouble with reading the file is put into
            // words.
            if (!ok && !out.failed() && error) *error = "Error opening binary attachment";
        }
        if (multipart) out.put(load_string(507));
    }
    // Earlier output may still sit in the buffer, so success is known only after this flush.
    if (!out.flush()) return 0;
    return ok ? 1 : 0;
}

std::string domain_of(const std::string& from) {
    const std::string address = extract_address(from);
    const std::size_t at = address.rfind('@');
    return at == std::string::npos ? "" : address.substr(at + 1);
}

}  // namespace

AttachMethod attach_method_named(std::string_view name) {
    if (name == "Binary - MIME") return AttachMethod::Base64;
    if (name == "Binary - UUencode") return AttachMethod::Uuencode;
    // An unknown name counts as text.
    return AttachMethod::Text;
}

bool attachment_of_box(const std::string& box_text, std::string& path) {
    path.clear();
    // An empty box or "None" in any case succeeds with an empty path, which the writers take as no
    // attachment; false means that the name is not a regular file.
    if (box_text.empty() || strcasecmp(box_text.c_str(), "None") == 0) return true;
    struct stat st {};
    if (::stat(box_text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    path = box_text;
    return true;
}

int write_mail_message(const OutgoingMessage& m, const MessageSink& sink, std::string* error) {
    Out out(sink);
    std::string fqdn = local_fqdn();
    // The message id needs a domain: the host's full name or, failing that, what follows the '@'
    // of the sender. If both are empty, new_message_id uses its own default.
    if (fqdn.empty()) fqdn = domain_of(m.from);
    out.put(address_header("From", m.from));
    out.put("Date: " + rfc5322_date(std::time(nullptr)) + "\r\n");
    out.put(address_header("To", m.to));
    if (!split_addresses(m.cc).empty()) out.put(address_header("Cc", m.cc));
    if (!header_safe(m.subject).empty()) {
        // Only the binary methods add the mark, and an empty subject gets no Subject field even
        // with an attachment.
        const bool enclosure = !m.attachment.empty() && m.method != AttachMethod::Text;
        out.put(unstructured_header("Subject", header_safe(m.subject) + (enclosure ? " (Enclosure)" : "")));
    }
    out.put("Message-ID: " + new_message_id(fqdn) + "\r\n");
    if (m.auto_reply) out.put("Auto-Submitted: auto-replied\r\n");
    const std::string trailer = "Reply-To: " + header_safe(extract_address(m.from)) + "\r\n" + "X-Mailer: " +
                                load_string(100) + " (v4.00.02)\r\n";
    return write_content(out, {m.body, m.seven_bit, m.attachment, m.method}, trailer, error);
}

int write_news_article(const OutgoingArticle& a, const MessageSink& sink, std::string* error) {
    Out out(sink);
    out.put(address_header("From", a.from));
    out.put("Newsgroups: " + header_safe(a.newsgroups) + "\r\n");
    out.put(unstructured_header("Subject", a.subject));
    const auto optional = [&](const char* name, const std::string& value) {
        // The test looks at the cleaned value, so a field of nothing but blanks or line breaks is
        // left out too.
        if (!header_safe(value).empty()) out.put(unstructured_header(name, value));
    };
    optional("Followup-To", a.followup_to);
    optional("Organization", a.organization);
    optional("Distribution", a.distribution);
    optional("Keywords", a.keywords);
    optional("References", a.references);
    const std::string trailer = "X-Mailer: <" + load_string(100) + ">\r\n";
    return write_content(out, {a.body, a.seven_bit, a.attachment, a.method}, trailer, error);
}

namespace {

MessageSink slot_sink(int slot) {
    return [slot](std::string_view bytes) {
        // A negative result stops the message. Pumping after each piece keeps the windows running
        // during a long send, but their handlers then run in the middle of the write and must not
        // change or free the message.
        if (comm_write_blk(slot, bytes.data(), static_cast<int>(bytes.size())) < 0) return false;
        pump_messages();
        return true;
    };
}

int report(Hwnd status_window, int result, const std::string& error) {
    // A broken connection sets no error text, so nothing is posted for it and the result alone
    // tells.
    if (!result && !error.empty() && status_window) post_message_text(status_window, WM_SMTP_STATUS, 0, error);
    return result;
}

}  // namespace

int mail_write_message(Hwnd status_window, int slot, const OutgoingMessage& message) {
    std::string error;
    // The temporary sink lives until this call returns, which is as long as Out refers to it.
    const int result = write_mail_message(message, slot_sink(slot), &error);
    return report(status_window, result, error);
}

int news_write_article(Hwnd status_window, int slot, const OutgoingArticle& article, std::string* error) {
    std::string text;
    const int result = write_news_article(article, slot_sink(slot), &text);
    // On success the text is empty, so an older error of the caller is cleared.
    if (error) *error = text;
    return report(status_window, result, text);
}
