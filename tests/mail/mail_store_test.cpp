// The local mailbox store: publication, moves, folders, loading, the clean-up, the lock.
#include "mail/data_lock.h"
#include "mail/mailbox_store.h"
#include "mail/password_store.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The zeroed struct matters because the result of stat is not checked: for a missing path the mode
// reads as 0, which fails a comparison with 0600 or 0700. The mask drops the file type bits.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// With a umask of 0 the kernel takes no permission bits away, so a private mode seen by a test
// must have been asked for by the code itself. The umask belongs to the whole process, so the
// destructor puts the old one back for the tests that follow.
struct UmaskZero {
    UmaskZero() : old(::umask(0)) {}
    ~UmaskZero() { ::umask(old); }
    mode_t old;
};

// Writes the bytes as given, without adding line ends, and returns the path of the published file.
// EXPECT is used because ASSERT can't return from a function that yields a value.
std::string stored(const std::string& folder, const std::string& bytes) {
    MessageFileWriter w;
    EXPECT_TRUE(w.open(folder));
    w.write_bytes(bytes);
    return w.publish(false);
}

TEST(MessageFile, InvisibleUntilPublishedThenPrivate) {
    test::TempDir dir;
    UmaskZero umask0;
    MessageFileWriter w;
    ASSERT_TRUE(w.open(dir.str()));
    w.write_line("Subject: one");
    w.write_line("");
    // Far longer than any usual mail line: it must come back in one piece, with a single CR LF
    // after it.
    w.write_line(std::string(5000, 'x'));
    // A reader listing the folder meanwhile sees no message.
    EXPECT_TRUE(list_message_files(dir.str()).empty());
    const std::string path = w.publish(true);
    ASSERT_FALSE(path.empty()) << w.error();
    EXPECT_TRUE(is_message_file_name(fs::path(path).filename().string()));
    EXPECT_EQ(test::read_file(path), "Subject: one\r\n\r\n" + std::string(5000, 'x') + "\r\n");
    EXPECT_EQ(mode_of(path), 0600u);
    // folder_names lists hidden files too, so a leftover working file would raise the count to 2
    // whatever its name.
    EXPECT_EQ(mailtest::folder_names(dir.str()).size(), 1u);  // no part file left
    MessageFileWriter dropped;
    ASSERT_TRUE(dropped.open(dir.str()));
    dropped.write_line("half");
    dropped.discard();
    // The count is still 1, from the message published above: the discarded writer left neither a
    // message nor a partial file.
    EXPECT_EQ(mailtest::folder_names(dir.str()).size(), 1u);
}

TEST(MessageFile, MoveNeverReplacesAnotherMessage) {
    test::TempDir dir;
    const std::string save = dir.str() + "/save", mbox = dir.str() + "/mbox";
    fs::create_directories(save);
    fs::create_directories(mbox);
    test::write_file(mbox + "/~mai0001.tmp", "the old message");
    test::write_file(save + "/~mai0001.tmp", "the new message");
    // Both folders hold the same file name, so the move has to pick another one. The returned path
    // is the only way for the caller to learn where the message went.
    const std::string moved = move_message_file(save + "/~mai0001.tmp", mbox);
    ASSERT_FALSE(moved.empty());
    EXPECT_NE(moved, mbox + "/~mai0001.tmp");
    EXPECT_EQ(test::read_file(mbox + "/~mai0001.tmp"), "the old message");
    EXPECT_EQ(test::read_file(moved), "the new message");
    EXPECT_FALSE(fs::exists(save + "/~mai0001.tmp"));
    // A free name is kept.
    test::write_file(save + "/~mai0002.tmp", "third");
    EXPECT_EQ(move_message_file(save + "/~mai0002.tmp", mbox), mbox + "/~mai0002.tmp");
    // Both failures give an empty path: first a source that does not exist, then a destination
    // folder that does not exist. In the second case the source must stay, or the message would be
    // lost.
    EXPECT_TRUE(move_message_file(save + "/~mai0009.tmp", mbox).empty());
    EXPECT_TRUE(move_message_file(mbox + "/~mai0002.tmp", dir.str() + "/none").empty());
    EXPECT_TRUE(fs::exists(mbox + "/~mai0002.tmp"));
}

TEST(MailFolders, PrivateAndConfinedToTheSaveDirectory) {
    test::TempDir dir;
    UmaskZero umask0;
    const std::string save = dir.str() + "/mail";
    fs::create_directories(save);
    test::LogCapture log;
    const std::string user = make_mail_user_folders(save, "bob");
    ASSERT_EQ(user, save + "/bob");
    // The user folder and both of its subfolders are checked, since each is created and logged on
    // its own and umask 0 would expose a missing mode on any of them.
    for (const std::string& f : {user, user + "/mbox", user + "/newmail"}) {
        EXPECT_EQ(mode_of(f), 0700u) << f;
        EXPECT_TRUE(log.has("mail: '" + f + "' created"));
    }
    // An empty result means the name was refused. The list covers the empty name, the dot names,
    // path separators, a leading dot and control characters, since the name becomes one path
    // component under the save directory.
    for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", "bob\n", "tab\there"})
        EXPECT_EQ(mail_user_folder(save, bad), "") << bad;
    EXPECT_EQ(make_mail_user_folders(save, "../escape"), "");
    EXPECT_FALSE(fs::exists(dir.str() + "/escape"));
    // A carried-over store made its user folders of eight characters.
    fs::create_directories(save + "/christop");
    // The long name is cut to its first eight characters and that folder exists, so it is used.
    // For alexandra there is no folder alexandr, so the full name is kept.
    EXPECT_EQ(mail_user_folder(save, "christopher"), save + "/christop");
    EXPECT_EQ(mail_user_folder(save, "alexandra"), save + "/alexandra");
    fs::create_directories(save + "/Carol");
    EXPECT_EQ(mail_user_folder(save, "carol"), save + "/Carol");
    // Both rules together: the cut name CHRISTOP matches the existing christop without regard to
    // case, and the spelling on disk is returned.
    EXPECT_EQ(mail_user_folder(save, "CHRISTOPHER"), save + "/christop");
}

TEST(LocalMailbox, LoadedOldestFirstAndNumbered) {
    test::TempDir dir;
    const std::string box = dir.str() + "/newmail";
    fs::create_directories(box);
    // Stored out of date order, so neither the order of creation nor that of the names can be
    // relied on for the expected result.
    stored(box, mailtest::make_message("newest", {"b"}, "Tue, 2 Jan 1996 10:00:00 +0000"));
    stored(box, mailtest::make_message("oldest", {"a"}, "Mon, 1 Jan 1996 09:00:00 +0000"));
    stored(box, mailtest::make_message("undated", {"c"}, "someday"));
    test::write_file(box + "/notes.txt", "not a message");
    std::vector<MailEntry> table;
    ASSERT_EQ(local_mailbox_load(box, table), 3);
    // A date that can't be parsed sorts before all real dates. The text file is skipped, which is
    // why the load counts 3 and not 4.
    EXPECT_EQ(table[0].subject, "undated");
    EXPECT_EQ(table[1].subject, "oldest");
    EXPECT_EQ(table[2].subject, "newest");
    EXPECT_EQ(table[2].number, 3);
    // A folder that can't be read gives -1, an empty one gives 0, so a caller can tell failure
    // from having no mail.
    EXPECT_EQ(local_mailbox_load(dir.str() + "/missing", table), -1);
    fs::create_directories(dir.str() + "/empty");
    EXPECT_EQ(local_mailbox_load(dir.str() + "/empty", table), 0);
}

TEST(Cleanup, LocalNewmailReadGoesToMboxDeletedGoes) {
    test::TempDir dir;
    const std::string user = dir.str() + "/bob";
    // The mixed case is deliberate input: the clean-up must still take this for the new mail
    // folder and find mbox beside it.
    fs::create_directories(user + "/NewMail");
    fs::create_directories(user + "/mbox");
    const std::string read = stored(user + "/NewMail", "read one\r\n");
    const std::string gone = stored(user + "/NewMail", "deleted one\r\n");
    const std::string kept = stored(user + "/NewMail", "untouched\r\n");
    std::vector<MailEntry> table(3);
    table[0].file = read, table[0].state = MAIL_READ, table[0].number = 1;
    table[1].file = gone, table[1].state = MAIL_DELETED, table[1].number = 2;
    // No state is set here, so the entry keeps its default, which the clean-up must treat as
    // nothing to do.
    table[2].file = kept, table[2].number = 3;
    CleanupPlan plan;
    plan.local_folder = user + "/NewMail";
    // A local plan has no server to delete from, so no delete callback is passed.
    const CleanupResult r = mailbox_cleanup(table, plan, nullptr);
    EXPECT_EQ(r.moved, 1);
    // The entry's path follows the file to its new folder, so the table stays usable after the
    // clean-up.
    EXPECT_EQ(table[0].file, user + "/mbox/" + fs::path(read).filename().string());
    EXPECT_EQ(test::read_file(table[0].file), "read one\r\n");
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
    // Read messages of any other folder stay where they are.
    table[2].state = MAIL_READ;
    // The file still lies in NewMail, but the plan now names mbox. The folder in the plan decides,
    // not the path of the entry.
    plan.local_folder = user + "/mbox";
    mailbox_cleanup(table, plan, nullptr);
    EXPECT_TRUE(fs::exists(kept));
}

TEST(Cleanup, RemoteDeletesOnlyWhatIsSafelyStored) {
    test::TempDir dir;
    const std::string save = dir.str() + "/mail";
    const std::string user = make_mail_user_folders(save, "bob");
    std::vector<MailEntry> table(5);
    for (int i = 0; i < 5; ++i) table[i].number = i + 1;
    table[0].state = MAIL_READ, table[0].file = stored(save, "one\r\n");
    table[1].state = MAIL_DELETED, table[1].file = stored(save, "two\r\n");
    // This file is never created. The entry is read, yet with no local copy the server holds the
    // only one, so number 3 must not reach the callback and is counted in kept_on_server.
    table[2].state = MAIL_READ, table[2].file = save + "/~mai9999.tmp";  // its copy was lost
    table[3].state = MAIL_MOVED;
    table[4].state = MAIL_UNTOUCHED;
    std::vector<long> deleted;
    // Takes the place of the server's delete command: it records the message numbers in call order
    // and reports success.
    const auto dele = [&](MailEntry& e) {
        deleted.push_back(e.number);
        return true;
    };
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = 1;
    plan.user_folder = user;
    const CleanupResult r = mailbox_cleanup(table, plan, dele);
    EXPECT_EQ(deleted, (std::vector<long>{1, 4}));
    EXPECT_EQ(r.moved, 1);
    EXPECT_EQ(r.kept_on_server, 1);
    EXPECT_EQ(fs::path(table[0].file).parent_path(), fs::path(user + "/mbox"));
    EXPECT_FALSE(fs::exists(table[1].file));
    // Without retain mode only the deleted ones leave the server.
    for (MailEntry& e : table) e.state = MAIL_READ;
    table[1].state = MAIL_DELETED;
    deleted.clear();
    plan.retain_mode = 0;
    mailbox_cleanup(table, plan, dele);
    EXPECT_EQ(deleted, (std::vector<long>{2}));
}

TEST(MessageMove, StoreMessageResults) {
    test::TempDir dir;
    fs::create_directories(dir.str() + "/a");
    fs::create_directories(dir.str() + "/b");
    std::vector<MailEntry> table(1);
    table[0].number = 1;
    table[0].file = stored(dir.str() + "/a", "m\r\n");
    // The two refused moves must leave the entry as it was, since the third call moves the same
    // message. Numbers start at 1, so 2 is outside this table of one.
    EXPECT_EQ(message_move(table, 1, dir.str() + "/none"), MoveResult::NoDestination);
    EXPECT_EQ(message_move(table, 2, dir.str() + "/b"), MoveResult::NoEntry);
    EXPECT_EQ(message_move(table, 1, dir.str() + "/b"), MoveResult::Moved);
    EXPECT_EQ(table[0].state, MAIL_MOVED);
    EXPECT_EQ(fs::path(table[0].file).parent_path(), fs::path(dir.str() + "/b"));
}

TEST(DataDirectory, OneCopyAtATime) {
    test::TempDir dir;
    // Both locks are taken in one process, so a lock that conflicts only between processes would
    // not pass.
    DataDirLock first, second;
    std::string error;
    ASSERT_TRUE(lock_data_directory(first, dir.str(), error)) << error;
    EXPECT_FALSE(lock_data_directory(second, dir.str(), error));
    EXPECT_NE(error.find("another copy"), std::string::npos);
    unlock_data_directory(first);
    EXPECT_TRUE(lock_data_directory(second, dir.str(), error));
    EXPECT_EQ(mode_of(dir.str() + "/.tvsuite.lock"), 0600u);
    unlock_data_directory(second);
    ASSERT_TRUE(hold_data_directory(dir.str(), error));
    // Holding a directory that is already held succeeds, but a separate lock on it is still
    // refused. The second lock had to be released first, or the hold itself would fail.
    EXPECT_TRUE(hold_data_directory(dir.str(), error));
    EXPECT_FALSE(lock_data_directory(first, dir.str(), error));
}

TEST(Keyring, WithoutOneNothingIsSavedAnywhere) {
    // No session bus: the keyring is unreachable, at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    test::TempDir dir;
    test::LogCapture log;
    EXPECT_EQ(keyring_store_password("pop.example.org", 110, "bob", "pw"), KeyringResult::Unavailable);
    const std::string rc = dir.str() + "/mailbox.rc";
    test::write_file(rc, "old,remote,pop.example.org,bob,\x2a\x33,bob@example.org\n");
    auto defs = mailboxes_load(rc);
    ASSERT_EQ(defs.size(), 1u);
    ASSERT_FALSE(defs[0].legacy_password.empty());
    // Nothing could be moved to a keyring, so the count is 0, yet the old password is still taken
    // out of the file: its field becomes a single blank and the other fields stay.
    EXPECT_EQ(mailbox_passwords_migrate(defs, rc, 110), 0);
    EXPECT_TRUE(log.mentions("no keyring"));
    EXPECT_EQ(test::read_file(rc), "old,remote,pop.example.org,bob, ,bob@example.org\n");
    // The rewrite must leave no backup or temporary file behind, as that could still contain the
    // old password.
    EXPECT_EQ(mailtest::folder_names(dir.str()), (std::vector<std::string>{"mailbox.rc"}));
}

}  // namespace
