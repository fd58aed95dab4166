// The FTP window's menu and dialogs against real servers: the login dialog connects, the
// remote name lists come from NLST (and NLST -F on vsftpd), files go both ways and what the
// server holds afterwards is checked on its disk.
#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "platform/clipboard.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "tests/ftp_views/ftp_server_peer.h"
#include "tests/ftp_views/view_test_support.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using namespace ftpviewstest;
using ftptest::checksum;
using ftptest::screen_has;

// Adds a served directory and a real server to the window fixture. A test fills root, calls
// serve() and then log_in(); the server sits in an optional because its kind is known only when
// the test runs.
class FtpViewServerTest : public FtpViewTest {
protected:
    void TearDown() override {
        // The window closes first, while its server is still running, then the server process
        // ends, and the base class cleans up last.
        if (env) env->close_window();
        server.reset();
        FtpViewTest::TearDown();
    }
    void serve(FtpServerPeer::Kind kind) {
        // The constructor reports trouble through error() and not by throwing, so the empty string
        // is what shows that the server is listening.
        server.emplace(kind, root.str());
        ASSERT_EQ(server->error(), "");
    }
    // Session > Open with the login dialog answered; waits for the automatic login's 230.
    void log_in() {
        open_window();
        DialogAnswers dialogs;
        // The answer is registered before the menu command because 3011 opens dialog 404 itself.
        // Its fields are host (4045), user (4046), password (4047) and port (4048), and button 1
        // is OK.
        dialogs.then(404, [this](Hwnd dlg) {
            type_into(dlg, 4045, "127.0.0.1");
            type_into(dlg, 4046, server->user());
            type_into(dlg, 4047, server->password());
            type_into(dlg, 4048, std::to_string(server->port()));
            press(dlg, 1);
        });
        ASSERT_TRUE(choose(3011));
        ASSERT_TRUE(screen_has("> open 127.0.0.1 " + std::to_string(server->port())));
        // 230 is the FTP reply for a completed login. It comes from another process, so events
        // have to be pumped while waiting; wait_idle() then lets the client finish what follows
        // the reply.
        ASSERT_TRUE(test::pump_until([] { return screen_has("230"); }, 20000)) << ftptest::screen_all();
        ASSERT_TRUE(ftptest::wait_idle());
        ASSERT_TRUE(ftp_is_connected());
    }
    test::TempDir root;
    std::optional<FtpServerPeer> server;
};

TEST_F(FtpViewServerTest, LoginDialogConnectsAndTheRemoteMenuRunsItsLines) {
    test::write_file(root.path / "a.txt", "alpha\n");
    test::write_file(root.path / "b.bin", "beta");
    serve(FtpServerPeer::Kind::Pyftpdlib);
    log_in();
    EXPECT_EQ(get_window_text(window), "FTP - 127.0.0.1");
    EXPECT_FALSE(menu_item_enabled(window, 3011));
    // Connecting turns the menu round: Open is grayed, while closing, listing, deleting, sending
    // and receiving become available.
    for (int item : {3012, 3041, 3046, 3061, 3062}) EXPECT_TRUE(menu_item_enabled(window, item)) << item;
    EXPECT_FALSE(screen_has(server->password())) << "the password was shown";

    DialogAnswers dialogs;
    // The two prompts are answered in the order the menu commands below open them: the first
    // belongs to the listing (3041) and is accepted as it stands, the second gives mkdir (3044)
    // its name.
    dialogs.then(1010, [](Hwnd dlg) {
               EXPECT_EQ(get_window_text(dlg), "FTP - List Remote Directory");
               EXPECT_EQ(get_dlg_item_text(dlg, 10101), "Mask/Dir:");
               press(dlg, 1);
           })
        .then(1010, answer_prompt("made"));
    ASSERT_TRUE(choose(3041));
    EXPECT_TRUE(screen_has("> ls"));
    EXPECT_TRUE(screen_has("a.txt"));
    EXPECT_TRUE(screen_has("b.bin"));
    ASSERT_TRUE(choose(3044));
    EXPECT_TRUE(screen_has("> mkdir made"));
    EXPECT_TRUE(screen_has("> pwd"));
    // Looks at the server's disk, so the test does not rest on the client's own messages.
    EXPECT_TRUE(fs::is_directory(root.path / "made"));

    ASSERT_TRUE(choose(3012));
    EXPECT_TRUE(screen_has("> close"));
    EXPECT_FALSE(ftp_is_connected());
    EXPECT_EQ(get_window_text(window), "FTP");
    EXPECT_TRUE(menu_item_enabled(window, 3011));
    EXPECT_FALSE(menu_item_enabled(window, 3041));
    EXPECT_TRUE(dialogs.all_used());
}

TEST_F(FtpViewServerTest, ReceiveAndDeleteTakeTheNamesFromTheRemoteList) {
    // The length is given because the text holds a NUL, at which the plain constructor would stop:
    // 5 bytes "one\r\n", 4 bytes "two\n", then 0 and 0xff make 11. The mixed line ends show
    // whether the transfer altered anything.
    const std::string bytes("one\r\ntwo\n\0\xff", 11);
    test::write_file(root.path / "a.txt", bytes);
    test::write_file(root.path / "b.bin", "beta");
    test::write_file(root.path / "c.bin", "gamma");
    serve(FtpServerPeer::Kind::Pyftpdlib);
    log_in();
    ASSERT_TRUE(choose(3022));  // binary, so the bytes arrive as they are
    EXPECT_TRUE(menu_item_checked(window, 3022));
    EXPECT_FALSE(menu_item_checked(window, 3021));
    // Prompting is on at the start, so this one toggle turns it off.
    ASSERT_TRUE(choose(3026));  // no per-file questions
    DialogAnswers dialogs;
    // Receive (3062) and delete (3046) each ask for a mask and then show the list, which makes two
    // pairs of answers. The empty mask lists the whole remote directory.
    dialogs.then(1010, answer_prompt(""))
        .then(401, [](Hwnd dlg) {
            EXPECT_EQ(get_window_text(dlg), "FTP - Receive Files");
            EXPECT_EQ(list_names(dlg, 4012), (std::vector<std::string>{"a.txt", "b.bin", "c.bin"}));
            // Nothing is selected yet, so OK stays grayed until select_names() picks something.
            EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
            select_names(dlg, 4012, {"a.txt", "c.bin"});
            press(dlg, 1);
        })
        .then(1010, answer_prompt(""))
        .then(401, [](Hwnd dlg) {
            select_names(dlg, 4012, {"b.bin"});
            press(dlg, 1);
        });
    ASSERT_TRUE(choose(3062));
    EXPECT_TRUE(screen_has("> get a.txt"));
    EXPECT_TRUE(screen_has("> get c.bin"));
    EXPECT_EQ(checksum(test::read_file(fs::path(env->save_dir) / "a.txt")), checksum(bytes));
    EXPECT_EQ(test::read_file(fs::path(env->save_dir) / "c.bin"), "gamma");
    // The name left unselected must not be fetched. It is still on the server, where the delete
    // below takes it.
    EXPECT_FALSE(fs::exists(fs::path(env->save_dir) / "b.bin"));
    ASSERT_TRUE(choose(3046));
    EXPECT_TRUE(screen_has("> dele b.bin"));
    EXPECT_FALSE(fs::exists(root.path / "b.bin"));
    EXPECT_TRUE(fs::exists(root.path / "c.bin"));
    EXPECT_TRUE(dialogs.all_used());
}

TEST_F(FtpViewServerTest, SendFileTakesTheClipboardAndDroppedFilesAreSent) {
    serve(FtpServerPeer::Kind::Pyftpdlib);
    log_in();
    ASSERT_TRUE(set_clipboard_text("from the clipboard"));
    DialogAnswers dialogs;
    dialogs.then(401, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "FTP - Send Files");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
        // With the clipboard box (4013) checked, OK works although no file is selected, and the
        // text is stored under the fixed name clipbrd.txt.
        press(dlg, 4013);
        EXPECT_TRUE(is_dlg_button_checked(dlg, 4013));
        press(dlg, 1);
    });
    ASSERT_TRUE(choose(3061));
    EXPECT_TRUE(screen_has("> send clipboard clipbrd.txt"));
    EXPECT_EQ(test::read_file(root.path / "clipbrd.txt"), "from the clipboard");

    ASSERT_TRUE(choose(3022));
    std::string bytes;
    // Since 7 and 256 share no factor, 256 bytes in a row hold each value once: i = 36 gives 252
    // and i = 37 gives 259 - 256 = 3. The 70000 bytes make 273 full rounds and 112 bytes more, so
    // bytes that a text transfer would change are among them.
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    const fs::path dropped = fs::path(env->work_dir) / "dropped.bin";
    test::write_file(dropped, bytes);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped.string()))});
    // A drag enters before it drops; Qt hands the drop to the widget that took the entry.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view(), &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view(), &drop);
    // The send line shows only that the command has begun. The file on the server is compared
    // after wait_idle(), when the transfer is over.
    ASSERT_TRUE(test::pump_until([&] { return screen_has("> send " + dropped.string()); })) << ftptest::screen_all();
    ASSERT_TRUE(ftptest::wait_idle());
    EXPECT_EQ(checksum(test::read_file(root.path / "dropped.bin")), checksum(bytes)) << ftptest::screen_all();
}

TEST_F(FtpViewServerTest, ChangeRemoteDirectoryOffersTheDirectoriesOfNlstF) {
    fs::create_directories(root.path / "sub1");
    fs::create_directories(root.path / "sub2");
    test::write_file(root.path / "a.txt", "a");
    test::write_file(root.path / "sub1" / "inner.txt", "i");
    serve(FtpServerPeer::Kind::Vsftpd);
    log_in();
    DialogAnswers dialogs;
    dialogs.then(402, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "FTP - Change Remote Directory");
        // a.txt is missing from the list because only the names that NLST -F marks with a slash
        // count as directories. The slash is removed, and ".." is put in front.
        EXPECT_EQ(list_names(dlg, 4012), (std::vector<std::string>{"..", "sub1", "sub2"}));
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 1));
        select_names(dlg, 4012, {"sub1"});
        press(dlg, 1);
    });
    ASSERT_TRUE(choose(3043));
    EXPECT_TRUE(screen_has("> cd sub1"));
    EXPECT_TRUE(screen_has("\"/sub1\"")) << ftptest::screen_all();
    // The raw listing has "sub2/" with its slash, so finding that text would mean that the lines
    // read for the dialog had also been printed.
    EXPECT_FALSE(screen_has("sub2/")) << "the capture listing was shown";
    // sub1 holds a file only.
    clear_shown_boxes();
    ASSERT_TRUE(choose(3043));
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, "No subdirectories found!");
    // The second command found no directory to offer and showed a box instead, so dialog 402 was
    // opened just once.
    EXPECT_EQ(dialogs.seen, (std::vector<int>{402}));
}

}  // namespace
