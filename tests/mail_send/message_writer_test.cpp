// The message and article writer over a byte sink: the forms of the body and attachment,
// transparency, header fields made safe, and failures before anything is half sent.
#include "mail/send/header_encoding.h"
#include "mail/send/message_writer.h"
#include "mail/mime/decoders.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// pieces holds the size of each call to the sink, so a test can tell one large write from several
// small ones.
struct Written {
    int result = 0;
    std::string bytes, error;
    std::vector<std::size_t> pieces;
};

// The sink takes everything and returns true; returning false is how a sink reports a failed
// write.
Written write(const OutgoingMessage& m) {
    Written w;
    w.result = write_mail_message(m, [&](std::string_view b) {
        w.bytes.append(b);
        w.pieces.push_back(b.size());
        return true;
    }, &w.error);
    return w;
}

// Both helpers need the empty line to be there. The header part keeps the CR LF of its last field,
// so each field can be matched with its line end.
std::string headers_of(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& bytes) { return bytes.substr(bytes.find("\r\n\r\n") + 4); }

// No value means a message without a body, which the writer treats differently from one that has
// text.
OutgoingMessage plain(std::optional<std::string> body) {
    OutgoingMessage m;
    m.from = "Ann <ann@example.org>";
    m.to = "bob@example.org";
    m.subject = "hi";
    m.body = std::move(body);
    return m;
}

TEST(MessageWriter, HeaderFieldsInOrderWithTheirFixedTexts) {
    const Written w = write(plain(std::string("x")));
    ASSERT_EQ(w.result, 1);
    // regex_match has to cover the whole header, so an extra, missing or misplaced field fails.
    // Only the date and the Message-ID change between runs and need patterns. Reply-To carries the
    // bare address taken from From.
    EXPECT_TRUE(std::regex_match(headers_of(w.bytes),
                                 std::regex("From: Ann <ann@example.org>\r\n"
                                            "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n"
                                            "To: bob@example.org\r\n"
                                            "Subject: hi\r\n"
                                            "Message-ID: <[0-9a-f]+\\.[0-9a-f]{16}@[^>]+>\r\n"
                                            "Mime-Version: 1.0\r\n"
                                            "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
                                            "Reply-To: ann@example.org\r\n"
                                            "X-Mailer: Tarnvik Internet Utilities \\(v4.00.02\\)\r\n")))
        << w.bytes;
    EXPECT_EQ(body_of(w.bytes), "x\r\n");
}

// In SMTP a line with a single dot ends the message, so a line that begins with a dot gets one
// more: "." becomes ".." and "..two" becomes "...two". A bare line feed becomes CR LF, and a last
// line without an end gets one.
TEST(MessageWriter, BodyLinesAreDotStuffedAndLineEndsMadeCrLf) {
    const Written w = write(plain(std::string(".\n..two\r\nplain\n.lead")));
    EXPECT_EQ(body_of(w.bytes), "..\r\n...two\r\nplain\r\n..lead\r\n");
}

// The pieces are only how the bytes reach the sink; joined, they must give the line back without a
// break in it.
TEST(MessageWriter, LongBodyLineGoesOutWholeInSeveralPieces) {
    const std::string line(200000, 'a');
    const Written w = write(plain(line));
    EXPECT_EQ(body_of(w.bytes), line + "\r\n");
    EXPECT_GT(w.pieces.size(), 1u);
}

TEST(MessageWriter, AddressListsAreJoinedWithCommasAndFolded) {
    OutgoingMessage m = plain(std::string("x"));
    // Commas, a line feed and CR LF all separate addresses here, but the comma inside the quoted
    // name does not.
    m.to = "a@example.org, b@example.org\nc@example.org\r\n\"Doe, John\" <jd@example.org>";
    for (int i = 0; i < 6; ++i) m.to += ", someone.with.a.long.name" + std::to_string(i) + "@example.org";
    m.cc = "Z\xC3\xBC <z@example.org>";
    const std::string h = headers_of(write(m).bytes);
    EXPECT_NE(h.find("To: a@example.org, b@example.org, c@example.org, \"Doe, John\" <jd@example.org>,\r\n "),
              std::string::npos)
        << h;
    // Only the display name is encoded, its bytes 5A C3 BC giving WsO8; the address has to stay
    // readable for the mail servers.
    EXPECT_NE(h.find("Cc: =?utf-8?B?WsO8?= <z@example.org>\r\n"), std::string::npos) << h;
    for (std::size_t start = 0, end; (end = h.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u) << h.substr(start, end - start);
    // Equal counts show that no line feed or carriage return from the address list got through
    // alone, where it could break the header.
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), std::count(h.begin(), h.end(), '\r'));
}

TEST(MessageWriter, AttachmentForms) {
    test::TempDir dir;
    // The quote in the file name has to be escaped with a backslash in the MIME parameters, but it
    // stands as it is on the uuencode begin line.
    const std::string file = dir.str() + "/a\"b.bin";
    test::write_file(file, std::string("\0\1\2", 3) + std::string(14, 'z'));
    OutgoingMessage m = plain(std::nullopt);
    m.attachment = file;

    // Without a body the file takes the place of the text, its type goes into the main header, and
    // the subject gets a suffix.
    m.method = AttachMethod::Base64;  // no body: the whole message is the file
    Written w = write(m);
    EXPECT_NE(w.bytes.find("Subject: hi (Enclosure)\r\n"), std::string::npos);
    EXPECT_NE(w.bytes.find("Mime-Version: 1.0\r\nContent-Type: application/octet-stream; name=\"a\\\"b.bin\"\r\n"
                           "Content-Disposition: attachment; filename=\"a\\\"b.bin\"\r\n"
                           "Content-Transfer-Encoding: Base64\r\n"),
              std::string::npos)
        << w.bytes;
    Base64State st;
    std::string decoded;
    base64_decode_line(st, body_of(w.bytes), decoded);
    EXPECT_EQ(decoded, test::read_file(file));

    m.method = AttachMethod::Uuencode;
    m.body = std::string("see below");
    // The count character is 32 + 14 = 46, a dot, so the data line itself has to be dot-stuffed.
    // That is why the expected head below ends in two dots.
    test::write_file(file, std::string(14, '\xFF'));  // 14 bytes: the count character is '.'
    w = write(m);
    EXPECT_EQ(w.bytes.find("Mime-Version"), std::string::npos);
    const std::string body = body_of(w.bytes);
    const std::string head = "see below\r\n--------- (...) --- Cut Here --- (...) ---------\r\nbegin 644 a\"b.bin\r\n..";
    ASSERT_EQ(body.substr(0, head.size()), head) << body;
    // These ten characters are the end of the data line, the zero-length line and the end line.
    EXPECT_EQ(body.substr(body.size() - 10), "\r\n`\r\nend\r\n");
    // Starts at the second of the two dots, which leaves the data line as it was before stuffing,
    // and stops ahead of the ten closing characters.
    const std::string line = body.substr(head.size() - 1, body.size() - 10 - (head.size() - 1));
    decoded.clear();
    uu_decode_line(line, decoded);
    EXPECT_EQ(decoded, std::string(14, '\xFF')) << line;
}

// The attachment has to be opened before the first byte goes to the sink, or the receiver would be
// left with half a message. The error text depends on whether the file was to go as text or as
// binary.
TEST(MessageWriter, UnreadableAttachmentFailsBeforeAnythingIsSent) {
    OutgoingMessage m = plain(std::string("x"));
    m.attachment = "/nonexistent/file";
    for (AttachMethod method : {AttachMethod::Text, AttachMethod::Base64, AttachMethod::Uuencode}) {
        m.method = method;
        const Written w = write(m);
        EXPECT_EQ(w.result, 0);
        EXPECT_TRUE(w.bytes.empty());
        EXPECT_EQ(w.error, method == AttachMethod::Text ? "Error opening text attachment" : "Error opening binary attachment");
    }
}

// The body is large enough to need several writes. The second one fails, and the count staying at
// 2 shows that the sink is not called again afterwards.
TEST(MessageWriter, FailedWriteStopsTheMessage) {
    std::size_t calls = 0;
    OutgoingMessage m = plain(std::string(300000, 'q'));
    EXPECT_EQ(write_mail_message(m, [&](std::string_view) { return ++calls < 2; }), 0);
    EXPECT_EQ(calls, 2u);
}

TEST(NewsArticle, HeaderAlwaysHasSubjectAndOnlyTheGivenOptionalFields) {
    OutgoingArticle a;
    a.from = "Ann <ann@example.org>";
    a.newsgroups = "comp.misc,alt.test";
    // CR and LF each become a blank, which leaves two in the output. The text after them stays
    // inside the Organization field and cannot start a header line of its own.
    a.organization = "Tarnvik\r\nApproved: yes";
    a.body = std::string("text\n");
    std::string bytes;
    // Subject was not set, yet its line is written with an empty value, while other fields without
    // a value are left out.
    ASSERT_EQ(write_news_article(a, [&](std::string_view b) { bytes.append(b); return true; }), 1);
    EXPECT_EQ(bytes, "From: Ann <ann@example.org>\r\nNewsgroups: comp.misc,alt.test\r\nSubject: \r\n"
                     "Organization: Tarnvik  Approved: yes\r\nMime-Version: 1.0\r\n"
                     "Content-Type: text/plain; charset=\"us-ascii\"\r\nX-Mailer: <Tarnvik Internet Utilities>\r\n\r\n"
                     "text\r\n");
}

// Plain words at either end stay readable, and only the stretch in between is encoded. The 41
// three-byte characters are too many for one encoded word, which may have at most 75 characters,
// so the field has to be folded.
TEST(HeaderEncoding, EncodedWordsStayShortAndKeepCharactersWhole) {
    const std::string subject(60, '\xC3');  // not UTF-8 either way: the bytes are encoded as they are
    std::string s = "\xE2\x82\xAC";
    for (int i = 0; i < 40; ++i) s += "\xE2\x82\xAC";
    const std::string h = unstructured_header("Subject", "price " + s + " end");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(h.rfind("Subject: price\r\n =?utf-8?B?", 0), 0u) << h;
    for (std::size_t start = 0, end; (end = h.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u);
    EXPECT_NE(h.find("?= end\r\n"), std::string::npos) << h;
    // CR, LF and the tab each turn into one blank, and the DEL at the end leaves nothing behind.
    EXPECT_EQ(header_safe("a\r\nb\tc\x7f"), "a  b c");
    // A name outside ASCII takes the extended form, with its charset and percent codes instead of
    // quotes, so the blank has to become %20.
    EXPECT_EQ(mime_parameter("name", "r\xC3\xA9sum\xC3\xA9 1.pdf"), "name*=utf-8''r%C3%A9sum%C3%A9%201.pdf");
}

}  // namespace

#include "mail/send/smtp_reply.h"

namespace {

// The code and the continuation mark are judged apart: "abc-x" continues although its code is -1.
// A code is exactly three digits, so "25" and "2500" both give -1, while "250" with nothing after
// it is complete.
TEST(SmtpReplyLine, CodesAndContinuations) {
    struct Case {
        std::string line;
        bool continues;
        int code;
    } cases[] = {
        {"250", false, 250}, {"250 ok", false, 250}, {"250-8BITMIME", true, 250}, {"25", false, -1},
        {"", false, -1},     {"2500", false, -1},    {"abc-x", true, -1},         {"354 go", false, 354},
    };
    for (const auto& c : cases) {
        const SmtpReplyLine r = smtp_parse_reply_line(c.line);
        EXPECT_EQ(r.continues, c.continues) << c.line;
        EXPECT_EQ(r.code, c.code) << c.line;
    }
}

}  // namespace
