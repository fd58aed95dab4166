// The e-mail reply to a followup's author, from an off-line session, headless through the
// platform layer: the post dialog's Email, dialog 119 with the aliases of ALIAS.RC, the mail
// received by aiosmtpd and read back with Python's email package.
#include "news/news_post.h"
#include "news/news_store_paths.h"
#include "news/news_window.h"
#include "news/views/news_view.h"
#include "news/views/register_views.h"

#include "mail/send/smtp_client.h"
#include "news/group_store.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "tests/mail_send/smtp_peers.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"
#include "tests/news/news_window_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>

namespace {

using newstest::Dialogs;
using newstest::NewsEnv;

// A non-zero exit of the script is only recorded as a failure and the run goes on. Output that is
// no JSON object gives an empty one, so the field checks in the test fail instead of crashing.
QJsonObject read_back(const std::string& eml) {
    std::string out;
    EXPECT_EQ(newstest::run_program({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/mail_send/read_back.py", eml}, &out), 0);
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

// Keeps the order of the script's "to" array, so the comparisons with it depend on the order of
// the addresses too.
std::vector<std::string> recipients(const QJsonObject& m) {
    std::vector<std::string> to;
    for (const auto& x : m["to"].toArray()) to.push_back(x.toString().toStdString());
    return to;
}

using newstest::news_command_done;
const auto command = news_command_done;

TEST(NewsEmailReply, GoesToTheAuthorsReplyToOrToAnAliasThroughSmtp) {
    install_widget_platform();
    news_register();
    // Declared before the server, so it is destroyed after it: the spool directory outlives the
    // process that writes there.
    test::TempDir spool;
    mailtest::Aiosmtpd smtp(spool.str() + "/spool");
    ASSERT_TRUE(smtp.running()) << smtp.error();
    // The settings can be put together only now, because the port comes from the running server.
    NewsEnv env("posthdr_from=Tester <tester@example.org>\n[pop]\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(smtp.port()) +
                "\nsmtp_return=tester@example.org\n");
    app().data_dir = env.data_dir;
    app().config_file = env.data_dir + "/inet.ini";
    test::write_file(env.data_dir + "/ALIAS.RC", "# people\nfriends: anna@example.org, bob@example.org\n");
    // The store is opened just to subscribe the group and is stopped again before the news window
    // opens on the same data directory.
    ASSERT_TRUE(group_store_start(env.data_dir + "/groups.dbf"));
    group_store_subscribe("tv.post.a");
    group_store_stop();
    const auto dir = make_newsgroup_path(env.save_dir, "tv.post.a", true);
    ASSERT_TRUE(dir);
    // The file name is the article number. From and Reply-To name different mailboxes, so the
    // recipient seen later shows which of the two was taken.
    test::write_file(*dir + "/5",
                     "From: Author <author@example.org>\r\nNewsgroups: tv.post.a\r\nSubject: Mail me instead\r\n"
                     "Message-ID: <parent-b@tvtest.invalid>\r\nFollowup-To: poster\r\n"
                     "Reply-To: Author <reply@example.org>\r\n\r\nWrite to me, not to the group.\r\n");
    std::vector<std::string> boxes;
    test::BoxScript script(boxes);

    // Answers the start question with the off-line mode, so no news server is needed here.
    news_view_hooks().start_dialog = [](Hwnd) { return static_cast<int>(START_OFFLINE); };
    news_open_window(false);
    // Each command must reach its view before the next one is given: view_state goes from 0
    // (groups) to 1 (article list) to 3 (article). The list also needs the group row selected
    // first.
    ASSERT_TRUE(command(NEWS_OPEN, [] { return news_session().view_state == 0; }));
    news_view()->group_pane()->setCurrentRow(0);
    test::drain_queue();
    {
        Dialogs d;
        d.then(13100, [](Hwnd dlg) { click_dlg_button(dlg, IDOK); });
        ASSERT_TRUE(command(NEWS_SHOW_ARTICLES, [] { return news_session().view_state == 1; }));
    }
    ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));

    // One round of followup, Email and recipient dialog. The answer passed in acts on dialog 119,
    // and d.seen proves that 106 came first and that each opened once. An ASSERT in here leaves
    // only the lambda, so the checks on the stored mail after each round have to stop the test.
    const auto reply_with = [&](const std::function<void(Hwnd)>& answer) {
        Dialogs d;
        d.then(106, [](Hwnd dlg) {
            ASSERT_TRUE(is_dlg_item_enabled(dlg, 11411));
            // Appended to the text already in the field, so the quoted original stays and the body
            // can be checked for both.
            set_dlg_item_text(dlg, 10607, get_dlg_item_text(dlg, 10607) + "\nMy answer, by mail.");
            click_dlg_button(dlg, 11411);
        });
        d.then(119, answer);
        ASSERT_TRUE(command(NEWS_FOLLOWUP, [] { return true; }));
        EXPECT_EQ(d.seen, (std::vector<int>{106, 119}));
        // The mail may still be under way when the command returns, so wait up to 20 seconds
        // before looking at the buttons and the status.
        ASSERT_TRUE(test::pump_until([] { return !news_post_busy(); }, 20000));
        EXPECT_TRUE(news_toolbar().enabled[9]);
        EXPECT_TRUE(news_toolbar().enabled[7]);
        EXPECT_EQ(news_panes().status, "");
    };

    reply_with([](Hwnd dlg) {
        // The recipient field and the list share the number 11901: the field's text is the
        // Reply-To address, while the list holds the alias names and 11902 their addresses.
        EXPECT_EQ(get_dlg_item_text(dlg, 11901), "reply@example.org");
        EXPECT_EQ(list_count(dlg, 11901), 1);
        EXPECT_EQ(list_text(dlg, 11901, 0), "friends");
        EXPECT_EQ(list_text(dlg, 11902, 0), "anna@example.org, bob@example.org");
        click_dlg_button(dlg, IDOK);
    });
    // The count covers the whole life of the server, so the second round waits for 2 and reads
    // stored[1].
    std::vector<std::string> stored = smtp.wait_for_messages(1);
    ASSERT_EQ(stored.size(), 1u);
    QJsonObject m = read_back(stored[0]);
    EXPECT_EQ(recipients(m), std::vector<std::string>{"reply@example.org"});
    EXPECT_EQ(m["subject"].toString().toStdString(), "Re: Mail me instead");
    const std::string body = m["body"].toString().toStdString();
    EXPECT_NE(body.find(">Write to me, not to the group.\n"), std::string::npos) << body;
    EXPECT_NE(body.find("My answer, by mail."), std::string::npos) << body;
    EXPECT_EQ(m["defects"].toInt(), 0);

    // An empty recipient is refused and the dialog stays; an alias sends to its addresses.
    reply_with([&](Hwnd dlg) {
        set_dlg_item_text(dlg, 11901, "");
        click_dlg_button(dlg, IDOK);
        // Lets the refusal's message box come up and be recorded in boxes before it is compared.
        test::drain_queue();
        EXPECT_EQ(boxes, std::vector<std::string>{"No recipient specified for mail message!"});
        set_dlg_item_text(dlg, 11901, "friends");
        click_dlg_button(dlg, IDOK);
    });
    stored = smtp.wait_for_messages(2);
    ASSERT_EQ(stored.size(), 2u);
    m = read_back(stored[1]);
    EXPECT_EQ(recipients(m), (std::vector<std::string>{"anna@example.org", "bob@example.org"}));
    // Still the one box from the empty recipient: neither the alias nor the first round added
    // another.
    EXPECT_EQ(boxes.size(), 1u);

    // The window goes first, while its hook is still set. The SMTP peer is destroyed only at the
    // end of the scope, so it is still there when smtp_close_kept runs.
    newstest::close_news_window();
    news_view_hooks().start_dialog = nullptr;
    smtp_close_kept();
    app().data_dir.clear();
}

}  // namespace
