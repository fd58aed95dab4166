// The parsers of what the server sends and of the store's small files.
#include "mail/alias_file.h"
#include "mail/mail_date.h"
#include "mail/mail_entry.h"
#include "mail/mailbox_defs.h"
#include "mail/pop3_reply.h"
#include "mail/seen_ids.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The status comes from the first character alone, so "+" is positive while "-" and an empty line
// are negative. The text starts after the first word and is empty when nothing follows it.
TEST(Pop3Reply, StatusAndTextNeverReadPastTheLine) {
    struct Case { const char* line; bool positive; const char* text; };
    const Case cases[] = {
        {"+OK 2 320\r\n", true, "2 320"}, {"-ERR no such message", false, "no such message"},
        {"-", false, ""}, {"+", true, ""}, {"", false, ""}, {"-ERR", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pop3_positive(c.line), c.positive) << c.line;
        EXPECT_EQ(pop3_reply_text(c.line), c.text) << c.line;
    }
    // The 2000 characters are cut to kPop3ReplyLineMax, so a reply text has a fixed upper size
    // however much the server sends.
    EXPECT_EQ(pop3_reply_text("-ERR " + std::string(2000, 'x')).size(), kPop3ReplyLineMax);
}

TEST(Pop3Reply, CountsAreBoundedWhateverTheServerClaims) {
    EXPECT_EQ(pop3_stat_count("+OK 2 320"), 2);
    // Too large a count is clamped to kPop3MaxMessages. The next value has more digits than a
    // 64-bit integer can hold, so the parser must stop at the limit instead of wrapping round to a
    // small or negative number.
    EXPECT_EQ(pop3_stat_count("+OK 4000000000 0"), kPop3MaxMessages);
    EXPECT_EQ(pop3_stat_count("+OK 99999999999999999999999999"), kPop3MaxMessages);
    EXPECT_FALSE(pop3_stat_count("+OK"));
    EXPECT_FALSE(pop3_stat_count("-"));
    long n = 0, size = 0;
    std::string uid;
    EXPECT_TRUE(pop3_list_line("3 1200", n, size));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(size, 1200);
    // POP3 numbers messages from 1, so 0 is refused just like text that is not a number.
    EXPECT_FALSE(pop3_list_line("0 1", n, size));
    EXPECT_FALSE(pop3_list_line("x", n, size));
    EXPECT_TRUE(pop3_uidl_line("1 000000017f0a2b3c", n, uid));
    EXPECT_EQ(uid, "000000017f0a2b3c");
    // Ids may have 1 to 70 characters, so 71 is the first length refused. A missing id and an id
    // with a space in it fail too.
    EXPECT_FALSE(pop3_uidl_line("1 " + std::string(71, 'a'), n, uid));  // longer than RFC 1939 allows
    EXPECT_FALSE(pop3_uidl_line("1", n, uid));
    EXPECT_FALSE(pop3_uidl_line("1 a b", n, uid));
}

TEST(Pop3Reply, CapabilitiesAndUnstuffing) {
    Pop3Capabilities caps;
    // The flags add up in one struct over several calls. Keywords match in any case, as "uidl"
    // shows, and a line the struct has no use for, such as SASL, does no harm.
    for (const char* l : {"TOP", "uidl", "PIPELINING", "SASL PLAIN", "STLS"}) pop3_capability_line(l, caps);
    EXPECT_TRUE(caps.top && caps.uidl && caps.pipelining && caps.stls);
    // A server doubles the dot at the start of a content line. Unstuffing takes one dot off in
    // place and returns false only for the line that ends the answer.
    std::string l = "..two";
    EXPECT_TRUE(pop3_unstuff(l));
    EXPECT_EQ(l, ".two");
    l = ".";
    EXPECT_FALSE(pop3_unstuff(l));
    l = ".\x01";  // only a lone dot ends an answer
    EXPECT_TRUE(pop3_unstuff(l));
    EXPECT_EQ(l, "\x01");
}

TEST(Pop3LineReader, SameLinesWhereverTheStreamIsSplit) {
    // The stream mixes CRLF, a CR inside a line, an empty line, a bare LF and a long line, so some
    // split falls inside each of these, including between a CR and its LF.
    const std::string stream = "+OK hi\r\nline with\rCR inside\r\n\r\nbare LF\n" + std::string(5000, 'x') + "\r\n.\r\n";
    const std::vector<std::string> want = {"+OK hi", "line with\rCR inside", "", "bare LF", std::string(5000, 'x'), "."};
    // The bound is inclusive: at 0 the first feed is empty and at the full size the second one is.
    // Lines are drained after both feeds, so a half line must survive in the reader between them.
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        Pop3LineReader r;
        std::vector<std::string> got;
        std::string line;
        r.feed(stream.data(), at);
        while (r.next(line)) got.push_back(line);
        r.feed(stream.data() + at, stream.size() - at);
        while (r.next(line)) got.push_back(line);
        ASSERT_EQ(got, want) << "split at " << at;
        EXPECT_EQ(r.pending(), 0u);
    }
}

TEST(Pop3LineReader, EndlessLineIsRefused) {
    Pop3LineReader r;
    const std::string block(64 * 1024, 'a');
    std::string line;
    // The condition is tested before a block is fed, so the last round pushes the total past
    // kPop3MaxLine. No line ever comes out; overlong() is how a caller learns that it should give
    // up.
    for (std::size_t sent = 0; sent <= kPop3MaxLine; sent += block.size()) {
        r.feed(block.data(), block.size());
        EXPECT_FALSE(r.next(line));
    }
    EXPECT_TRUE(r.overlong());
}

TEST(MailDate, ClassicRules) {
    struct Case { const char* text; MailDate want; };
    // Dates are stored in UTC. 23:30 at -0500 is 04:30 on the next day, and 00:10 at +0200 is
    // 22:10 on the day before. PST adds eight hours, the year 94 means 1994, and a date without a
    // zone is taken as it stands. Text that cannot be parsed gives an empty MailDate.
    const Case cases[] = {
        {"Mon, 1 Jan 1996 23:30:00 -0500", {1996, 1, 2, 4, 30}},
        {"1 Jan 1996 10:20 EST", {}},  // no seconds: not stored
        {"Tue, 22 Dec 2026 00:10:00 +0200", {2026, 12, 21, 22, 10}},
        {"Sat, 5 Feb 94 08:00:00 PST", {1994, 2, 5, 16, 0}},
        {"5 feb 1994 08:00:00", {1994, 2, 5, 8, 0}},
        {"yesterday", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_mail_date(c.text), c.want) << c.text;
}

TEST(MailEntry, SummaryAndListLine) {
    MailEntry e;
    e.number = 7;
    // The From field is folded over two lines and must come out joined by one space. Of two
    // Subject fields the first one counts.
    e.header = "Received: x\r\nFrom: Anna\r\n <anna@example.org>\r\nSubject: hello\r\nSubject: second\r\n"
               "Date: Mon, 1 Jan 1996 23:30:00 -0500\r\n";
    summarize_mail_header(e);
    EXPECT_EQ(e.from, "Anna <anna@example.org>");
    EXPECT_EQ(e.subject, "hello");
    EXPECT_EQ(e.when, (MailDate{1996, 1, 2, 4, 30}));
    EXPECT_EQ(mail_list_line(e, 200), "  7  Anna <anna@example.org> hello");
    // The second argument limits the length of the whole line, number column included: "  7  Anna
    // " is exactly 10 characters.
    EXPECT_EQ(mail_list_line(e, 10), "  7  Anna ");
    std::vector<MailEntry> table(2);
    table[1].number = 7;
    // A list line is turned back into its message through the number at its start, so the format
    // of the line and mail_number_of_line must change together. A mark directly after the digits
    // is ignored.
    EXPECT_EQ(mail_find_message(table, mail_number_of_line(mail_list_line(e, 200))), &table[1]);
    EXPECT_EQ(mail_number_of_line("  7* Anna"), 7);
    EXPECT_EQ(mail_number_of_line("Anna"), 0);
    // 0 stands for "no number in this line" and must never match, not even table[0], whose number
    // was left at its default.
    EXPECT_EQ(mail_find_message(table, 0), nullptr);
    EXPECT_EQ(mail_find_message(table, 8), nullptr);
}

// Each byte is XORed with a key that is the previous output byte plus one, so equal letters give
// different bytes. With a starting key of 0x10, "aa" would become 0x71 and then, with key 0x72,
// 0x13.
std::string scramble(const std::string& plain) {  // the old writer's form, for fixtures
    std::string out;
    unsigned char key = kMailboxScrambleKey;
    for (char c : plain) {
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ key);
        out += static_cast<char>(b);
        // The sum is an int, and the cast back makes 0xFF wrap to 0 so that the key stays one
        // byte.
        key = static_cast<unsigned char>(b + 1);
    }
    return out;
}

TEST(MailboxRc, ReadsOldAndNewLines) {
    // The address is the last field and keeps its own commas, as in "Doe, John". A single space in
    // the password field means no password. The line with an empty name is dropped, which leaves
    // five of the six.
    const std::string text = "work,remote,pop.example.org,bob, ,Doe, John <jd@example.org>\n"
                             "home,LOCAL,/home/bob/mail/bob/newmail,, ,Bob <bob@home.example>\r\n"
                             "short,remote,pop.example.org\n"
                             "old,remote,pop.example.org,carol," + scramble("s3cret") + ",carol@example.org\n"
                             ",remote,host\n"
                             "classic,remote,,host,user2\n";
    const auto defs = parse_mailbox_definitions(text);
    ASSERT_EQ(defs.size(), 5u);
    EXPECT_EQ(defs[0].address, "Doe, John <jd@example.org>");
    EXPECT_EQ(defs[0].user, "bob");
    EXPECT_TRUE(defs[0].legacy_password.empty());
    EXPECT_EQ(defs[1].kind, MAILBOX_LOCAL);
    EXPECT_EQ(defs[1].address, "Bob <bob@home.example>");
    // A line that ends early is still accepted, and its missing fields are empty.
    EXPECT_EQ(defs[2].user, "");
    EXPECT_EQ(defs[3].legacy_password, "s3cret");
    // "classic,remote,,host,user2" therefore reads as four fields. The "home" line has all six, so
    // there the empty user keeps its place and the address does not shift.
    EXPECT_EQ(defs[4].name, "classic");  // runs of commas count as one in short lines
    EXPECT_EQ(defs[4].user, "user2");
    EXPECT_EQ(mailbox_find(defs, "home"), 1);
    EXPECT_EQ(mailbox_find(defs, "Home"), -1);
}

TEST(MailboxRc, SavedWithoutPasswordsAndReadBackTheSame) {
    test::TempDir dir;
    const std::string path = mailbox_rc_path(dir.str());
    std::vector<MailboxDef> defs = parse_mailbox_definitions(
        "old,remote,pop.example.org,carol," + scramble("s3cret") + ",Doe, Carol <c@example.org>\n"
        "home,local,/srv/mail/newmail,,,\n");
    std::string error;
    ASSERT_TRUE(mailboxes_save(path, defs, error)) << error;
    // The password field is written as one space even though an old password was loaded. The local
    // line, read with that field empty, gets the same space.
    EXPECT_EQ(test::read_file(path), "old,remote,pop.example.org,carol, ,Doe, Carol <c@example.org>\n"
                                     "home,local,/srv/mail/newmail,, ,\n");
    struct stat st {};
    ::stat(path.c_str(), &st);
    // st_mode also holds the file type, so the mask leaves just the permission bits: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto again = mailboxes_load(path);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].address, "Doe, Carol <c@example.org>");
    EXPECT_TRUE(again[0].legacy_password.empty());
}

TEST(MailboxRc, FieldsThatCannotBeReadBackAreRefused) {
    test::TempDir dir;
    const std::string path = mailbox_rc_path(dir.str());
    test::write_file(path, "keep,local,/x,, ,\n");
    // A comma in the name, path or user would shift the fields after it, and a line break would
    // split the entry in two. An empty name would be dropped by the parser on the next load.
    for (MailboxDef bad : {MailboxDef{"a,b", MAILBOX_LOCAL, "/x", "", "", ""}, MailboxDef{"a", MAILBOX_LOCAL, "/x,y", "", "", ""},
                           MailboxDef{"a", MAILBOX_REMOTE, "h", "u,v", "", ""}, MailboxDef{"a", MAILBOX_REMOTE, "h", "u", "x\ny", ""},
                           MailboxDef{"", MAILBOX_LOCAL, "/x", "", "", ""}, MailboxDef{"a=b", MAILBOX_LOCAL, "/x", "", "", ""},
                           MailboxDef{"[msgs]", MAILBOX_LOCAL, "/x", "", "", ""}}) {
        std::string error;
        EXPECT_FALSE(mailboxes_save(path, {bad}, error)) << bad.name;
        EXPECT_FALSE(error.empty());
        // A refused save must leave the earlier file byte for byte as it was, so the check has to
        // come before the file is replaced.
        EXPECT_EQ(test::read_file(path), "keep,local,/x,, ,\n");
    }
    EXPECT_EQ(mailboxes_load(dir.str() + "/missing.rc").size(), 0u);
}

TEST(AliasFile, ParsedAsWrittenAndAppendedWhole) {
    // A "#" starts a comment even after the addresses, and the blanks around the addresses are
    // trimmed. Lines without a colon or without addresses are skipped, which leaves two aliases.
    const auto aliases = parse_aliases("# team list\r\nteam: anna, bob   # the core\nnocolon\nempty:   \n"
                                       "anna:\tanna@example.org\n");
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_EQ(aliases[0].name, "team");
    EXPECT_EQ(aliases[0].addresses, "anna, bob");
    EXPECT_EQ(aliases[1].addresses, "anna@example.org");

    test::TempDir dir;
    // The file has no line end after its last entry. The append has to add one first, or the new
    // alias would become part of the old address.
    test::write_file(dir.path / "alias.rc", "old: o@example.org");
    const std::string path = alias_file_path(dir.str());
    EXPECT_EQ(path, dir.str() + "/alias.rc");  // an existing file in any case is used
    std::string error;
    ASSERT_TRUE(alias_append(path, "new", "n@example.org", error)) << error;
    EXPECT_EQ(test::read_file(path), "old: o@example.org\nnew: n@example.org\n");
    EXPECT_FALSE(alias_append(path, "x\ny", "a@b", error));
    // A line break inside an address would add an alias of its own, here "z". Both bad calls are
    // refused, so the file still holds two entries.
    EXPECT_FALSE(alias_append(path, "x", "a@b\r\nz: evil@example.org", error));
    EXPECT_EQ(aliases_load(path).size(), 2u);
    EXPECT_EQ(alias_file_path(dir.str() + "/none"), dir.str() + "/none/ALIAS.RC");
}

TEST(SeenIds, KeptAcrossRunsAndPruned) {
    test::TempDir dir;
    // The server name becomes part of a file name. Each slash turns into an underscore, so the
    // name cannot lead out of the folder.
    const std::string path = seen_ids_path(dir.str(), "pop.example.org/../x");
    EXPECT_EQ(path, dir.str() + "/.seen-pop.example.org_.._x");
    // Loading a file that does not exist gives an empty set. The set also remembers its path,
    // since saving is given no other.
    SeenIds seen = seen_ids_load(path);
    seen.add("a");
    seen.add("b");
    seen.add("a");
    std::string error;
    ASSERT_TRUE(seen_ids_save(seen, error));
    SeenIds again = seen_ids_load(path);
    EXPECT_EQ(again.order, (std::vector<std::string>{"a", "b"}));
    // Ids missing from the given list are forgotten, so the file does not grow with messages the
    // server no longer has.
    again.keep_only({"b", "c"});
    EXPECT_FALSE(again.contains("a"));
    EXPECT_TRUE(again.contains("b"));
}

}  // namespace
