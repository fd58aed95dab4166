// A message read through the session into the message line processor, from dovecot: the
// list shows decoded subjects, the view gets the text, the attachment lands in the save
// folder with the bytes that were sent.
#include "mail/mime/message_line.h"
#include "mail/pop3_session.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(MailThroughTheLineProcessor, ListAndReadAMultipartMessage) {
    mailtest::MailEnv env;
    test::TempDir server_dir;
    mailtest::Dovecot dovecot(server_dir.str());
    const std::string message =
        "From: =?UTF-8?Q?Ren=C3=A9e?= <renee@example.org>\r\nSubject: =?UTF-8?B?Q2Fmw6kgbWVudQ==?=\r\n"
        "Date: Tue, 22 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Soup of the day\r\n--b1\r\nContent-Type: application/octet-stream; name=\"menu.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n--b1--\r\n";
    dovecot.add_message("1000000001.M1P1.tv", message);
    ASSERT_TRUE(dovecot.running()) << dovecot.error();
    Pop3Session s;
    s.account = {"work", "127.0.0.1", dovecot.port(), dovecot.user, dovecot.password, "none"};
    ASSERT_EQ(pop_connect(s), POP_OK);
    ASSERT_EQ(pop_list(s, {}), POP_OK);
    ASSERT_EQ(s.table.size(), 1u);
    EXPECT_EQ(s.table[0].subject, "Caf\xc3\xa9 menu");
    EXPECT_EQ(s.table[0].when, (MailDate{2026, 12, 22, 9, 0}));
    MessageProcessor p;
    p.save_dir = env.save_dir;
    message_start(p, MessageMode::Display);
    ASSERT_EQ(pop_retrieve(s, s.table[0], [&](std::string_view l) { message_line(p, l); }, env.save_dir), POP_OK);
    message_end(p);
    EXPECT_NE(p.display.find("Soup of the day"), std::string::npos);
    ASSERT_TRUE(p.attachment_saved);
    EXPECT_EQ(test::read_file(p.attachment_name), std::string("\0\1\2\3\4\5\6\7\x08\x09", 10));
    EXPECT_EQ(test::read_file(s.table[0].file), message);  // the local copy is the message as sent
    pop_quit(s);
}

}  // namespace
