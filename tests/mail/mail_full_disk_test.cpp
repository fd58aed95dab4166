// The store's failure paths on a full disk: a small tmpfs mounted in the test's private
// mount namespace (support/private_network.cpp enters it before main; needs root). Every failure
// is reported, the old files stay intact and no half-written message becomes visible.
#include "mail/alias_file.h"
#include "mail/mailbox_defs.h"
#include "mail/mailbox_store.h"
#include "mail/pop3_session.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/support/private_network.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Gives each test its own 256 KB tmpfs. Tests write the files they need first and call fill()
// afterwards, since nothing that needs a new block can be written after that.
struct FullDisk : ::testing::Test {
    test::TempDir dir;
    std::string disk;

    void SetUp() override {
        // Checked before the mount, so a test without its private namespace stops here and mounts
        // nothing in the surrounding system.
        ASSERT_EQ(test::private_network_error(), "");
        disk = dir.str() + "/disk";
        fs::create_directories(disk);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
    }
    // MNT_DETACH takes the mount away even if a descriptor on it is still open. This runs before
    // the dir member is destroyed, so the temporary folder is no longer in use as a mount point.
    void TearDown() override { ::umount2(disk.c_str(), MNT_DETACH); }

    // Takes every free block of the disk.
    void fill() {
        const int fd = ::open((disk + "/.filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        // Writes whole 4096-byte blocks until the disk refuses one. The filler stays in place
        // after the close and keeps the space taken.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const std::string& n : mailtest::folder_names(disk))
            if (n != ".filler") out.push_back(n);
        return out;
    }
};

TEST_F(FullDisk, MailboxRcAndAliasesKeepTheirOldContents) {
    const std::string rc = mailbox_rc_path(disk), aliases = disk + "/ALIAS.RC";
    test::write_file(rc, "work,remote,pop.example.org,bob, ,bob@example.org\n");
    test::write_file(aliases, "team: anna@example.org\n");
    fill();
    std::vector<MailboxDef> defs = mailboxes_load(rc);
    defs.push_back({"more", MAILBOX_REMOTE, "pop.example.org", "carol", std::string(100, 'a'), ""});
    // The 200 extra boxes bring the new text to more than one 4096-byte page, so it cannot be
    // written on the full disk.
    for (int i = 0; i < 200; ++i) defs.push_back({"box" + std::to_string(i), MAILBOX_LOCAL, disk + "/x", "", "", ""});
    std::string error;
    EXPECT_FALSE(mailboxes_save(rc, defs, error));
    EXPECT_NE(error.find("mailbox.rc"), std::string::npos) << error;
    EXPECT_EQ(test::read_file(rc), "work,remote,pop.example.org,bob, ,bob@example.org\n");
    // The page the old file already owns has room for these 500 bytes, so an append in place would
    // succeed. The expected failure relies on the whole file being written anew before it replaces
    // the old one.
    EXPECT_FALSE(alias_append(aliases, "big", std::string(500, 'b') + "@example.org", error));
    EXPECT_EQ(test::read_file(aliases), "team: anna@example.org\n");
    // Only the two original names may remain; a temporary file left by either failed write would
    // show up here.
    EXPECT_EQ(names(), (std::vector<std::string>{"ALIAS.RC", "mailbox.rc"}));
}

TEST_F(FullDisk, NoHalfWrittenMessageIsEverVisible) {
    fill();
    MessageFileWriter w;
    // Creating an empty file may work on a full disk because it needs no data block, so both
    // outcomes of open() are accepted.
    if (w.open(disk)) {
        // The loop ends at the first refused line. Buffered lines may hide the lack of space for a
        // while, so the result is checked after publish(), which must return no file name.
        for (int i = 0; i < 1000 && w.write_line(std::string(200, 'm')); ++i) {
        }
        EXPECT_EQ(w.publish(true), "");
        EXPECT_TRUE(w.failed());
        EXPECT_NE(w.error().find("No space"), std::string::npos) << w.error();
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(FullDisk, ARetrievedMessageWithoutItsCopyStaysOnTheServer) {
    mailtest::MailEnv env;
    ftptest::ScriptedPeer p;
    const std::string body(300, 'b');
    std::string message = "Subject: big\r\n\r\n";
    // 2000 lines of 302 bytes make about 604,000 bytes, more than the whole disk could hold even
    // when empty.
    for (int i = 0; i < 2000; ++i) message += body + "\r\n";
    p.send("+OK\r\n").expect("CAPA\r\n").send("+OK\r\nUIDL\r\n.\r\n").expect("USER bob\r\n").send("+OK\r\n");
    p.expect("PASS pw\r\n").send("+OK\r\n").expect("STAT\r\n").send("+OK 1 600000\r\n");
    p.expect("LIST\r\n").send("+OK\r\n1 600000\r\n.\r\n").expect("UIDL\r\n").send("+OK\r\n1 u1\r\n.\r\n");
    p.expect("RETR 1\r\n").send("+OK\r\n" + message + ".\r\n");
    // The message is scripted twice: once for the user's reading and once for the download, which
    // must fetch it again because no copy was kept.
    p.expect("RETR 1\r\n").send("+OK\r\n" + message + ".\r\n");
    p.expect("QUIT\r\n").send("+OK\r\n").close();
    p.start();
    fill();
    test::LogCapture log;
    Pop3Session s;
    s.account = {"work", "127.0.0.1", p.port(), "bob", "pw", "none"};
    ASSERT_EQ(pop_connect(s), POP_OK);
    Pop3ListOptions o;
    o.summaries = false;
    ASSERT_EQ(pop_list(s, o), POP_OK);
    std::size_t shown = 0;
    EXPECT_EQ(pop_retrieve(s, s.table[0], [&](std::string_view) { ++shown; }, disk), POP_OK);
    // The subject, the empty line and 2000 body lines. Lines keep going to the callback after the
    // copy has failed.
    EXPECT_EQ(shown, 2002u);  // the user still reads it
    // A state of MAIL_READ without a local copy could let the cleanup below delete the only copy,
    // so the entry stays untouched.
    EXPECT_EQ(s.table[0].state, MAIL_UNTOUCHED);
    EXPECT_TRUE(log.mentions("local copy failed"));
    EXPECT_EQ(pop_download(s, disk, nullptr), 0);
    EXPECT_EQ(s.error_id, 313);
    EXPECT_TRUE(names().empty());
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    plan.user_folder = disk;
    int deletes = 0;
    // The callback counts its calls and reports success, so a wrongly chosen message would show up
    // as a delete.
    mailbox_cleanup(s.table, plan, [&](MailEntry&) { return ++deletes, true; });
    EXPECT_EQ(deletes, 0);
    pop_quit(s);
    p.finish();
    EXPECT_TRUE(p.mismatches().empty()) << p.mismatches()[0];
}

}  // namespace
