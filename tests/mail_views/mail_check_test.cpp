// The background mail check against dovecot with short intervals (a test hook), inside a
// private D-Bus session with gnome-keyring: the saved password, the announcement of new
// mail once per message, the one-shot download, a connection cut in the middle of it, and
// a start without a display that checks and asks nothing.
#include "tests/mail_views/mail_window_fixture.h"

#include "mail/mailbox_store.h"
#include "mail/seen_ids.h"
#include "platform/menu.h"
#include "shell/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using mailviewtest::Dialogs;
using mailviewtest::MailWindow;

// Forwards one connection at a time to the server; once `marker` went by from the server
// it passes on `after` more bytes and closes both sides.
struct CuttingRelay {
    CuttingRelay(int target, std::string marker, std::size_t after) : marker_(std::move(marker)), after_(after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, target] { run(target); });
    }
    ~CuttingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port = 0;
    std::atomic<bool> cut{false};

private:
    void run(int target) {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(target));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
            ::close(client);
            ::close(server);
        }
    }
    void relay(int client, int server) {
        std::string seen;
        std::size_t since = 0;
        bool marked = false;
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                std::size_t pass = static_cast<std::size_t>(n);
                if (i == 1) {
                    if (!marked) {
                        seen.append(buf, pass);
                        if (const auto at = seen.find(marker_); at != std::string::npos) {
                            marked = true;
                            since = seen.size() - at - marker_.size();  // bytes of this read past the marker
                        }
                        if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
                    } else {
                        since += pass;
                    }
                    if (marked && since > after_) {
                        // Passes on what comes before the cut, then closes both sides.
                        pass -= since - after_;
                        cut = true;
                        (void)!::write(client, buf, pass);
                        return;
                    }
                }
                if (::write(p[1 - i].fd, buf, pass) != n) return;
            }
        }
    }
    std::string marker_;
    std::size_t after_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct MailCheck : MailWindow {
    void SetUp() override {
        MailWindow::SetUp();
        keyring_set_timeout_for_tests(20000);  // a new keyring makes its collection first
        mail_check_set_intervals_for_tests(150, 20, 10);
        mail_view_hooks().flash = [this] { ++flashes; };
    }
    void TearDown() override {
        MailWindow::TearDown();
        mail_check_set_intervals_for_tests(0, 0, 0);
        mail_register();  // the real flash hook again
    }
    // Waits until n more checks have ended.
    bool checks(long n) {
        const long target = mail_state().checks_done + n;
        return test::pump_until([&] { return mail_state().checks_done >= target && !mail_state().checking; }, 20000);
    }
    void start_check(Dialogs& d, bool save_password) {
        login(d, dovecot->password, [save_password](Hwnd dlg) {
            EXPECT_TRUE(is_dlg_button_checked(dlg, 5017));  // asked for by Start Mail Check
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 5015));
            check_dlg_button(dlg, 11115, save_password);
        });
        post_message(mail_window(), WM_COMMAND, MAIL_START_CHECK, 0);
        test::drain_queue();
    }
    bool download() {
        const long before = mail_state().checks_done;
        post_message(mail_window(), WM_COMMAND, MAIL_DOWNLOAD, 0);
        test::drain_queue();
        return test::pump_until([&] { return mail_state().checks_done > before && !mail_state().checking; }, 20000);
    }
    // The last check saw one message: the first download takes the two after it.
    bool first_download(Dialogs& d) {
        test::write_file(env->data_dir + "/inet.ini", test::read_file(env->data_dir + "/inet.ini") + "[msgs]\nwork=1\n");
        load_configuration(env->data_dir + "/inet.ini", env->data_dir);
        mail_window_open(false);
        login(d, dovecot->password, [](Hwnd dlg) { check_dlg_button(dlg, 5018, true); });
        return download();
    }
    int flashes = 0;
};

TEST_F(MailCheck, NewMailIsAnnouncedOnceAndThePasswordIsKeptInTheKeyring) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    Dialogs d;
    start_check(d, true);
    ASSERT_TRUE(mail_state().scheduled);
    EXPECT_EQ(mail_panes().status, "Background mail check active");
    std::string kept;
    ASSERT_EQ(keyring_lookup_password("127.0.0.1", dovecot->port(), "bob", kept), KeyringResult::Ok);
    EXPECT_EQ(kept, dovecot->password);
    // The first check has no count to compare with: nothing is announced, the count is kept.
    ASSERT_TRUE(checks(1));
    EXPECT_EQ(read_setting("msgs", "work", ""), "3");
    EXPECT_EQ(mail_panes().caption, "Tarnvik Mail");
    ASSERT_TRUE(checks(1));
    EXPECT_EQ(flashes, 0);
    dovecot->add_message("1000000999.M1P1.tv", mailtest::make_message("late arrival", {"x"}));
    ASSERT_TRUE(test::pump_until([] { return mail_panes().caption == "[New] Mail"; }, 20000));
    EXPECT_TRUE(mail_panes().new_mail_icon);
    EXPECT_EQ(flashes, 2);  // one announcement: the caption flashes twice
    EXPECT_EQ(mail_state().login_mode, 2);
    ASSERT_TRUE(checks(2));
    EXPECT_EQ(flashes, 2);  // the same message is not announced again
    EXPECT_EQ(dovecot->messages().size(), 4u);  // announcing takes nothing from the server
    // Stop Mail Check ends the schedule.
    send_message(mail_window(), WM_MAIL_INITMENU, 0, 0);
    ASSERT_TRUE(menu_item_enabled(mail_window(), MAIL_STOP_CHECK));
    ASSERT_TRUE(command(MAIL_STOP_CHECK, [] { return !mail_state().scheduled; }));
    EXPECT_EQ(mail_panes().status, "Background mail check deactivated");
    EXPECT_FALSE(timer_running(mail_window(), kMailCheckTimer));
}

TEST_F(MailCheck, DownloadFetchesWhatIsNewOnceAndACutConnectionDeletesNothingUnstored) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    Dialogs d;
    ASSERT_TRUE(first_download(d)) << mail_panes().status;
    const std::string newmail = env->save_dir + "/bob/newmail";
    std::vector<MailEntry> got;
    ASSERT_EQ(local_mailbox_load(newmail, got), 2);
    EXPECT_EQ(got[0].subject, "test message 2");
    EXPECT_EQ(got[1].subject, "test message 3");
    ASSERT_EQ(dovecot->messages().size(), 1u);
    EXPECT_NE(dovecot->messages()[0].find("test message 1"), std::string::npos);
    EXPECT_EQ(mail_panes().caption, "[New] Mail");
    EXPECT_EQ(mail_state().retain_mode, 1);  // once only
    EXPECT_EQ(read_setting("msgs", "work", ""), "1");
    EXPECT_FALSE(mail_state().scheduled);

    // Two more arrive, the second one large; the connection is cut while it comes in.
    dovecot->add_message("1000000900.M1P1.tv", mailtest::make_message("small one", {"y"}));
    std::vector<std::string> big(40000, std::string(120, 'b'));
    dovecot->add_message("1000000901.M1P1.tv", mailtest::make_message("large one", big));
    // The next connection goes through a relay that cuts it inside the large message.
    CuttingRelay relay(dovecot->port(), "large one", 64 * 1024);
    mail_state().pop.account.port = relay.port;
    mail_state().retain_mode = 2;
    ASSERT_TRUE(download());
    EXPECT_TRUE(relay.cut.load());
    got.clear();
    ASSERT_EQ(local_mailbox_load(newmail, got), 3);
    for (const auto& e : fs::directory_iterator(newmail)) EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u);
    // Nothing is deleted that was not stored whole.
    bool large_left = false;
    for (const std::string& m : dovecot->messages()) large_left = large_left || m.find("large one") != std::string::npos;
    EXPECT_TRUE(large_left);
    EXPECT_FALSE(mail_state().checking);
    EXPECT_FALSE(mail_state().pop.account.password.empty());  // the credentials are kept
    // Later sessions still work.
    mail_state().pop.account.port = dovecot->port();
    Dialogs again;
    login(again, dovecot->password);
    ASSERT_TRUE(command(MAIL_OPEN, [] { return mail_state().view_state == 0; })) << mail_panes().status;
}

TEST_F(MailCheck, ACutWhileListingMarksNothingAsSeenSoTheNextDownloadStillFetchesIt) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    Dialogs d;
    ASSERT_TRUE(first_download(d)) << mail_panes().status;
    const std::string newmail = env->save_dir + "/bob/newmail";
    std::vector<MailEntry> got;
    ASSERT_EQ(local_mailbox_load(newmail, got), 2);
    const std::string seen_file = seen_ids_path(env->save_dir + "/bob", "127.0.0.1");
    const std::size_t seen_before = seen_ids_load(seen_file).order.size();

    dovecot->add_message("1000000900.M1P1.tv", mailtest::make_message("fourth", {"y"}));
    dovecot->add_message("1000000901.M1P1.tv", mailtest::make_message("fifth", {"z"}));
    {
        // The ids are counted, then the connection dies inside the message list.
        CuttingRelay relay(dovecot->port(), " messages:\r\n", 2);
        mail_state().pop.account.port = relay.port;
        mail_state().retain_mode = 2;
        ASSERT_TRUE(download());
        ASSERT_TRUE(relay.cut.load());
    }
    got.clear();
    EXPECT_EQ(local_mailbox_load(newmail, got), 2);
    EXPECT_EQ(seen_ids_load(seen_file).order.size(), seen_before);
    EXPECT_EQ(dovecot->messages().size(), 3u);
    EXPECT_EQ(read_setting("msgs", "work", ""), "1");

    mail_state().pop.account.port = dovecot->port();
    mail_state().retain_mode = 2;
    ASSERT_TRUE(download());
    got.clear();
    ASSERT_EQ(local_mailbox_load(newmail, got), 4);
    EXPECT_EQ(got[2].subject, "fourth");
    EXPECT_EQ(got[3].subject, "fifth");
    EXPECT_EQ(dovecot->messages().size(), 1u);
}

TEST_F(MailCheck, ANewMessageIsToldByItsIdEvenWhenTheCountStaysTheSame) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    mail_window_open(false);
    Dialogs d;
    start_check(d, false);
    ASSERT_TRUE(checks(1));
    ASSERT_TRUE(checks(1));
    EXPECT_EQ(flashes, 0);
    {
        // Another program takes one message away while a new one arrives: still three.
        mailtest::PlainPop3Client other(dovecot->port(), dovecot->user, dovecot->password);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(other.command("DELE 1").rfind("+OK", 0), 0u);
        other.command("QUIT");
    }
    dovecot->add_message("1000000999.M1P1.tv", mailtest::make_message("replacement", {"x"}));
    ASSERT_EQ(dovecot->messages().size(), 3u);
    ASSERT_TRUE(test::pump_until([] { return mail_panes().caption == "[New] Mail"; }, 20000));
    EXPECT_EQ(flashes, 2);
}

TEST_F(MailCheck, AStartWithoutADisplayChecksTheDefaultMailboxAndAsksNothing) {
    ASSERT_EQ(keyring_store_password("127.0.0.1", dovecot->port(), "bob", dovecot->password), KeyringResult::Ok);
    write_setting("pop", "mailbox", "work");
    settings().mail.mailbox = "work";
    clear_shown_boxes();
    const Hwnd w = mail_window_open(true);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(is_minimized(w));
    ASSERT_TRUE(checks(1));
    EXPECT_EQ(read_setting("msgs", "work", ""), "3");
    EXPECT_TRUE(shown_boxes().empty());
    EXPECT_EQ(mail_panes().status, "Background mail check active");
}

}  // namespace
