// The servers' shared checks: the access list, the password file, trusted hosts and the
// path tests that keep peers inside their directories.
#include "servers/access.h"
#include "servers/password_hash.h"
#include "servers/server_paths.h"
#include "servers/server_support.h"
#include "servers/trusted_hosts.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test::LogCapture;

// The settings are one object shared by the whole process. They are reset before and after each
// test, so no test sees the access list default or password file of another.
class ServerChecks : public ::testing::Test {
protected:
    void SetUp() override {
        set_console_logging(false);
        settings() = Settings{};
        settings().data_dir = data.str();
    }
    void TearDown() override { settings() = Settings{}; }
    // Replaces the whole list, so a test can change the rules between two checks.
    void acl(const std::string& text) { test::write_file(data.path / "INET.ACL", text); }
    test::TempDir data;
};

// ---- the access list ----

struct AclCase {
    const char* rules;
    bool allow_default;
    const char* target;
    const char* user;
    bool allowed;
    unsigned permissions;  // checked when allowed
};

TEST_F(ServerChecks, AccessListDecidesByFirstRuleNamingTheUser) {
    const char* const pub_guest = "# public tree\n\n/pub/* guest:lr\n";
    // Each row stands alone. Among the letters, an entry with nothing after its colon gives
    // PERM_ALL, just like "all" or the five letters "odwrl" together, while "x" adds no
    // permission.
    const AclCase cases[] = {
        // deny by default, one prefix rule for guest
        {pub_guest, false, "/pub/a", "guest", true, PERM_LIST | PERM_READ},
        {pub_guest, false, "/pub/a/b/c", "guest", true, PERM_LIST | PERM_READ},
        {pub_guest, false, "/etc", "guest", false, 0},
        {pub_guest, false, "/pub/a", "bob", false, 0},
        {pub_guest, false, "/pub/../etc", "guest", false, 0},  // normalised before matching
        {pub_guest, false, "/public", "guest", false, 0},      // "/pub/" is the prefix
        // allow by default: the rule restricts only the user it names
        {"/data/* bob:lr\n", true, "/data/x", "bob", true, PERM_LIST | PERM_READ},
        {"/data/* bob:lr\n", true, "/data/x", "alice", true, PERM_ALL},
        {"/data/* bob:lr\n", true, "/other", "bob", true, PERM_ALL},
        // an exact rule covers the path itself only; names are case-sensitive
        {"/data bob\n", false, "/data", "bob", true, PERM_ALL},
        {"/data bob\n", false, "/data/", "bob", true, PERM_ALL},
        {"/data bob\n", false, "/data/x", "bob", false, 0},
        {"/data bob\n", false, "/DATA", "bob", false, 0},
        {"/data Bob\n", false, "/data", "bob", false, 0},
        // relative targets are taken below the current directory (/ftp here)
        {"/ftp/sub bob:r\n", false, "sub", "bob", true, PERM_READ},
        // a matching rule without the user decides nothing; the next one does
        {"/pub/* alice:r\n/pub/* bob:w\n", false, "/pub/f", "bob", true, PERM_WRITE},
        // letters
        {"/d alice:all, bob: ,carol:x,dave:odwrl\n", false, "/d", "alice", true, PERM_ALL},
        {"/d alice:all, bob: ,carol:x,dave:odwrl\n", false, "/d", "bob", true, PERM_ALL},
        {"/d alice:all, bob: ,carol:x,dave:odwrl\n", false, "/d", "carol", true, 0},
        {"/d alice:all, bob: ,carol:x,dave:odwrl\n", false, "/d", "dave", true, PERM_ALL},
        // lines that do not begin with an absolute path are comments; CR ends a line
        {"d bob\r/x/* bob:l\r\n", false, "/x/y", "bob", true, PERM_LIST},
        {"d bob\n", false, "d", "bob", false, 0},
    };
    for (const AclCase& c : cases) {
        acl(c.rules);
        settings().servers.acl_allow_default = c.allow_default;
        // Starts with bits set, so that any left over would show where a smaller set is expected,
        // such as PERM_LIST | PERM_READ for "guest:lr".
        PermissionSet p = 0xFF;
        // The last argument is the current directory: the target "sub" is looked up as /ftp/sub.
        const bool allowed = acl_check(c.target, c.user, p, "/ftp");
        EXPECT_EQ(allowed, c.allowed) << c.rules << " target " << c.target << " user " << c.user;
        // The result and the set are separate answers. A refusal still leaves PERM_ALL in the set,
        // and carol:x is allowed with an empty one, so a caller has to look at both.
        const unsigned expected = c.allowed ? c.permissions : unsigned{PERM_ALL};  // the set is always written
        EXPECT_EQ(p, expected) << c.rules << " target " << c.target << " user " << c.user;
    }
}

TEST_F(ServerChecks, WithoutAccessListEverythingIsAllowed) {
    // Even with deny as the default, a missing INET.ACL allows everything. The set starts at 0, so
    // PERM_ALL must have been written by the check.
    settings().servers.acl_allow_default = false;
    PermissionSet p = 0;
    EXPECT_TRUE(acl_check("/anything", "nobody", p, "/"));
    EXPECT_EQ(p, PERM_ALL);
}

TEST_F(ServerChecks, AccessListIsReadAfreshAndTracedWithDebugOn) {
    settings().servers.acl_allow_default = false;
    settings().console.debug = true;
    LogCapture log;
    PermissionSet p = 0;
    acl("/srv/* bob:r\n");
    EXPECT_TRUE(acl_check("/srv/f", "bob", p, "/"));
    acl("/srv/* alice:r\n");
    // The same question gets another answer because only the file changed; a list kept in memory
    // would still let bob in.
    EXPECT_FALSE(acl_check("/srv/f", "bob", p, "/"));
    EXPECT_TRUE(log.has("ACL: target is '/srv/f'"));
    // The rule is traced although it does not name bob, so the trace shows the rules looked at and
    // not just the one that decides.
    EXPECT_TRUE(log.has("ACL: /srv/* alice:r"));
}

// ---- the password file ----

TEST_F(ServerChecks, PasswordCheckComparesHashesOfTheFirstLineForTheUser) {
    const auto alice = make_password_hash("s3cret pass");
    const auto other = make_password_hash("other");
    ASSERT_TRUE(alice && other);
    // These are the crypt prefixes of yescrypt and SHA-512.
    EXPECT_TRUE(alice->rfind("$y$", 0) == 0 || alice->rfind("$6$", 0) == 0) << *alice;
    // Each entry tries one case: carol has no colon, alice's line ends in CR LF and ALICE repeats
    // her name with another hash. What stands after the colon for bob, dave and erin is plain
    // text, a star and a real hash behind '!', none of which may match a password.
    test::write_file(data.path / "passwd", "# users\ncarol\nalice:" + *alice + "\r\nALICE:" + *other +
                                               "\nbob:plain\ndave:*\nerin:!" + *alice + "\n");
    settings().servers.passfile = "passwd";  // relative to the data directory
    LogCapture log;
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    } cases[] = {
        {"alice", "s3cret pass", true}, {"Alice", "s3cret pass", true}, {"alice", "other", false},
        {"alice", "s3cret pas", false}, {"alice", "", false},           {"bob", "plain", false},
        {"dave", "*", false},           {"erin", "s3cret pass", false}, {"carol", "", false},
    };
    // Names are compared without regard to case and the first entry wins. "Alice" is let in by
    // alice's line, while "other", which fits only the later ALICE line, is refused.
    for (const Case& c : cases) EXPECT_EQ(password_check(c.user, c.password), c.ok) << c.user << " / " << c.password;
    EXPECT_FALSE(password_check("mallory", "x"));
    EXPECT_TRUE(log.has("FTP: login failure (mallory)"));
    EXPECT_TRUE(log.has("FTP: login failure (carol)"));  // a line without ':' is no entry
    EXPECT_FALSE(log.mentions("s3cret")) << "a password is never logged";
    // The two lines are carol's and mallory's. The failed tries for alice, bob, dave and erin, who
    // have entries, add none.
    EXPECT_EQ(log.lines.size(), 2u) << "a wrong password for a known user logs nothing";
}

TEST_F(ServerChecks, PasswordCheckWithoutReadableFile) {
    LogCapture log;
    for (const char* setting : {"", "missing"}) {
        settings().servers.passfile = setting;
        EXPECT_FALSE(password_check("alice", "x"));
    }
    // One line for each of the two settings, so every failed opening is logged and not just the
    // first.
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "FTP security: unable to open password file!"), 2);
}

TEST(PasswordFile, SetLineReplacesTheUsersLineOnly) {
    const std::vector<std::string> before = {"# users", "Alice:old", "bob:h1", "alice:second"};
    // The first matching line is replaced in its place, and the name takes the spelling given:
    // "Alice:old" becomes "alice:new". The second alice line may stay, as the password check stops
    // at the first.
    EXPECT_EQ(set_password_line(before, "alice", "new"),
              (std::vector<std::string>{"# users", "alice:new", "bob:h1", "alice:second"}));
    // A user without a line is added at the end; the order of the others is kept.
    EXPECT_EQ(set_password_line(before, "carol", "h3"),
              (std::vector<std::string>{"# users", "Alice:old", "bob:h1", "alice:second", "carol:h3"}));
    // A colon would end the name early and a line end would split the entry in two. The last name
    // consists of plain letters and digits and fails by its length.
    for (const char* bad :
         {"", "a:b", "a b", "a\tb", "tab\n", "x123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_FALSE(valid_password_user(bad)) << bad;
    EXPECT_TRUE(valid_password_user("anna.b-c_1"));
}

// ---- trusted hosts ----

TEST_F(ServerChecks, TrustedHostsListHostsAndTheirUsers) {
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    EXPECT_FALSE(host_trusted(loopback, "root")) << "no file, no trust";
    // A line is an address or host name with an optional user, and without a user it covers
    // everyone. '#' starts a comment, even behind an entry. The '+' and '*' wildcards grant
    // nothing, and a third word makes the line void.
    struct Case {
        const char* file;
        const char* user;
        bool trusted;
    } cases[] = {
        {"127.0.0.1 root\n", "root", true},        {"127.0.0.1 root\n", "bob", false},
        {"127.0.0.1\n", "anyone", true},           {"localhost bob # by name\n", "bob", true},
        {"# 127.0.0.1\n10.1.2.3\n", "bob", false}, {"+\n+ +\n127.0.0.* bob\n127.0.0.1 +\n", "bob", false},
        {"127.0.0.1 bob extra\n", "bob", false},
    };
    for (const Case& c : cases) {
        // The mode is set to 0644 by hand, because a file that its group or others can write is
        // ignored and the umask would otherwise decide the outcome.
        test::write_file(trusted_hosts_path(), c.file);
        ::chmod(trusted_hosts_path().c_str(), 0644);
        // Names are looked up off the main thread first, as the server does.
        const std::vector<std::string> names = trusted_names_to_look_up(c.user);
        // Rows with addresses only have no names to look up, so there is no callback to wait for.
        // For "localhost" the callback arrives while pump_until runs the message queue.
        bool answered = names.empty();
        if (!answered) look_up_trusted_names(names, [&answered] { answered = true; });
        ASSERT_TRUE(test::pump_until([&answered] { return answered; }));
        EXPECT_TRUE(trusted_names_to_look_up(c.user).empty()) << "the answers are kept";
        EXPECT_EQ(host_trusted(loopback, c.user), c.trusted) << c.file << c.user;
    }
}

TEST_F(ServerChecks, TrustedHostsFileOthersCouldWriteIsIgnored) {
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    const std::string path = trusted_hosts_path();
    test::write_file(data.path / "elsewhere", "127.0.0.1\n");
    ::chmod((data.path / "elsewhere").c_str(), 0600);
    // The file behind the link has mode 0600 and lists the host, so the link alone must be the
    // reason for the refusal.
    fs::create_symlink(data.path / "elsewhere", path);
    EXPECT_FALSE(host_trusted(loopback, "bob")) << "a symbolic link";
    fs::remove(path);
    test::write_file(path, "127.0.0.1\n");
    // 0664 lets the group write and 0646 lets the others write; either one is enough to have the
    // file ignored.
    for (mode_t mode : {0664, 0646}) {
        ::chmod(path.c_str(), mode);
        EXPECT_FALSE(host_trusted(loopback, "bob")) << std::oct << mode;
    }
    ::chmod(path.c_str(), 0600);
    // The same file counts once the mode is right, which shows that the refusals above did not
    // come from its contents.
    EXPECT_TRUE(host_trusted(loopback, "bob"));
    // Only root may give a file away, so other users skip this part.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(host_trusted(loopback, "bob")) << "owned by another user";
    }
}

// ---- paths from peers ----

TEST(ServerText, LongFormattedTextIsCutWithItsLineEndAndTheCutLogged) {
    LogCapture log;
    const std::string name(2000, 'n');
    // Uncut, this would be 2013 characters: 11 before the name, 2000 of the name and 2 for the
    // line end. The cut is taken out of the name, since a reply without its CR LF would leave the
    // client waiting for the rest of the line.
    const std::string text = format_text("150 Opened %s\r\n", name.c_str());
    EXPECT_EQ(text.size(), kFormattedTextMax);
    EXPECT_TRUE(text.ends_with("n\r\n"));
    EXPECT_TRUE(log.mentions("cut to 1399"));
    EXPECT_EQ(format_text("%d %s", 7, "short"), "7 short");
}

TEST(ServerPaths, ConfinementAndPlainNames) {
    // The directory itself counts as inside. "/srv/ftpx" begins with the same letters but is
    // another directory, so the match must end at a slash or at the end of the path. "/" already
    // ends in its slash and needs care of its own.
    EXPECT_TRUE(path_within("/srv/ftp", "/srv/ftp"));
    EXPECT_TRUE(path_within("/srv/ftp", "/srv/ftp/pub/x"));
    EXPECT_FALSE(path_within("/srv/ftp", "/srv/ftpx"));
    EXPECT_FALSE(path_within("/srv/ftp", "/srv"));
    EXPECT_TRUE(path_within("/", "/etc"));
    // A plain name is a single path component other than "." and ".."; three dots are an ordinary
    // name.
    for (const char* bad : {"", ".", "..", "a/b", "/x"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
    for (const char* good : {"a", "...", ".hidden", "a b", "x:y"}) EXPECT_TRUE(is_plain_name(good)) << good;
    // The root keeps its slash, whereas a name without a slash has an empty directory part.
    EXPECT_EQ(directory_part("/x"), "/");
    EXPECT_EQ(directory_part("a/b/c"), "a/b");
    EXPECT_EQ(directory_part("c"), "");
    EXPECT_EQ(name_part("a/b/c"), "c");
}

TEST(ServerPaths, ResolvedDirectoriesLoseDotDotAndLinks) {
    test::TempDir root;
    fs::create_directories(root.path / "pub" / "sub");
    fs::create_directory_symlink("/etc", root.path / "pub" / "out");
    // The temporary directory may itself be reached through a link, so the expected paths are
    // built from its resolved form.
    const std::string base = fs::canonical(root.path).string();
    EXPECT_EQ(real_directory(root.str() + "/pub/sub/../sub"), base + "/pub/sub");
    EXPECT_EQ(real_directory(root.str() + "/pub/out"), "/etc");
    // Confinement has to be tested on the resolved path: by its name pub/out lies below pub, but
    // it leads to /etc.
    EXPECT_FALSE(path_within(base + "/pub", *real_directory(root.str() + "/pub/out")));
    EXPECT_FALSE(real_directory(root.str() + "/missing"));
    test::write_file(root.path / "file", "x");
    // A regular file gives no result, just like a missing path, so callers must check before using
    // the value.
    EXPECT_FALSE(real_directory(root.str() + "/file"));
}

}  // namespace
