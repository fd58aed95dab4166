// Saved passwords in a real keyring: gnome-keyring on a private D-Bus session bus
// (keyring_session.sh). The calls wait with the program's messages flowing.
#include "mail/mailbox_defs.h"
#include "mail/password_store.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr WParam kMarker = 4242;

TEST(Keyring, StoresLooksUpAndClears) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under keyring_session.sh";
    // The comma and the line break could not be stored in a line of mailbox.rc. The keyring must
    // return them unchanged.
    const std::string secret = "pa,ss\nword";
    ASSERT_EQ(keyring_store_password("pop.example.org", 110, "bob", secret), KeyringResult::Ok);
    std::string got;
    ASSERT_EQ(keyring_lookup_password("pop.example.org", 110, "bob", got), KeyringResult::Ok);
    EXPECT_EQ(got, secret);
    // An entry is found by server, port and user together. Another user or another port on the
    // same server must not get this password.
    EXPECT_EQ(keyring_lookup_password("pop.example.org", 110, "carol", got), KeyringResult::NotFound);
    EXPECT_EQ(keyring_lookup_password("pop.example.org", 995, "bob", got), KeyringResult::NotFound);
    EXPECT_EQ(keyring_clear_password("pop.example.org", 110, "bob"), KeyringResult::Ok);
    EXPECT_EQ(keyring_lookup_password("pop.example.org", 110, "bob", got), KeyringResult::NotFound);
}

TEST(Keyring, MessagesKeepFlowingWhileItAnswers) {
    test::RecordingWindow w;
    // Posted before the lookup, so the message is already waiting when the call starts. The
    // lookup's own result does not matter here.
    post_message(w.hwnd, WM_USER, kMarker, 0);
    std::string got;
    keyring_lookup_password("pop.example.org", 110, "nobody", got);
    // Nothing else ran the queue: the wait inside the call did.
    ASSERT_EQ(w.count(WM_USER), 1u);
}

TEST(Keyring, OldScrambledPasswordMovesIntoTheKeyring) {
    test::TempDir dir;
    const std::string rc = dir.str() + "/mailbox.rc";
    std::string stored;
    // Builds the old stored form: every byte is XORed with the key, and the result plus one is the
    // key for the next byte. The loader has to undo the same chain.
    unsigned char key = kMailboxScrambleKey;
    for (const char c : std::string("old-secret")) {
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ key);
        stored += static_cast<char>(b);
        key = static_cast<unsigned char>(b + 1);
    }
    test::write_file(rc, "work,remote,pop.example.org,dave," + stored + ",dave@example.org\n");
    auto defs = mailboxes_load(rc);
    ASSERT_EQ(defs.size(), 1u);
    // Returns the number of passwords moved. The port is passed in because keyring entries are
    // filed under it and the lines of mailbox.rc do not contain one.
    EXPECT_EQ(mailbox_passwords_migrate(defs, rc, 110), 1);
    // The scrambled password is gone from the file, and the single space that means "none" holds
    // its place so the address stays in the last field.
    EXPECT_EQ(test::read_file(rc), "work,remote,pop.example.org,dave, ,dave@example.org\n");
    std::string got;
    ASSERT_EQ(keyring_lookup_password("pop.example.org", 110, "dave", got), KeyringResult::Ok);
    EXPECT_EQ(got, "old-secret");
    EXPECT_EQ(defs[0].legacy_password, "old-secret");  // still usable in this run
}

}  // namespace
