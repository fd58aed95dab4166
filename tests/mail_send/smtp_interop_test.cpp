// Sending to aiosmtpd (its storing handler), each stored message read back with Python's
// email package: addresses, subject, a zoned date, UTF-8 text with and without 8BITMIME,
// attachments equal to their files.
#include "mail/send/smtp_client.h"

#include "tests/mail_mime/run_tool.h"
#include "tests/mail_send/smtp_peers.h"
#include "tests/mail_send/smtp_test_env.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ctime>
#include <random>

using mailtest::Aiosmtpd;
using mailtest::SmtpEnv;

namespace {

// The script's output goes to a fixed file name that the next call overwrites, so the result is
// parsed at once. If the tool fails, the output is not valid JSON and the returned object is
// empty, which makes the callers' checks fail instead of crashing.
QJsonObject read_back(const std::string& eml, const std::string& dir) {
    const std::string out = dir + "/read_back.json";
    EXPECT_EQ(mailtest::run_tool({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/mail_send/read_back.py", eml}, "", out), 0);
    return QJsonDocument::fromJson(QByteArray::fromStdString(test::read_file(out))).object();
}

// A missing key or a value that is not an array gives an empty list.
std::vector<std::string> strings(const QJsonValue& v) {
    std::vector<std::string> out;
    for (const auto& x : v.toArray()) out.push_back(x.toString().toStdString());
    return out;
}

std::string str(const QJsonObject& o, const char* key) { return o[key].toString().toStdString(); }

// Lets binary data be compared with the JSON text, which cannot carry raw bytes. The loop variable
// is unsigned so that the shift stays within 0 to 15: byte C3 gives 12 and 3, hence "c3".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct Stored {
    QJsonObject parsed;
    std::string raw, envelope;
};

// Member order matters: the server needs the spool directory and env needs the server's port, and
// C++ initialises members in the order declared. The bool parameter says whether the server offers
// 8BITMIME.
struct SmtpToAiosmtpd : ::testing::TestWithParam<bool> {
    test::TempDir spool_dir;
    Aiosmtpd server{spool_dir.str() + "/spool", GetParam()};
    SmtpEnv env{server.port()};

    // Sends and waits for the stored message number n.
    Stored send(const std::string& to, const std::string& cc, const std::string& subject, std::optional<std::string> body,
                const std::string& attachment = "", AttachMethod method = AttachMethod::Text, std::size_t n = 1) {
        EXPECT_TRUE(server.running()) << server.error();
        EXPECT_EQ(smtp_send(env.caller, to, cc, subject, std::move(body), attachment, method, true, false), 1);
        // Both results and stored files are counted from the start of the test, so a second send
        // in the same test must pass n = 2, or it would read the first message again.
        EXPECT_EQ(env.wait_done(n), 0);
        const auto files = server.wait_for_messages(n);
        Stored s;
        // Returning an empty record avoids indexing past the list; the caller's checks then fail
        // on empty values.
        if (files.size() < n) return s;
        const std::string eml = files[n - 1];
        s.raw = test::read_file(eml);
        // Swaps the four characters of the ".eml" ending for ".env", the file beside it that holds
        // the envelope.
        s.envelope = test::read_file(eml.substr(0, eml.size() - 4) + ".env");
        s.parsed = read_back(eml, env.dir.str());
        return s;
    }
};

TEST_P(SmtpToAiosmtpd, AddressesSubjectZonedDateAndBodyReadBack) {
    const std::time_t sent = std::time(nullptr);
    // Recipients are separated by a comma and by a line break, and both must work. The body has
    // lines starting with dots, which need doubling in transit, and lacks a final line break.
    const Stored s = send("Ann Example <ann@example.org>, bob@example.org\ncarol@example.org", "dave@example.org",
                          "status report", std::string("first line\n.\n..two dots\nlast line without break"));
    const QJsonObject& m = s.parsed;
    EXPECT_EQ(strings(m["to"]), (std::vector<std::string>{"ann@example.org", "bob@example.org", "carol@example.org"}));
    EXPECT_EQ(strings(m["cc"]), std::vector<std::string>{"dave@example.org"});
    EXPECT_EQ(str(m, "subject"), "status report");
    EXPECT_EQ(str(m, "from"), "Tester <tester@example.org>");
    EXPECT_TRUE(m["date_aware"].toBool());
    // Allows a minute between the clock read above and the header. A wrong zone offset would be
    // off by far more than that.
    EXPECT_LE(std::abs(m["date_epoch"].toDouble() - static_cast<double>(sent)), 60.0);
    // The dots are back to their original number, and the only change is the line break added at
    // the end.
    EXPECT_EQ(str(m, "body"), "first line\n.\n..two dots\nlast line without break\n");
    EXPECT_FALSE(str(m, "message_id").empty());
    EXPECT_EQ(m["defects"].toInt(), 0);
    EXPECT_FALSE(m["bare_lf"].toBool());
    EXPECT_NE(s.envelope.find("MAIL FROM:tester@example.org"), std::string::npos) << s.envelope;
    EXPECT_EQ(s.envelope.find("BODY=8BITMIME") != std::string::npos, GetParam()) << s.envelope;
    // dave is only in Cc but needs an envelope recipient as well, or he would get nothing.
    for (const char* r : {"ann", "bob", "carol", "dave"})
        EXPECT_NE(s.envelope.find(std::string("RCPT TO:") + r + "@example.org\n"), std::string::npos) << r;
}

TEST_P(SmtpToAiosmtpd, Utf8SubjectNamesAndBodyReadBackTheSame) {
    const std::string subject = "Caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 of a subject long enough to be folded in two";
    // The literal is split before "e," because a hex escape takes in as many hex digits as follow,
    // so "\x9Fe" would be read as one number. The run of 100 x exceeds the 76 characters of a
    // quoted-printable line and so forces a soft break.
    const std::string body = "Gr\xC3\xBC\xC3\x9F" "e,\n\xE2\x82\xAC 10\n" + std::string(100, 'x') + "\xC3\xA9\n";
    const Stored s = send("Jos\xC3\xA9 M\xC3\xBCller <jose@example.org>", "", subject, body);
    const QJsonObject& m = s.parsed;
    EXPECT_EQ(str(m, "subject"), subject);
    EXPECT_EQ(strings(m["to_names"]), std::vector<std::string>{"Jos\xC3\xA9 M\xC3\xBCller"});
    EXPECT_EQ(str(m, "body"), body);
    EXPECT_EQ(m["defects"].toInt(), 0);
    const bool eight_bit_bytes = std::any_of(s.raw.begin(), s.raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
    EXPECT_EQ(eight_bit_bytes, GetParam());  // without 8BITMIME the text travels quoted-printable
}

TEST_P(SmtpToAiosmtpd, HeaderInjectionFromPastedTextStaysInOneField) {
    const Stored s = send("ann@example.org", "", "hello\r\nBcc: victim@example.org", std::string("body\n"));
    // Carriage return and line feed each become a space, hence the two spaces, and the pasted
    // "Bcc:" remains part of the subject.
    EXPECT_EQ(str(s.parsed, "subject"), "hello  Bcc: victim@example.org");
    EXPECT_EQ(s.raw.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(s.envelope.find("victim"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EightBitMime, SmtpToAiosmtpd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "With8BitMime" : "Without8BitMime"; });

struct Attachments : SmtpToAiosmtpd {
    std::string data;
    std::string path;
    // Runs after the fixture's members are built, so env.dir already exists.
    void SetUp() override {
        // A fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 gen(5);
        // The size is no multiple of the encoders' groups: 200003 leaves 2 bytes over in base64's
        // groups of 3, and 23 in uuencode's lines of 45, so the short last group is tested too.
        data.resize(200003);
        for (auto& c : data) c = static_cast<char>(gen());
        path = env.dir.str() + "/r\xC3\xA9sultats.bin";
        test::write_file(path, data);
    }
};

TEST_P(Attachments, Base64WithAndWithoutBodyEqualsTheFile) {
    Stored s = send("ann@example.org", "", "with body", std::string("see attached\n"), path, AttachMethod::Base64, 1);
    ASSERT_EQ(s.parsed["attachments"].toArray().size(), 1);
    QJsonObject a = s.parsed["attachments"].toArray()[0].toObject();
    EXPECT_EQ(str(a, "name"), "r\xC3\xA9sultats.bin");
    EXPECT_EQ(str(a, "hex"), hex(data));
    EXPECT_EQ(str(s.parsed, "body"), "see attached\n");
    // An encoded attachment adds " (Enclosure)" to the subject, while the text attachment in the
    // next test leaves it alone.
    EXPECT_EQ(str(s.parsed, "subject"), "with body (Enclosure)");

    // nullopt means no body at all, which differs from an empty one; the file must still arrive as
    // an attachment.
    s = send("ann@example.org", "", "no body", std::nullopt, path, AttachMethod::Base64, 2);
    ASSERT_EQ(s.parsed["attachments"].toArray().size(), 1);
    a = s.parsed["attachments"].toArray()[0].toObject();
    EXPECT_EQ(str(a, "hex"), hex(data));
    EXPECT_EQ(s.parsed["defects"].toInt(), 0);
}

TEST_P(Attachments, TextFileAndUuencodedFileArriveWhole) {
    const std::string text_path = env.dir.str() + "/notes.txt";
    const std::string text = "line one\n.starts with a dot\nnon-ASCII: \xC3\xA9\xC3\xA8\n";
    test::write_file(text_path, text);
    Stored s = send("ann@example.org", "", "text", std::string("body first\n"), text_path, AttachMethod::Text, 1);
    ASSERT_EQ(s.parsed["attachments"].toArray().size(), 1);
    EXPECT_EQ(str(s.parsed["attachments"].toArray()[0].toObject(), "hex"), hex(text));
    EXPECT_EQ(str(s.parsed, "subject"), "text");

    s = send("ann@example.org", "", "uu", std::string("body first\n"), path, AttachMethod::Uuencode, 2);
    // A uuencoded file travels inside the plain message text, so no MIME header may claim
    // otherwise.
    EXPECT_EQ(s.raw.find("Mime-Version"), std::string::npos);
    EXPECT_NE(s.raw.find("\r\nbody first\r\n--------- (...) --- Cut Here --- (...) ---------\r\nbegin 644 r\xC3\xA9sultats.bin\r\n"),
              std::string::npos);
    // The lone backtick is uuencode's line of length zero, which has to come before "end".
    EXPECT_NE(s.raw.find("\r\n`\r\nend\r\n"), std::string::npos);
    const std::string eml = server.wait_for_messages(2)[1];
    const std::string out = env.dir.str() + "/uu.out";
    // uudecode skips everything ahead of the "begin" line, so it can be given the stored message
    // with headers and body.
    ASSERT_EQ(mailtest::run_tool({"uudecode", "-o", out, eml}), 0);
    EXPECT_EQ(test::read_file(out), data);
}

TEST_P(Attachments, UnreadableAttachmentFailsTheSend) {
    // The start still succeeds with 1; the missing file is only reported through the result and a
    // status text.
    EXPECT_EQ(smtp_send(env.caller, "ann@example.org", "", "x", std::string("b"), env.dir.str() + "/missing.bin",
                        AttachMethod::Base64, true, false),
              1);
    EXPECT_EQ(env.wait_done(), 1);
    EXPECT_TRUE(env.saw_status("Error opening binary attachment"));
    // That nothing arrives can only be shown by waiting for a while, so this uses a short limit.
    EXPECT_TRUE(server.wait_for_messages(1, 300).empty());
}

INSTANTIATE_TEST_SUITE_P(EightBitMime, Attachments, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "With8BitMime" : "Without8BitMime"; });

TEST(SmtpAutoReply, GoesFromTheNullPathMarkedAutoSubmittedWithoutBoxes) {
    test::TempDir spool;
    Aiosmtpd server(spool.str() + "/spool");
    ASSERT_TRUE(server.running()) << server.error();
    SmtpEnv env(server.port());
    const std::string text = env.dir.str() + "/vacation.msg";
    test::write_file(text, "Away until Monday.\n");
    std::vector<std::string> boxes;
    test::BoxScript script([&](const BoxRecord& box) {
        boxes.push_back(box.text);
        return 0;
    });
    EXPECT_EQ(smtp_send_auto_reply("", "Re: hello", text), 0);  // no recipient: a log line, no box
    ASSERT_EQ(smtp_send_auto_reply("ann@example.org", "Re: hello", text), 1);
    // The previous reply is still in progress because nothing has pumped events since, so this one
    // is dropped rather than queued.
    EXPECT_EQ(smtp_send_auto_reply("bob@example.org", "Re: hello", text), 0);  // busy: dropped
    const auto files = server.wait_for_messages(1);
    ASSERT_EQ(files.size(), 1u);
    const std::string raw = test::read_file(files[0]);
    const std::string envelope = test::read_file(files[0].substr(0, files[0].size() - 4) + ".env");
    // The empty reverse path keeps bounces and other automatic replies from being sent back, which
    // could loop.
    EXPECT_NE(envelope.find("\nMAIL FROM:<> "), std::string::npos) << envelope;
    EXPECT_NE(raw.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\r\n\r\nAway until Monday.\r\n"), std::string::npos) << raw;
    // The server may have stored the message before the client finished its dialogue, so a late
    // box could still appear until the client is idle.
    test::pump_until([] { return !smtp_busy(); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(env.logged("automatic") || env.logged("dropped"));
}

TEST(SmtpLocalPorts, TwentyTwoMessagesInARowAllArrive) {
    test::TempDir spool;
    Aiosmtpd server(spool.str() + "/spool");
    ASSERT_TRUE(server.running()) << server.error();
    SmtpEnv env(server.port());
    // Without keep_open each message needs its own connection. The local ports 700 to 720 are 21
    // in number, so 22 messages are enough to come round to one used shortly before.
    for (std::size_t i = 1; i <= 22; ++i) {
        ASSERT_EQ(smtp_send(env.caller, "ann@example.org", "", "n" + std::to_string(i), std::string("x\n"), "",
                            AttachMethod::Text, true, false),
                  1)
            << i;
        ASSERT_EQ(env.wait_done(i), 0) << i;
    }
    EXPECT_EQ(server.wait_for_messages(22).size(), 22u);
}

}  // namespace
