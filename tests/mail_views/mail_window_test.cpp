// The mail window headless (Qt offscreen) through the platform layer: commands and keys by
// number, dialogs answered by control number; dovecot for the POP3 side, aiosmtpd for
// sending (the stored message read back with Python's email package).
#include "tests/mail_views/mail_window_fixture.h"
#include "lpr/register.h"
#include "shell/console_window.h"
#include "shell/printing.h"
#include "tests/shell/print_support.h"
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
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QListWidget>
#include <QPlainTextEdit>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

using mailviewtest::Dialogs;
using mailviewtest::MailWindow;

TEST_F(MailWindow, LogsInListsReadsByKeysAndDeletesAtTheEnd) {
    // Any message box is answered with OK, so none can stop the test waiting for a user.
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
    // login() runs this check after it has typed the password and before it presses OK, while the
    // dialog still shows its initial choices.
    login(d, dovecot->password, [](Hwnd dlg) { EXPECT_TRUE(is_dlg_button_checked(dlg, 5015)); });
    // view_state is -1 without a session, 0 while the list is shown and 1 while a message is
    // shown. command() also waits for busy to end, so the panes are settled when it returns.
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

    // No line was selected by the test, and the command reads the first one.
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    EXPECT_NE(v->text()->toPlainText().toStdString().find("body of message 1"), std::string::npos);
    // The fifth character of a list line holds the mark of a message that has been read.
    EXPECT_EQ(v->list()->item(0)->text().toStdString()[4], '*');
    EXPECT_TRUE(mail_toolbar().next);
    // Button 0 has two forms: it reads the selected message from the list and moves to the next
    // one while a message is shown. Its command changes with the form.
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
    // Deleting takes the line out of the list and leaves the message view, so the session is back
    // in state 0 with two lines.
    EXPECT_EQ(v->list()->count(), 2);
    EXPECT_EQ(mail_state().view_state, 0);
    EXPECT_EQ(mail_panes().status, "2 messages");
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    EXPECT_EQ(mail_panes().status, "No Session");
    EXPECT_EQ(get_window_text(w), "Tarnvik Mail");
    EXPECT_EQ(v->list()->count(), 0);
    const std::vector<std::string> left = dovecot->messages();
    // Checked with ASSERT because left[1] is read next. Message 2 in the last place shows that
    // message 3 was the one removed.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[1].find("test message 2"), std::string::npos);
    EXPECT_FALSE(mail_is_connected());
}

TEST_F(MailWindow, ARefusedPasswordIsShownAndTheWindowStaysUsable) {
    std::vector<std::string> texts;
    // This form of the script records the text of each box.
    test::BoxScript boxes(texts);
    mail_window_open(false);
    Dialogs d;
    login(d, "wrong");
    ASSERT_TRUE(command(MAIL_OPEN, [] { return !mail_state().busy; }));
    // The refusal has to bring down both the session state and the connection before the boxes are
    // counted and the menu is looked at.
    test::pump_until([] { return mail_state().view_state == -1 && !mail_is_connected(); });
    // One refusal gives one box; a second would mean that the failure is reported at two levels.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Unable to access mailbox!", 0), 0u) << texts[0];
    EXPECT_TRUE(menu_item_enabled(mail_window(), MAIL_OPEN));
    EXPECT_EQ(mail_panes().status, "No Session");
}

TEST_F(MailWindow, MovesAMessageToALocalMailboxAddsAnAliasAndSearchesTheLocalMailboxes) {
    // Keeping a local copy is what makes Move available for a message of a remote mailbox, as the
    // toolbar check further down shows.
    start_env("retain=local\n");
    const std::string archive = env->data_dir + "/archive";
    // Written after start_env(), which makes a new data directory and a mailbox.rc that holds
    // "work" alone.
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
    // The step is added to the script that already served the login; the scripted dialogs are
    // answered in the order they were added.
    d.then(1030, [](Hwnd dlg) {
        // One entry although two mailboxes are defined: the remote "work" is no target for a move.
        // An ASSERT in this lambda leaves the lambda, not the test.
        ASSERT_EQ(list_count(dlg, 10301), 1);
        EXPECT_EQ(list_text(dlg, 10301, 0), "archive");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
        list_select(dlg, 10301, 0);
        test::drain_queue();
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(MAIL_MOVE, [] { return mail_state().view_state == 0; }));
    ASSERT_EQ(mailtest::folder_names(archive).size(), 1u);
    // The moved message has left the list at once, though the server still holds it until the
    // session is closed.
    EXPECT_EQ(mail_panes().lines.size(), 2u);
    EXPECT_TRUE(mail_panes().text.empty());

    // The selected message's sender becomes an alias.
    d.then(505, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 5052), "sender@example.org");
        // The address is filled in, but OK waits for a name.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
        set_dlg_item_text(dlg, 5051, "sender");
        // The change notice is sent by hand so that the dialog looks at its fields again and
        // enables OK before the click.
        send_message(dlg, WM_COMMAND, make_command(5051, EN_CHANGE), 0);
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(MAIL_ADD_ALIAS, [] { return true; }));
    // The whole file is compared, which also shows that it was created by this command with a
    // single line end.
    EXPECT_EQ(test::read_file(env->data_dir + "/ALIAS.RC"), "sender: sender@example.org\n");

    // The moved message is found in the local mailbox, shown and printable.
    d.then(127, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Message Search");
        set_dlg_item_text(dlg, 12701, "");
        // Capitals against "test message 1" show that the search ignores case. The other field is
        // left empty and does not narrow the search.
        set_dlg_item_text(dlg, 12702, "MESSAGE 1");
        send_message(dlg, WM_COMMAND, make_command(12702, EN_CHANGE), 0);
        click_dlg_button(dlg, 12705);
        test::drain_queue();
        ASSERT_EQ(list_count(dlg, 12703), 1);
        EXPECT_NE(list_text(dlg, 12703, 0).find("test message 1"), std::string::npos);
        EXPECT_EQ(get_dlg_item_text(dlg, 12708), "1 message(s) found");
        // Having a result is not enough for 12706; it becomes available once a message is shown.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12706));
        list_select(dlg, 12703, 0);
        // Selecting the line does not fill the text field, so the double click is sent as the list
        // would send it.
        send_message(dlg, WM_COMMAND, make_command(12703, LBN_DBLCLK), 0);
        EXPECT_NE(get_dlg_item_text(dlg, 12704).find("body of message 1"), std::string::npos);
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12706));
        click_dlg_button(dlg, 12707);
    });
    ASSERT_TRUE(command(MAIL_SEARCH, [] { return true; }));
    EXPECT_EQ(d.seen.back(), 127);

    // The moved message leaves the server at the end of the session.
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    // Message 2 is now the first on the server, so the one that went was message 1, while the copy
    // in the archive folder stays.
    ASSERT_EQ(dovecot->messages().size(), 2u);
    EXPECT_NE(dovecot->messages()[0].find("test message 2"), std::string::npos);
    EXPECT_EQ(mailtest::folder_names(archive).size(), 1u);
}

TEST_F(MailWindow, PrintsTheShownMessageOnTheLocalPrinter) {
    const std::string pdf = env->data_dir + "/job.pdf";
    // Printing goes into a file that can be read back; it is set before the window opens and
    // cleared right after the key, so a failing check cannot leave it on for later tests.
    set_print_to_pdf_for_tests(pdf);
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    // Print needs a shown message, so its button is off before the login and on after the first
    // message is read.
    EXPECT_FALSE(mail_toolbar().enabled[4]);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    ASSERT_TRUE(mail_toolbar().enabled[4]);
    ASSERT_TRUE(key('P'));
    set_print_to_pdf_for_tests("");
    EXPECT_EQ(mail_panes().status, "Done");
    const std::vector<std::string> pages = printtest::pdf_pages(pdf);
    // Stops here when nothing was printed, as the first page is read next.
    ASSERT_FALSE(pages.empty());
    EXPECT_NE(pages[0].find("body of message 1"), std::string::npos);
    // The test looks for the subject as well as the body, so the printout must carry the message's
    // headings.
    EXPECT_NE(pages[0].find("test message 1"), std::string::npos);
}

TEST_F(MailWindow, TheConsolesMailButtonOpensTheWindowAndNewMailShowsOnTheConsole) {
    const Hwnd console = create_console_window();
    ASSERT_NE(console, 0u);
    // The mail code reaches the console through this global, so it must hold the handle before the
    // console's button is used and be cleared at the end.
    app().console = console;
    ASSERT_TRUE(console_command_enabled(1014));
    // Posted to the console, not to the mail window, which does not exist yet; this is why
    // command() cannot be used here.
    post_message(console, WM_COMMAND, 1014, 0);
    test::drain_queue();
    ASSERT_NE(mail_window(), 0u);
    EXPECT_EQ(get_window_class(mail_window()), "InetMailWndClass");
    EXPECT_EQ(get_window_text(mail_window()), "Tarnvik Mail");
    EXPECT_TRUE(menu_item_exists(mail_window(), MAIL_WRITE));
    EXPECT_EQ(menu_item_text(mail_window(), MAIL_WRITE), "Write &Mail!");
    // A check that finds new mail tells the console.
    mail_check_set_intervals_for_tests(100, 10, 10);
    // The stored count for "work" is 2 and the server holds 3 messages, so the check finds exactly
    // one new one. The configuration was loaded before this line was added and has to be loaded
    // again.
    test::write_file(env->data_dir + "/inet.ini", test::read_file(env->data_dir + "/inet.ini") + "[msgs]\nwork=2\n");
    load_configuration(env->data_dir + "/inet.ini", env->data_dir);
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    Dialogs d;
    login(d, dovecot->password);
    // Posted directly because the end to wait for is the new-mail flag, not the end of the
    // command.
    post_message(mail_window(), WM_COMMAND, MAIL_START_CHECK, 0);
    ASSERT_TRUE(test::pump_until([] { return app().new_mail; }, 20000));
    EXPECT_EQ(mail_panes().caption, "[New] Mail");
    // The short intervals are taken back before the window closes, so that they do not reach into
    // the tests that follow.
    mail_check_set_intervals_for_tests(0, 0, 0);
    post_message(mail_window(), WM_CLOSE, 0, 0);
    test::pump_until([] { return mail_window() == 0; });
    // The console was made by this test and the fixture does not know of it, so it is destroyed
    // here and the globals that refer to it are cleared.
    destroy_window(console);
    app().console = 0;
    app().new_mail = false;
    reset_message_queue();  // the console's end asks the program to quit
}

TEST_F(MailWindow, NewMailFoundWhileEverythingIsMinimizedIsToldOnTheTaskbarAndByTheConsole) {
    const Hwnd console = create_console_window();
    ASSERT_NE(console, 0u);
    app().console = console;
    // With the console minimized as well, no window of the program is open to show the news, which
    // is what brings up the box checked below.
    show_window(console, SW_MINIMIZE);
    mail_check_set_intervals_for_tests(100, 10, 10);
    test::write_file(env->data_dir + "/inet.ini", test::read_file(env->data_dir + "/inet.ini") + "[msgs]\nwork=2\n");
    load_configuration(env->data_dir + "/inet.ini", env->data_dir);
    std::vector<std::string> texts;
    test::BoxScript boxes(texts);
    const Hwnd w = mail_window_open(false);
    MailView* v = mail_view();
    // QIcon has no comparison of its own; the cache key tells whether two icons are the same one.
    EXPECT_EQ(v->windowIcon().cacheKey(), mail_window_icon(false).cacheKey());
    Dialogs d;
    login(d, dovecot->password);
    // The counter runs on from earlier tests, so its value is noted before the check starts and
    // the difference is compared.
    const std::size_t beeps = beep_count();
    post_message(w, WM_COMMAND, MAIL_START_CHECK, 0);
    test::drain_queue();
    ASSERT_TRUE(is_minimized(w));  // Start Mail Check puts the window away
    EXPECT_TRUE(v->isMinimized());
    // Being minimized is no reason to ask for attention; the request has to come from the new
    // mail.
    EXPECT_FALSE(v->wants_attention());
    // The flag and the caption are awaited together, since either may be set first.
    ASSERT_TRUE(test::pump_until([] { return app().new_mail && mail_panes().caption == "[New] Mail"; }, 20000));
    // The taskbar entry: the caption, the new-mail icon and a request for attention.
    EXPECT_TRUE(v->isMinimized());
    EXPECT_EQ(v->windowTitle().toStdString(), "[New] Mail");
    EXPECT_EQ(v->windowIcon().cacheKey(), mail_window_icon(true).cacheKey());
    // If both states had the same icon, the comparison above would pass without proving a change.
    EXPECT_NE(mail_window_icon(true).cacheKey(), mail_window_icon(false).cacheKey());
    EXPECT_TRUE(v->wants_attention());
    // A beep from the check and one from the console, which being minimized says so in a box.
    EXPECT_GE(beep_count() - beeps, 2u);
    // Exactly one box in the whole round, so the news is not repeated by later checks.
    EXPECT_EQ(texts, std::vector<std::string>{"New mail has arrived!"});
    // Coming back to the window ends the request; title and icon stay until the next session.
    mail_check_set_intervals_for_tests(0, 0, 0);
    show_window(w, SW_RESTORE);
    v->activateWindow();
    // The window system activates the window in its own time, so the test waits for it before it
    // looks at the request.
    ASSERT_TRUE(test::pump_until([v] { return v->isActiveWindow(); }));
    EXPECT_FALSE(v->wants_attention());
    EXPECT_EQ(v->windowTitle().toStdString(), "[New] Mail");
    // The step in the first script was used up by Start Mail Check, so the second login gets a
    // script of its own.
    Dialogs again;
    login(again, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    // Opening the mailbox counts as having seen the news: the caption goes back to the mailbox
    // name and the icon to the plain one.
    EXPECT_EQ(v->windowTitle().toStdString(), "Tarnvik Mail - work");
    EXPECT_EQ(v->windowIcon().cacheKey(), mail_window_icon(false).cacheKey());
    post_message(w, WM_CLOSE, 0, 0);
    test::pump_until([] { return mail_window() == 0; });
    destroy_window(console);
    app().console = 0;
    app().new_mail = false;
    reset_message_queue();  // the console's end asks the program to quit
}

// Has Python's parser read a stored message and returns what it found as a JSON object. Each call
// writes the same file in dir, so a result must be used or copied before the next call; the object
// returned here is already independent of the file.
QJsonObject read_back(const std::string& eml, const std::string& dir) {
    const std::string out = dir + "/read_back.json";
    // A failure is recorded but does not stop the caller. With no valid JSON the object comes back
    // empty, and the caller's comparisons fail in turn.
    EXPECT_EQ(mailtest::run_tool({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/mail_send/read_back.py", eml}, "", out), 0);
    return QJsonDocument::fromJson(QByteArray::fromStdString(test::read_file(out))).object();
}

TEST_F(MailWindow, ReplyQuotesTheBodyAndSendsToAliasesWithAnAttachment) {
    test::TempDir spool;
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    // start_env() replaces the fixture's environment, so the alias file and the attachment are
    // written after it.
    start_env("smtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) + "\nsmtp_return=me@example.org\n");
    // The aliases form a loop: team names bob, and bob names team again. The expansion has to end
    // and give each address once, which is the pair anna, bob compared below.
    test::write_file(env->data_dir + "/ALIAS.RC", "# team\nteam: anna, bob\nanna: anna@example.org\nbob: bob@example.org, team\n");
    const std::string attachment = env->data_dir + "/data.bin";
    std::string bytes;
    // As 7 and 256 have no common factor, every 256 steps run through all byte values, zero and
    // the line end characters among them. The 3000 bytes thus test that the encoding changes
    // nothing.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    test::write_file(attachment, bytes);
    std::string shown_text;
    // In the default dispatch mode nothing else here drives the connections while the test pumps
    // messages, so sending needs this timer for as long as it lasts.
    Poll poll;
    // The box texts are collected to be printed if no message arrives, when they are the best hint
    // at the reason.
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
    // Each quoted line starts with ">" directly before the text, with no space between.
    EXPECT_NE(get_dlg_item_text(c, 10607).find(">body of message 1"), std::string::npos);
    EXPECT_TRUE(is_dlg_item_enabled(c, 12613));
    // As many entries as the alias file defines; its comment line is not one of them.
    EXPECT_EQ(list_count(c, 12602), 3);
    EXPECT_EQ(list_text(c, 12608, 0), "Binary - MIME");
    // A pasted line break cannot add a header.
    set_dlg_item_text(c, 12602, "team");
    // The line end is two characters and each turns into a space, so the stored subject reads "1",
    // two spaces, "Bcc:". The text stays in the subject and starts no line of its own.
    set_dlg_item_text(c, 10603, "Re: test message 1\r\nBcc: victim@example.org");
    set_dlg_item_text(c, 12606, attachment);
    send_message(c, WM_COMMAND, make_command(12606, EN_CHANGE), 0);
    // The list of encodings is available once there is a file to encode.
    EXPECT_TRUE(is_dlg_item_enabled(c, 12608));
    click_dlg_button(c, 12613);
    const std::vector<std::string> stored = smtp.wait_for_messages(1);
    ASSERT_EQ(stored.size(), 1u) << get_dlg_item_text(c, 12618) << " " << shown_text;
    // The message can be in the spool before the compose window has dealt with the server's reply.
    // The caption "Close" shows that it has finished.
    ASSERT_TRUE(test::pump_until([&] { return get_dlg_item_text(c, 2) == "Close"; }, 20000));
    const QJsonObject m = read_back(stored[0], spool.str());
    std::vector<std::string> to;
    for (const auto& x : m["to"].toArray()) to.push_back(x.toString().toStdString());
    // The alias name itself is gone from the header; the addresses stand in the order of the
    // team's definition.
    EXPECT_EQ(to, (std::vector<std::string>{"anna@example.org", "bob@example.org"}));
    // The ending "(Enclosure)" is added on sending because there is an attachment; the field held
    // no such text.
    EXPECT_EQ(m["subject"].toString().toStdString(), "Re: test message 1  Bcc: victim@example.org (Enclosure)");
    const std::string raw = test::read_file(stored[0]);
    // Looked for in the stored bytes and not in the parsed result, so nothing depends on how the
    // parser treats such a line.
    EXPECT_EQ(raw.find("\nBcc:"), std::string::npos);
    EXPECT_NE(raw.find(">body of message 1"), std::string::npos);
    EXPECT_EQ(read_setting("pop", "Attachment", ""), attachment);
    const QJsonArray parts = m["attachments"].toArray();
    ASSERT_EQ(parts.size(), 1);
    // The script passes the attachment as hex digits, since JSON text cannot carry arbitrary
    // bytes.
    EXPECT_EQ(QByteArray::fromHex(parts[0].toObject()["hex"].toString().toLatin1()).toStdString(), bytes);
    mail_compose_close();
    // Sending keeps its SMTP connection open for another message. It is closed here because
    // TearDown expects every connection slot to be free.
    smtp_close_kept();
}

TEST_F(MailWindow, ForwardByKeyPutsTheShownMessageBetweenMarkersAndStripsRepliesFromTheSubject) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    // The file name sorts before those of the fixture's three messages, which makes this the first
    // line and the one that is read.
    dovecot->add_message("1000000000.M1P1.tv", mailtest::make_message("  Re: re: Hello", {"first line", "", "last line"}));
    mail_window_open(false);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; }));
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    // Taken before the key is pressed, as the expected body is built from exactly what the window
    // shows.
    const std::string shown = mail_panes().text;
    ASSERT_NE(shown.find("last line"), std::string::npos);
    ASSERT_TRUE(key('F'));
    // The key's wait ends when the session is no longer busy; the compose window is awaited
    // separately.
    ASSERT_TRUE(test::pump_until([] { return mail_compose_window() != 0; }, 20000));
    const Hwnd c = mail_compose_window();
    EXPECT_EQ(get_window_text(c), "Forward Mail Message");
    // The leading spaces and both reply marks go, whatever their case: "  Re: re: Hello" becomes
    // "Hello" before "Fwd: " is put in front.
    EXPECT_EQ(get_dlg_item_text(c, 10603), "Fwd: Hello");
    EXPECT_EQ(get_dlg_item_text(c, 12602), "");
    EXPECT_FALSE(is_dlg_item_enabled(c, 12613));  // no recipient yet
    // The editor holds its lines with bare line feeds.
    std::string body = "---- Begin Forwarded Message ----\r\n" + shown + "\r\n---- End Forwarded Message ----\r\n";
    // The message view's text has carriage returns in it and so do the markers; they are taken out
    // here to compare with the editor's text.
    body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
    EXPECT_EQ(get_dlg_item_text(c, 10607), body);
    mail_compose_close();
}

TEST_F(MailWindow, ANewMessageSendsTheWrappedLinesAndTheSignature) {
    test::TempDir spool;
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    // The signature lies in the server's directory because start_env() throws the data directory
    // away and its path must be known for the settings passed there.
    const std::string sig = server_dir.str() + "/me.sig";
    test::write_file(sig, "-- \nAnna, who signs");
    start_env("smtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) +
              "\nsmtp_return=me@example.org\nSignatureFile=" + sig + "\n");
    Poll poll;
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    ASSERT_TRUE(command(MAIL_WRITE, [] { return mail_compose_window() != 0; }));
    const Hwnd c = mail_compose_window();
    EXPECT_EQ(get_window_text(c), "Send Mail Message");
    EXPECT_FALSE(is_dlg_item_enabled(c, 12613));  // nothing to send to yet
    EXPECT_EQ(get_dlg_item_text(c, 12609), sig);
    // The word stands for no attachment and is not taken as a file name: the list of encodings
    // stays off.
    EXPECT_EQ(get_dlg_item_text(c, 12606), "None");
    EXPECT_FALSE(is_dlg_item_enabled(c, 12608));
    set_dlg_item_text(c, 12602, "bob@example.org");
    test::drain_queue();
    // The recipient alone makes Send available; subject and body are still empty here.
    EXPECT_TRUE(is_dlg_item_enabled(c, 12613));
    set_dlg_item_text(c, 10603, "words");
    std::string words;
    // The paragraph keeps its last space here, to see that sending copes with it. It comes to 410
    // characters, too long for five lines of 80.
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    set_dlg_item_text(c, 10607, words + "\nsecond paragraph");
    test::drain_queue();
    click_dlg_button(c, 12613);
    const std::vector<std::string> stored = smtp.wait_for_messages(1);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(test::pump_until([&] { return get_dlg_item_text(c, 2) == "Close"; }, 20000));
    // After sending the fields can be edited again, so the same window can serve for another
    // message.
    EXPECT_TRUE(is_dlg_item_enabled(c, 10603));
    const QJsonObject m = read_back(stored[0], spool.str());
    const std::string body = m["body"].toString().toStdString();
    std::istringstream lines(body);
    int count = 0;
    std::string joined;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        // Picks out the pieces of the long paragraph; the second paragraph and the signature start
        // with other words.
        if (line.rfind("word", 0) == 0) {
            ++count;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // A wrapped line may end in the space at which it was broken. With such spaces
            // trimmed, one space between the pieces restores the paragraph.
            joined += (joined.empty() ? "" : " ") + line;
        }
    }
    EXPECT_GE(count, 5);  // the long paragraph went out as the editor wrapped it
    // Takes off the last space, which the trimming above removed from the sent lines too.
    words.pop_back();
    EXPECT_EQ(joined, words);
    // The body does not end in a line end, so one is added and then an empty line before the
    // signature.
    EXPECT_NE(body.find("second paragraph\n\n-- \nAnna, who signs"), std::string::npos) << body;
    // The file used for sending is kept as the setting for the next message.
    EXPECT_EQ(read_setting("pop", "SignatureFile", ""), sig);
    mail_compose_close();
    smtp_close_kept();
}

TEST_F(MailWindow, PrintingWithCtrlHeldAndNoLprQueueDoesNothing) {
    // Registers the queue printing, which supplies the hooks and the dialog that the test looks at
    // below.
    lpr_register();
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    // A reference to the hook itself, so assigning to it changes what the window uses. The copy in
    // real is put back right after the command, before a failing check can end the test.
    auto& ctrl = mail_view_hooks().ctrl_held;
    const auto real = ctrl;
    ctrl = [] { return true; };
    // The folder is listed before and after, as a message fetched for printing would leave a file
    // there.
    const auto files_before = mailtest::folder_names(env->save_dir);
    ASSERT_TRUE(command(MAIL_PRINT, [] { return true; }));
    ctrl = real;
    ASSERT_NE(lpr_hooks().dialog(), 0u);  // the lpr dialog was opened for the queue
    EXPECT_EQ(mail_panes().status, "");
    // The command must also leave its state behind clean: no print is pending that a later fetched
    // message could set off.
    EXPECT_EQ(mail_state().print_mode, 0);
    EXPECT_EQ(mailtest::folder_names(env->save_dir), files_before);  // no copy was fetched
    // The dialog is not one of the mail windows the fixture closes, so the test ends it.
    destroy_window(lpr_hooks().dialog());
}

TEST_F(MailWindow, ThroughThePop3ServerWriteMailFollowsTheSessionAndARefusedXmitOffersSmtp) {
    test::TempDir spool;
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    start_env("protocol=pop3\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) +
              "\nsmtp_return=me@example.org\n");
    Poll poll;
    std::vector<std::string> questions;
    // Yes to a question and OK to anything else: the Yes is what lets the send go on over SMTP.
    test::BoxScript boxes(questions, [](const BoxRecord& b) { return b.flags & MB_YESNO ? IDYES : IDOK; });
    const Hwnd w = mail_window_open(false);
    // With this protocol a message leaves through the mailbox connection, so there is nothing to
    // write with until a session is open. Menu and toolbar must agree.
    EXPECT_FALSE(menu_item_enabled(w, MAIL_WRITE));
    EXPECT_FALSE(mail_toolbar().enabled[7]);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    EXPECT_TRUE(menu_item_enabled(w, MAIL_WRITE));
    ASSERT_TRUE(command(MAIL_WRITE, [] { return mail_compose_window() != 0; }));
    const Hwnd c = mail_compose_window();
    set_dlg_item_text(c, 12602, "carol@example.org");
    set_dlg_item_text(c, 10603, "through the mailbox");
    set_dlg_item_text(c, 10607, "hello");
    test::drain_queue();
    // The send first tries the session's server, which refuses the command; the answer to the
    // question then sends the same message to the SMTP server, where it is awaited.
    click_dlg_button(c, 12613);
    const std::vector<std::string> stored = smtp.wait_for_messages(1);
    ASSERT_EQ(stored.size(), 1u);
    // Guards the access to the first question.
    ASSERT_FALSE(questions.empty());
    EXPECT_EQ(questions[0], "'XTND XMIT' command failed!  Do you want to try SMTP?");
    // The compose window must have finished before the session is closed under it.
    ASSERT_TRUE(test::pump_until([&] { return get_dlg_item_text(c, 2) == "Close"; }, 20000));
    // The end of the session takes Write Mail and the compose window away.
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    EXPECT_FALSE(menu_item_enabled(w, MAIL_WRITE));
    // The test does not close the compose window itself; ending the session does.
    EXPECT_EQ(mail_compose_window(), 0u);
    smtp_close_kept();
    // The window's place and size are kept for the next time.
    post_message(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    // Checks that something was stored, whatever the screen; the exact values are the subject of a
    // later test.
    EXPECT_NE(read_setting("pop", "winsize", ""), "");
    EXPECT_NE(read_setting("pop", "winpos", ""), "");
}

TEST_F(MailWindow, SavesAMessageAsReceivedAndResetUndoesTheDeletions) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    Dialogs d;
    login(d, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    const std::string target = env->data_dir + "/saved.txt";
    auto& save_as = mail_view_hooks().save_as;
    const auto real = save_as;
    // Stands in for the file chooser and gives the same path each time.
    save_as = [&](Hwnd) -> std::optional<std::string> { return target; };
    // Lines count from 0, so this is the second message, and the file is later compared with
    // messages()[1].
    mail_select_line(1);
    ASSERT_TRUE(command(MAIL_SAVE, [] { return true; }));
    save_as = real;
    EXPECT_EQ(mail_panes().status, "Saved OK");
    // A comparison of the whole file: the headers and line ends are saved as the server stores
    // them.
    EXPECT_EQ(test::read_file(target), dovecot->messages()[1]);
    // No line is selected between the two commands: after the first deletion another line is
    // current, and the second takes that one. Three lines become one.
    ASSERT_TRUE(command(MAIL_DELETE, [] { return true; }));
    ASSERT_TRUE(command(MAIL_DELETE, [] { return true; }));
    EXPECT_EQ(mail_panes().lines.size(), 1u);
    ASSERT_TRUE(command(MAIL_RESET, [] { return true; }));
    // Both deletions come back, not just the last one.
    EXPECT_EQ(mail_panes().lines.size(), 3u);
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    // Shows that the server too has forgotten the deletions, which it would carry out at the end
    // of the session.
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

TEST_F(MailWindow, ClosingWhileBusyAsksOnceAndClosesAfterTheWaitEnds) {
    int asked = 0;
    test::BoxScript boxes([&](const BoxRecord& b) {
        // Counts the questions apart from other boxes, which are answered with OK.
        if (b.flags & MB_YESNO) ++asked;
        return b.flags & MB_YESNO ? IDYES : IDOK;
    });
    const Hwnd w = mail_window_open(false);
    // Set by hand, so there is no real wait and the test decides when it ends.
    mail_state().busy = true;  // a reply is awaited
    // Two requests in a row, as from a user who clicks again: the second finds the first already
    // agreed to and does not ask.
    post_message(w, WM_CLOSE, 0, 0);
    post_message(w, WM_CLOSE, 0, 0);
    test::drain_queue();
    EXPECT_EQ(asked, 1);
    // Agreeing does not close the window at once, since the code that is waiting still needs it.
    EXPECT_NE(mail_window(), 0u);
    EXPECT_TRUE(mail_state().pop.close_requested);  // every wait of the session ends on it
    mail_state().busy = false;  // the wait ended and hands the close back
    // The test posts what the waiting code would post when it ends; with busy cleared the window
    // closes without asking again.
    post_message(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    EXPECT_EQ(asked, 1);
}

TEST_F(MailWindow, ALocalMailboxOpensWithoutAServerAndItsReadMessagesMoveToMbox) {
    const std::string newmail = env->save_dir + "/bob/newmail", mbox = env->save_dir + "/bob/mbox";
    fs::create_directories(newmail);
    fs::create_directories(mbox);
    // The file names run against the dates: the first file holds the later message. A list sorted
    // by name or by arrival would therefore fail the order check below.
    test::write_file(newmail + "/~mai0001.tmp",
                     mailtest::make_message("late one", {"the later body"}, "Tue, 2 Jan 1996 10:00:00 -0500"));
    test::write_file(newmail + "/~mai0002.tmp",
                     mailtest::make_message("early one", {"the earlier body"}, "Mon, 1 Jan 1996 10:00:00 -0500"));
    test::write_file(env->data_dir + "/mailbox.rc",
                     "work,remote,127.0.0.1,bob, ,bob@example.org\ninbox,local," + newmail + ",, ,\n");
    // Stands in for the console and records the messages it receives.
    test::RecordingWindow console;
    app().console = console.hwnd;
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    const Hwnd w = mail_window_open(false);
    Dialogs d;
    d.then(501, [](Hwnd dlg) {
        // Checked first, so that the next line cannot open the wrong mailbox; index 1 is the
        // second line of mailbox.rc.
        ASSERT_EQ(list_text(dlg, 5011, 1), "inbox");
        list_select(dlg, 5011, 1);
        test::drain_queue();
        // A local mailbox asks for no password and offers no login choices.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 5014));
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 5016));
        EXPECT_TRUE(is_dlg_item_enabled(dlg, IDOK));
        send_message(dlg, WM_COMMAND, make_command(5011, LBN_DBLCLK), 0);  // a double click is OK
    });
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    app().console = 0;
    EXPECT_EQ(get_window_text(w), "Tarnvik Mail - inbox");
    EXPECT_EQ(mail_panes().status, "2 message(s)");
    EXPECT_FALSE(mail_panes().new_mail_icon);
    // Nothing went over the network for this mailbox, although the session is open.
    EXPECT_FALSE(mail_is_connected());
    // Opening the mailbox takes the console's new-mail indicator down.
    ASSERT_EQ(console.count(WM_CONSOLE_NEW_MAIL), 1u);
    // A wparam of 0 takes the indicator down.
    EXPECT_EQ(console.got.back().wparam, 0u);
    // Oldest first.
    ASSERT_EQ(mail_panes().lines.size(), 2u);
    EXPECT_NE(mail_panes().lines[0].find("early one"), std::string::npos);
    EXPECT_NE(mail_panes().lines[1].find("late one"), std::string::npos);
    EXPECT_TRUE(menu_item_enabled(w, MAIL_SEARCH));
    EXPECT_FALSE(menu_item_enabled(w, MAIL_CLOSE_CHECK));  // no check to resume after a local session
    mail_select_line(0);
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    EXPECT_NE(mail_panes().text.find("the earlier body"), std::string::npos);
    EXPECT_TRUE(mail_toolbar().enabled[5]);  // a local message can move
    // N moves to the second line, "late one", and D deletes it, so one message has been read and
    // kept and one deleted when the session ends.
    ASSERT_TRUE(key('N'));
    ASSERT_TRUE(key('D'));
    EXPECT_EQ(mail_panes().lines.size(), 1u);
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
    // The message read went to mbox, the deleted one is gone; the server was never asked.
    EXPECT_TRUE(mailtest::folder_names(newmail).empty());
    // The file may get a new name in mbox, so the test takes the only name there and recognises
    // the message by its subject.
    ASSERT_EQ(mailtest::folder_names(mbox).size(), 1u);
    EXPECT_NE(test::read_file(mbox + "/" + mailtest::folder_names(mbox)[0]).find("early one"), std::string::npos);
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

TEST_F(MailWindow, StoreMessagesEditStartsTheEditorOnTheShownMessage) {
    // Outside the data directory, which each round makes anew.
    const std::string inbox = server_dir.str() + "/inbox", archive = server_dir.str() + "/archive";
    fs::create_directories(inbox);
    fs::create_directories(archive);
    test::write_file(inbox + "/~mai0001.tmp", mailtest::make_message("to edit", {"text"}));
    const std::string rc = "inbox,local," + inbox + ",, ,\narchive,local," + archive + ",, ,\n";
    const std::string record = server_dir.str() + "/argv";
    const std::string editor = server_dir.str() + "/editor";
    // The script writes its arguments one to a line under a temporary name and renames the file
    // when done. The test waits for the final name and so does not read a half-written file.
    test::write_file(editor, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record + ".part\"\nmv \"" + record + ".part\" \"" + record + "\"\n");
    // A file written by the helper is not a program until it may be executed.
    fs::permissions(editor, fs::perms::owner_all);
    // A working editor, then one that cannot be started.
    for (const std::string& editor_command : {"\"" + editor + "\" --new-window", server_dir.str() + "/no-editor"}) {
        // The new environment has the default mailbox.rc, so the test's own is written again in
        // each round.
        start_env("[console]\neditor=" + editor_command + "\n");
        test::write_file(env->data_dir + "/mailbox.rc", rc);
        std::vector<std::string> texts;
        test::BoxScript boxes(texts);
        mail_window_open(false);
        Dialogs d;
        d.then(501, [](Hwnd dlg) {
            list_select(dlg, 5011, 0);
            test::drain_queue();
            click_dlg_button(dlg, IDOK);
        });
        ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
        mail_select_line(0);
        ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
        // Filled in while the dialog is open and checked after it, since what is expected depends
        // on the round.
        bool edit_left_on = false;
        d.then(1030, [&](Hwnd dlg) {
            // The mailbox that is open is left out, which leaves the archive.
            ASSERT_EQ(list_count(dlg, 10301), 1);  // every other local mailbox
            click_dlg_button(dlg, 10302);
            test::drain_queue();
            // Read before the dialog is cancelled, as its controls are gone afterwards.
            edit_left_on = is_dlg_item_enabled(dlg, 10302);
            click_dlg_button(dlg, IDCANCEL);
        });
        ASSERT_TRUE(command(MAIL_MOVE, [] { return true; }));
        EXPECT_EQ(d.seen.back(), 1030);
        // The path the session has on record for the message, which is the one the editor must be
        // given.
        const std::string file = mail_state().pop.table.at(0).file;
        // The working command starts with a quotation mark and the other one does not, which tells
        // the rounds apart.
        if (editor_command.rfind('"', 0) == 0) {
            // The file is one argument after the editor's own words.
            ASSERT_TRUE(test::pump_until([&] { return fs::exists(record); }));
            // Two lines for two arguments: the quotation marks around the program are not passed
            // on, and the option and the file arrive apart.
            EXPECT_EQ(test::read_file(record), "--new-window\n" + file + "\n");
            EXPECT_TRUE(texts.empty());
            EXPECT_TRUE(edit_left_on);
        } else {
            // The box names the command as configured, and the button goes off, as it cannot work
            // with this setting.
            EXPECT_EQ(texts, std::vector<std::string>{"Unable to start the editor " + editor_command});
            EXPECT_FALSE(edit_left_on);
        }
        EXPECT_EQ(mailtest::folder_names(inbox).size(), 1u);  // Cancel moved nothing
        // Each round closes its window before the next one replaces the environment it uses.
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
}

TEST_F(MailWindow, DisplayNewMessagesOnlyListsWhatCameAfterTheLastSession) {
    struct Case {
        // An empty text means that no earlier count is stored, so all the messages count as new.
        std::string msgs;  // [msgs] work before the session
        std::size_t lines;
        std::string status;
    };
    // The server holds three messages throughout, so a stored count of 1 leaves 2 new ones, 2
    // leaves 1 and 3 leaves none. The cases also cover the wording for one and for none.
    for (const Case& c : {Case{"", 3, "3 messages"}, Case{"work=1\n", 2, "2 new messages"},
                          Case{"work=2\n", 1, "1 new message"}, Case{"work=3\n", 0, "No new messages"}}) {
        // The setting comes before the section line because start_env() puts this text straight
        // after its own port setting.
        start_env("login_messages=NEW\n[msgs]\n" + c.msgs);
        test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
        mail_window_open(false);
        Dialogs d;
        login(d, dovecot->password, [](Hwnd dlg) {
            EXPECT_TRUE(is_dlg_button_checked(dlg, 5016));  // [pop] login_messages=NEW
            EXPECT_TRUE(is_dlg_item_enabled(dlg, 5016));
        });
        ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << c.msgs;
        EXPECT_EQ(mail_panes().lines.size(), c.lines) << c.msgs;
        EXPECT_EQ(mail_panes().status, c.status) << c.msgs;
        // back() must not be called on an empty list, which is what the last case has.
        if (c.lines > 0) {
            EXPECT_NE(mail_panes().lines.back().find("test message 3"), std::string::npos) << c.msgs;
        }
        ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
        // The stored count becomes the number on the server in every case, so the next session
        // starts from there even when nothing was new.
        EXPECT_EQ(read_setting("msgs", "work", ""), "3") << c.msgs;
        EXPECT_EQ(dovecot->messages().size(), 3u);
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
    // Background Login takes the choice away.
    start_env("login_messages=NEW\n");
    mail_window_open(false);
    Dialogs d;
    d.then(501, [](Hwnd dlg) {
        list_select(dlg, 5011, 0);
        test::drain_queue();
        EXPECT_TRUE(is_dlg_button_checked(dlg, 5016));
        // Turning 5017 on clears 5016, which the setting had turned on: the two cannot be chosen
        // together.
        click_dlg_button(dlg, 5017);
        test::drain_queue();
        EXPECT_TRUE(is_dlg_button_checked(dlg, 5017));
        EXPECT_FALSE(is_dlg_button_checked(dlg, 5016));
        click_dlg_button(dlg, IDCANCEL);
    });
    // The dialog is cancelled, so there is no session to wait for and the condition is true at
    // once.
    ASSERT_TRUE(command(MAIL_OPEN, [] { return true; }));
    EXPECT_EQ(d.seen, std::vector<int>{501});
}

TEST_F(MailWindow, AServerClosingTheConnectionIsNoticedAtOnceAndTheNextCommandConnectsAgain) {
    // Runs the same story in both dispatch modes. In the first the timer polls the connections; in
    // the second the timer's handler does nothing and the close has to be reported without it.
    for (const bool async : {false, true}) {
        // Mail goes out through the POP3 server: Write Mail needs the session's connection.
        start_env(std::string("protocol=pop3\n") + (async ? "[console]\ndispatch=async\n" : ""));
        Poll poll;
        test::LogCapture log;
        std::vector<std::string> asked;
        // No to any question, so the refused message is not sent over SMTP, for which this test
        // has no server.
        test::BoxScript boxes(asked, [](const BoxRecord& b) { return b.flags & MB_YESNO ? IDNO : IDOK; });
        mail_window_open(false);
        Dialogs d;
        login(d, dovecot->password);
        ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
        // The number of logins so far; the later checks compare with it to count the connections
        // made after the server has closed this one.
        const int logins = mail_state().pop.logins;
        // The server ends the session on its own (dovecot says why, then closes).
        ASSERT_EQ(mailtest::run_tool({"/usr/bin/doveadm", "-c", server_dir.str() + "/dovecot.conf", "kick", "bob"}), 0);
        // No command is given here: the flag must drop by the arrival of the close alone.
        ASSERT_TRUE(test::pump_until([] { return !mail_state().pop.connected; })) << async;
        test::drain_queue();
        const std::string told = "Mail: the server closed the connection; the next command connects again";
        // Counted, not merely found, so that a close reported twice would fail.
        EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), told), 1) << async;
        EXPECT_EQ(mail_panes().lines.size(), 3u);  // the list stays
        EXPECT_EQ(mail_panes().status, "3 messages");
        EXPECT_EQ(get_window_text(mail_window()), "Tarnvik Mail - work");
        // The news goes to the log; the user is not interrupted by a box.
        EXPECT_TRUE(asked.empty());
        // Sending through the session connects again first (this server then refuses XTND XMIT).
        ASSERT_TRUE(mail_write_available());
        ASSERT_TRUE(command(MAIL_WRITE, [] { return mail_compose_window() != 0; }));
        const Hwnd c = mail_compose_window();
        set_dlg_item_text(c, 12602, "carol@example.org");
        set_dlg_item_text(c, 10607, "hello");
        test::drain_queue();
        click_dlg_button(c, 12613);
        // Waits for the question and for Send to be available again, which shows that the attempt
        // is over and the window can be closed.
        ASSERT_TRUE(test::pump_until([&] { return !asked.empty() && is_dlg_item_enabled(c, 12613); }, 20000));
        EXPECT_EQ(asked, std::vector<std::string>{"'XTND XMIT' command failed!  Do you want to try SMTP?"});
        // Exactly one more login, made without asking for the password, since no login dialog is
        // in the script any more.
        EXPECT_EQ(mail_state().pop.logins, logins + 1);
        mail_compose_close();
        ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; })) << async;
        EXPECT_NE(mail_panes().text.find("body of message 1"), std::string::npos);
        // Reading uses the connection that sending has opened, so the count has not moved.
        EXPECT_EQ(mail_state().pop.logins, logins + 1);
        ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
        // Neither the lost connection nor the new one has deleted a message.
        EXPECT_EQ(dovecot->messages().size(), 3u);
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
}

TEST_F(MailWindow, TheListIsTwoToFifteenLinesHigh) {
    // Pairs of the setting and the lines expected: 1 is raised to 2, 5 is kept and 20 is cut to
    // 15.
    for (const auto& [asked, lines] : {std::pair{1, 2}, std::pair{5, 5}, std::pair{20, 15}}) {
        start_env("list_height=" + std::to_string(asked) + "\n");
        mail_window_open(false);
        QListWidget* list = mail_view()->list();
        // The height is that many text lines plus 8 pixels: with a font 16 pixels high, five lines
        // make 88.
        EXPECT_EQ(list->height(), QFontMetrics(list->font()).height() * lines + 8) << asked;
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
}

// Typing into a field as the user does: the dialog hears of the change.
void type(Hwnd dlg, int id, const std::string& text) {
    set_dlg_item_text(dlg, id, text);
    send_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
}

TEST_F(MailWindow, CreateAndEditMailboxWriteTheDefinitionsAndNoPassword) {
    std::vector<std::string> boxes_shown;
    test::BoxScript boxes(boxes_shown);
    const std::string folder = env->data_dir + "/boxes/kept/work";  // no level of it exists yet
    mail_window_open(false);
    Dialogs d;
    // This step stays active while both 504 steps run: each click opens the mailbox dialog inside
    // it, and the next line continues once that dialog has closed.
    d.then(501, [&](Hwnd dlg) {
         click_dlg_button(dlg, 5013);
         test::drain_queue();  // the mailbox dialog runs here
         // The new mailbox is listed after "work" and selected.
         ASSERT_EQ(list_count(dlg, 5011), 2);
         EXPECT_EQ(list_text(dlg, 5011, 1), "home");
         EXPECT_EQ(list_selection(dlg, 5011), 1);
         list_select(dlg, 5011, 0);
         test::drain_queue();
         click_dlg_button(dlg, 5012);
         test::drain_queue();
         EXPECT_EQ(list_selection(dlg, 5011), 0);  // "work", now local, selected again
         // A local mailbox has no password, so this also shows that the edit has taken effect in
         // the open login dialog.
         EXPECT_FALSE(is_dlg_item_enabled(dlg, 5014));
         list_select(dlg, 5011, 1);
         test::drain_queue();
         type(dlg, 5014, dovecot->password);
         check_dlg_button(dlg, 11115, true);  // kept in the keyring, where there is one
         test::drain_queue();
         click_dlg_button(dlg, IDOK);
     }).then(504, [](Hwnd dlg) {
          EXPECT_EQ(get_window_text(dlg), "Create New Mailbox");
          EXPECT_TRUE(is_dlg_button_checked(dlg, 5042));
          EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));
          type(dlg, 5041, "home");
          type(dlg, 5044, "127.0.0.1");
          test::drain_queue();
          // Name and host are there, and the user is what is still missing.
          EXPECT_FALSE(is_dlg_item_enabled(dlg, IDOK));  // a remote mailbox needs its user
          type(dlg, 5045, "bob");
          // The comma belongs to the name. It can stand in mailbox.rc as it is, because this is
          // the last field of the line, as the comparison below shows.
          type(dlg, 5046, "Doe, Bob <bob@example.org>");
          test::drain_queue();
          EXPECT_TRUE(is_dlg_item_enabled(dlg, IDOK));
          click_dlg_button(dlg, IDOK);
      }).then(504, [&](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Edit Mailbox");
        EXPECT_EQ(get_dlg_item_text(dlg, 5041), "work");
        EXPECT_EQ(get_dlg_item_text(dlg, 5045), "bob");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, IDOK));
        // Switches the mailbox to a local one, which empties the user field and turns it off.
        click_dlg_button(dlg, 5043);
        test::drain_queue();
        EXPECT_EQ(get_dlg_item_text(dlg, 5045), "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 5045));
        // The same field that held the host now takes the folder.
        type(dlg, 5044, folder);
        test::drain_queue();
        click_dlg_button(dlg, IDOK);
    });
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
    EXPECT_TRUE(d.done());
    // 501 stands first because it opened first, with both mailbox dialogs inside it.
    EXPECT_EQ(d.seen, (std::vector<int>{501, 504, 504}));
    // The first text is read only when the check fails, and then there is one; for an empty list
    // the streamed part is not evaluated.
    EXPECT_TRUE(boxes_shown.empty()) << boxes_shown[0];
    EXPECT_EQ(get_window_text(mail_window()), "Tarnvik Mail - home");
    // The folder and the levels above it were made when the definition was accepted.
    EXPECT_TRUE(fs::is_directory(folder));
    // SECURITY: the password typed at the login is in neither file.
    EXPECT_EQ(test::read_file(env->data_dir + "/mailbox.rc"),
              "work,local," + folder + ",, ,bob@example.org\nhome,remote,127.0.0.1,bob, ,Doe, Bob <bob@example.org>\n");
    EXPECT_EQ(test::read_file(env->data_dir + "/inet.ini").find(dovecot->password), std::string::npos);
    ASSERT_TRUE(command(MAIL_CLOSE_NO_CHECK, [] { return mail_state().view_state == -1; }));
}

TEST_F(MailWindow, SentLinesFollowTheEditWidthButNeverGoBelowEighty) {
    test::TempDir spool;
    // One server serves both rounds and its spool keeps growing, which is why the number of
    // messages sent is counted across them.
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    std::string words;
    for (int i = 0; i < 80; ++i) words += "word" + std::to_string(i) + " ";
    // The 80 words make 549 characters, enough for several lines even at the wider setting.
    words.pop_back();
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    std::size_t sent = 0;
    // A setting of 40 is raised to 80, and 120 is used as it is.
    for (const auto& [asked, width] : {std::pair{40u, 80u}, std::pair{120u, 120u}}) {
        start_env("smtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) +
                  "\nsmtp_return=me@example.org\neditwidth=" + std::to_string(asked) + "\n");
        Poll poll;
        mail_window_open(false);
        ASSERT_TRUE(command(MAIL_WRITE, [] { return mail_compose_window() != 0; }));
        const Hwnd c = mail_compose_window();
        set_dlg_item_text(c, 12602, "bob@example.org");
        set_dlg_item_text(c, 10603, "wide");
        set_dlg_item_text(c, 10607, words);
        test::drain_queue();
        click_dlg_button(c, 12613);
        // Waits for one message more than the last round had; the newest is then the last in the
        // list.
        const std::vector<std::string> stored = smtp.wait_for_messages(++sent);
        ASSERT_EQ(stored.size(), sent);
        ASSERT_TRUE(test::pump_until([&] { return get_dlg_item_text(c, 2) == "Close"; }, 20000));
        std::istringstream lines(read_back(stored.back(), spool.str())["body"].toString().toStdString());
        std::size_t longest = 0;
        std::string joined;
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // Measured after the trailing spaces are gone, so a space at the break does not count
            // towards the width.
            longest = std::max(longest, line.size());
            if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
        }
        EXPECT_LE(longest, width) << asked;
        // The longest word has 6 characters, so at least one full line must come close to the
        // width. For 120 that means more than 100 characters, which an editor left at 80 could not
        // give.
        EXPECT_GT(longest, width - 20) << asked;  // the editor was that wide, not narrower
        EXPECT_EQ(joined, words) << asked;
        mail_compose_close();
        // Closed in each round, before the environment with the server's settings is replaced.
        smtp_close_kept();
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
}

TEST_F(MailWindow, ThePlaceAndSizeLeftAtClosingAreThoseOfTheNextWindow) {
    // The place is kept within the screen's free area, where the window opens.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    mail_window_open(false);
    // Moved relative to the free area, so a panel at the edge of the screen does not change the
    // stored numbers: they are 120,80 wherever that area starts.
    mail_view()->move(screen.topLeft() + QPoint(120, 80));
    mail_view()->resize(520, 410);
    test::drain_queue();
    post_message(mail_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    EXPECT_EQ(read_setting("pop", "winpos", ""), "120,80");
    EXPECT_EQ(read_setting("pop", "winsize", ""), "520,410");
    // Read back from the file; a place off the screen is 0 in that direction.
    for (const auto& [pos, expected] : {std::pair{std::string("120,80"), QPoint(120, 80)},
                                        std::pair{std::to_string(screen.width() + 50) + ",80", QPoint(0, 80)}}) {
        write_setting("pop", "winpos", pos);
        // Loading the file again drops what is in memory, so the window can only follow what was
        // written to disk.
        load_configuration(env->data_dir + "/inet.ini", env->data_dir);
        mail_window_open(false);
        // On a screen 800 wide the second case stores "850,80": the x value is off the screen and
        // becomes 0, while the y value of 80 is kept.
        EXPECT_EQ(mail_view()->pos(), screen.topLeft() + expected) << pos;
        // The size is not touched by the correction of the place.
        EXPECT_EQ(mail_view()->size(), QSize(520, 410)) << pos;
        post_message(mail_window(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(test::pump_until([] { return mail_window() == 0; }));
    }
}

TEST_F(MailWindow, SAndYSaveAndAnswerOnlyTheShownMessage) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    ASSERT_TRUE(log_in()) << mail_panes().status;
    const std::string target = env->data_dir + "/saved.txt";
    int asked = 0;
    auto& save_as = mail_view_hooks().save_as;
    const auto real = save_as;
    // Counts the requests for a name, so that a key without effect can be told from a save that
    // failed.
    save_as = [&](Hwnd) -> std::optional<std::string> {
        ++asked;
        return target;
    };
    // In the list the keys do nothing, though Save is available for the selected line.
    mail_select_line(1);
    // Save is available here, so it is not a disabled button that stops the key, but the rule that
    // the keys belong to the shown message.
    ASSERT_TRUE(mail_toolbar().enabled[1]);
    ASSERT_TRUE(key('S'));
    ASSERT_TRUE(key('Y'));
    // Neither a file name was asked for nor a reply begun.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(mail_compose_window(), 0u);
    ASSERT_TRUE(command(MAIL_READ_MSG, [] { return mail_state().view_state == 1; }));
    ASSERT_TRUE(key('S'));
    save_as = real;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(mail_panes().status, "Saved OK");
    // The selected line is the one that was read and saved, so its file matches the second message
    // on the server.
    EXPECT_EQ(test::read_file(target), dovecot->messages()[1]);
    ASSERT_TRUE(key('Y'));
    ASSERT_TRUE(test::pump_until([] { return mail_compose_window() != 0; }, 20000));
    EXPECT_EQ(get_window_text(mail_compose_window()), "Send Reply");
    // The reply belongs to the same message, and Y gives the same window title as the Reply
    // command.
    EXPECT_EQ(get_dlg_item_text(mail_compose_window(), 10603), "Re: test message 2");
    mail_compose_close();
}

}  // namespace
