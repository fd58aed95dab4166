// The mail window headless (Qt offscreen) through the platform layer: commands and keys by
// number, dialogs answered by control number; dovecot for the POP3 side, aiosmtpd for
// sending (the stored message read back with Python's email package).
#include "tests/mail_views/mail_window_fixture.h"
#include "mail/views/mail_dialogs.h"
#include "mail/views/mail_view.h"
#include "mail/views/register_views.h"

#include "comm/comm.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "resources/dialogs/dialog_table.h"
#include "shell/app.h"
#include "shell/config.h"
#include "mail/send/smtp_client.h"
#include "tests/mail/mail_test_support.h"
#include "tests/mail_mime/run_tool.h"
#include "tests/mail_send/smtp_peers.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPlainTextEdit>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

using mailviewtest::Dialogs;
using mailviewtest::MailWindow;

TEST_F(MailWindow, LogsInListsReadsByKeysAndDeletesAtTheEnd) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    const Hwnd w = mail_window_open(false);
    ASSERT_NE(w, 0u);
    MailView* v = mail_view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(mail_panes().status, "No Session");
    EXPECT_TRUE(menu_item_enabled(w, MAIL_OPEN));
    EXPECT_FALSE(menu_item_enabled(w, MAIL_CLOSE_NO_CHECK));
    EXPECT_TRUE(menu_item_enabled(w, MAIL_WRITE));  // SMTP is the default send protocol
    Dialogs d;
    login(d, dovecot->password, [](Hwnd dlg) { EXPECT_TRUE(is_dlg_button_checked(dlg, 5015)); });
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; }))
        << mail_panes().status;
    EXPECT_EQ(d.seen, std::vector<int>{501});
    EXPECT_EQ(get_window_text(w), "Tarnvik Mail - work");
    EXPECT_EQ(mail_panes().status, "3 messages");
    ASSERT_EQ(v->list()->count(), 3);
    EXPECT_NE(v->list()->item(0)->text().toStdString().find("test message 1"), std::string::npos);
    EXPECT_FALSE(menu_item_enabled(w, MAIL_OPEN));
    EXPECT_TRUE(menu_item_enabled(w, MAIL_CLOSE_NO_CHECK));
    EXPECT_TRUE(mail_toolbar().enabled[0]);
    EXPECT_FALSE(mail_toolbar().enabled[2]);  // Reply waits for a shown message

    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    EXPECT_NE(v->text()->toPlainText().toStdString().find("body of message 1"), std::string::npos);
    EXPECT_EQ(v->list()->item(0)->text().toStdString()[4], '*');
    EXPECT_TRUE(mail_toolbar().next);
    EXPECT_EQ(mail_toolbar().command(0), MAIL_NEXT);
    // R does nothing while button 1 reads the next message; N does.
    ASSERT_TRUE(key('R'));
    EXPECT_EQ(mail_state().displayed, 1);
    ASSERT_TRUE(key('N'));
    EXPECT_EQ(mail_state().displayed, 2);
    EXPECT_NE(mail_panes().text.find("body of message 2"), std::string::npos);
    ASSERT_TRUE(key('N'));
    EXPECT_EQ(mail_state().displayed, 3);
    EXPECT_FALSE(mail_toolbar().next);  // the last line: Read form, disabled
    EXPECT_FALSE(mail_toolbar().enabled[0]);
    // D deletes the shown message; it leaves the server when the session ends.
    ASSERT_TRUE(key('D'));
    EXPECT_EQ(v->list()->count(), 2);
    EXPECT_EQ(mail_state().view_state, 0);
    EXPECT_EQ(mail_panes().status, "2 messages");
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    EXPECT_EQ(mail_panes().status, "No Session");
    EXPECT_EQ(get_window_text(w), "Tarnvik Mail");
    EXPECT_EQ(v->list()->count(), 0);
    const std::vector<std::string> left = dovecot->messages();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[1].find("test message 2"), std::string::npos);
    EXPECT_FALSE(mail_is_connected());
}

TEST_F(MailWindow, ARefusedPasswordIsShownAndTheWindowStaysUsable) {
    std::vector<std::string> texts;
    test::BoxScript boxes([&](const BoxRecord& b) {
        texts.push_back(b.text);
        return IDOK;
    });
    mail_window_open(false);
    Dialogs d;
    login(d, "wrong");
    ASSERT_TRUE(command(MAIL_OPEN, [] { return !mail_state().busy; }));
    test::pump_until([] { return mail_state().view_state == -1 && !mail_is_connected(); });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Unable to access mailbox!", 0), 0u) << texts[0];
    EXPECT_TRUE(menu_item_enabled(mail_window(), MAIL_OPEN));
    EXPECT_EQ(mail_panes().status, "No Session");
}

TEST_F(MailWindow, MovesAMessageToALocalMailboxAddsAnAliasAndSearchesTheLocalMailboxes) {
    start_env("retain=local\n");
    const std::string archive = env->data_dir + "/archive";
    test::write_file(env->data_dir + "/mailbox.rc",
                     "work,remote,127.0.0.1,bob, ,bob@example.org\narchive,local," + archive + ",, ,\n");
    fs::create_directories(archive);
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    EXPECT_TRUE(mail_toolbar().enabled[5]);  // a local copy is kept, so it can move
    d.then(1030, [](Hwnd dlg) {
        ASSERT_EQ(list_count(dlg, 10301), 1);
        EXPECT_EQ(list_text(dlg, 10301, 0), "archive");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
        list_select(dlg, 10301, 0);
        test::drain_queue();
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(MAIL_MOVE, [] { return mail_state().view_state == 0; }));
    ASSERT_EQ(mailtest::folder_names(archive).size(), 1u);
    EXPECT_EQ(mail_panes().lines.size(), 2u);
    EXPECT_TRUE(mail_panes().text.empty());

    // The selected message's sender becomes an alias.
    d.then(505, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 5052), "sender@example.org");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
        set_dlg_item_text(dlg, 5051, "sender");
        send_message(dlg, WM_COMMAND, make_command(5051, EN_CHANGE), 0);
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(MAIL_ADD_ALIAS, [] { return true; }));
    EXPECT_EQ(test::read_file(env->data_dir + "/ALIAS.RC"), "sender: sender@example.org\n");

    // The moved message is found in the local mailbox, shown and printable.
    d.then(127, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Message Search");
        set_dlg_item_text(dlg, 12701, "");
        set_dlg_item_text(dlg, 12702, "MESSAGE 1");
        send_message(dlg, WM_COMMAND, make_command(12702, EN_CHANGE), 0);
        click_dlg_button(dlg, 12705);
        test::drain_queue();
        ASSERT_EQ(list_count(dlg, 12703), 1);
        EXPECT_NE(list_text(dlg, 12703, 0).find("test message 1"), std::string::npos);
        EXPECT_EQ(get_dlg_item_text(dlg, 12708), "1 message(s) found");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12706));
        list_select(dlg, 12703, 0);
        send_message(dlg, WM_COMMAND, make_command(12703, LBN_DBLCLK), 0);
        EXPECT_NE(get_dlg_item_text(dlg, 12704).find("body of message 1"), std::string::npos);
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12706));
        click_dlg_button(dlg, 12707);
    });
    ASSERT_TRUE(command(MAIL_SEARCH, [] { return true; }));
    EXPECT_EQ(d.seen.back(), 127);

    // The moved message leaves the server at the end of the session.
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    ASSERT_EQ(dovecot->messages().size(), 2u);
    EXPECT_NE(dovecot->messages()[0].find("test message 2"), std::string::npos);
    EXPECT_EQ(mailtest::folder_names(archive).size(), 1u);
}

QJsonObject read_back(const std::string& eml, const std::string& dir) {
    const std::string out = dir + "/read_back.json";
    EXPECT_EQ(mailtest::run_tool({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/mail_send/read_back.py", eml}, "", out), 0);
    return QJsonDocument::fromJson(QByteArray::fromStdString(test::read_file(out))).object();
}

TEST_F(MailWindow, ReplyQuotesTheBodyAndSendsToAliasesWithAnAttachment) {
    test::TempDir spool;
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    start_env("smtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) + "\nsmtp_return=me@example.org\n");
    test::write_file(env->data_dir + "/ALIAS.RC", "# team\nteam: anna, bob\nanna: anna@example.org\nbob: bob@example.org, team\n");
    const std::string attachment = env->data_dir + "/data.bin";
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    test::write_file(attachment, bytes);
    std::string shown_text;
    Poll poll;
    test::BoxScript boxes([&](const BoxRecord& b) {
        shown_text += b.text + ";";
        return IDOK;
    });
    mail_window_open(false);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; }));
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    ASSERT_TRUE(command(MAIL_REPLY, [] { return mail_compose_window() != 0; }));
    const Hwnd c = mail_compose_window();
    EXPECT_EQ(get_window_text(c), "Send Reply");
    EXPECT_EQ(get_dlg_item_text(c, 10603), "Re: test message 1");
    EXPECT_EQ(get_dlg_item_text(c, 12602), "sender@example.org");
    EXPECT_NE(get_dlg_item_text(c, 10607).find(">body of message 1"), std::string::npos);
    EXPECT_TRUE(is_dlg_item_enabled(c, 12613));
    EXPECT_EQ(list_count(c, 12602), 3);
    EXPECT_EQ(list_text(c, 12608, 0), "Binary - MIME");
    // A pasted line break cannot add a header.
    set_dlg_item_text(c, 12602, "team");
    set_dlg_item_text(c, 10603, "Re: test message 1\r\nBcc: victim@example.org");
    set_dlg_item_text(c, 12606, attachment);
    send_message(c, WM_COMMAND, make_command(12606, EN_CHANGE), 0);
    EXPECT_TRUE(is_dlg_item_enabled(c, 12608));
    click_dlg_button(c, 12613);
    const std::vector<std::string> stored = smtp.wait_for_messages(1);
    ASSERT_EQ(stored.size(), 1u) << get_dlg_item_text(c, 12618) << " " << shown_text;
    ASSERT_TRUE(test::pump_until([&] { return get_dlg_item_text(c, 2) == "Close"; }, 20000));
    const QJsonObject m = read_back(stored[0], spool.str());
    std::vector<std::string> to;
    for (const auto& x : m["to"].toArray()) to.push_back(x.toString().toStdString());
    EXPECT_EQ(to, (std::vector<std::string>{"anna@example.org", "bob@example.org"}));
    EXPECT_EQ(m["subject"].toString().toStdString(), "Re: test message 1  Bcc: victim@example.org (Enclosure)");
    const std::string raw = test::read_file(stored[0]);
    EXPECT_EQ(raw.find("\nBcc:"), std::string::npos);
    EXPECT_NE(raw.find(">body of message 1"), std::string::npos);
    EXPECT_EQ(read_setting("pop", "Attachment", ""), attachment);
    const QJsonArray parts = m["attachments"].toArray();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(QByteArray::fromHex(parts[0].toObject()["hex"].toString().toLatin1()).toStdString(), bytes);
    mail_compose_close();
    smtp_close_kept();
}

}  // namespace
