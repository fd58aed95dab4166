// The pure parts of the news reader: lines and dot rules, header lines, overview lines,
// subjects, authors, dates, part markers, article tables and the article pane's text.
#include "news/article_reader.h"
#include "news/news_articles.h"
#include "news/nntp_line.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Feeds literal lines to the reader's parsers and compares what comes out, with no server
// involved. Protocol text goes through NntpLineBuffer and then nntp_unstuff; parse_header_line and
// ArticleDisplay::add_line take one line per call and carry state from line to line, so the order
// of calls is part of the input. The table tests build a NewsGroup, change its entries by index
// and check that states, counts and lookups agree. take_all and shown are the two drivers; in a
// Taken, lines[i] and kinds[i] belong to the same line.
struct Taken {
    std::vector<std::string> lines;
    std::vector<NntpLine> kinds;
};

// Feeds bytes in two pieces split at `at` and takes every line with the dot rules.
Taken take_all(const std::string& bytes, std::size_t at) {
    NntpLineBuffer b;
    Taken t;
    auto drain = [&] {
        std::string line;
        while (b.take_line(line)) {
            // Must come before the push: it takes the extra dot off the line in place, and the
            // text is kept as it stands afterwards.
            t.kinds.push_back(nntp_unstuff(line));
            t.lines.push_back(line);
        }
    };
    b.feed(std::string_view(bytes).substr(0, at));
    drain();
    b.feed(std::string_view(bytes).substr(at));
    drain();
    return t;
}

TEST(NntpLines, DotRulesApplyOnlyAtTheStartOfAPhysicalLine) {
    std::string long_line(3000, 'x');
    // Were a long line handled in pieces of 1024 characters, these dots would each begin a piece
    // and could be taken for dots at the start of a line.
    long_line[1024] = '.';  // character 1025
    long_line[2048] = '.';  // character 2049
    const std::string bytes = "..x\r\n.\r\n" + long_line + "\r\n...\r\n.\n";
    const Taken whole = take_all(bytes, bytes.size());
    ASSERT_EQ(whole.lines.size(), 5u);
    EXPECT_EQ(whole.lines[0], ".x");
    EXPECT_EQ(whole.kinds[1], NntpLine::End);
    EXPECT_EQ(whole.lines[2], long_line);
    EXPECT_EQ(whole.kinds[2], NntpLine::Data);
    EXPECT_EQ(whole.lines[3], "..");
    EXPECT_EQ(whole.kinds[4], NntpLine::End);
    // Covers a split between CR and LF, between two leading dots and, at both ends, an empty
    // piece.
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        const Taken split = take_all(bytes, at);
        ASSERT_EQ(split.lines, whole.lines) << "split at " << at;
        ASSERT_EQ(split.kinds, whole.kinds) << "split at " << at;
    }
}

TEST(NntpLines, ABareLineFeedEndsALineAndInnerCarriageReturnsStay) {
    const std::string bytes = "a\rb\r\nc\n\r\n";
    const Taken t = take_all(bytes, bytes.size());
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.lines[0], "a\rb");
    EXPECT_EQ(t.lines[1], "c");
    EXPECT_EQ(t.lines[2], "");
}

TEST(NntpLines, AnOverlongLineIsCutButTheStreamStaysInStep) {
    NntpLineBuffer b;
    const std::string huge(NntpLineBuffer::kMaxLine + 10, 'y');
    for (std::size_t at = 0; at < huge.size(); at += 1 << 20)
        b.feed(std::string_view(huge).substr(at, 1 << 20));
    b.feed("\r\nnext\r\n");
    std::string line;
    ASSERT_TRUE(b.take_line(line));
    // The ten characters past the limit are dropped and do not turn up as a line of their own.
    // overflowed() speaks of the line just taken, so it has to be read before the next take_line.
    EXPECT_EQ(line.size(), NntpLineBuffer::kMaxLine);
    EXPECT_TRUE(b.overflowed());
    ASSERT_TRUE(b.take_line(line));
    EXPECT_EQ(line, "next");
    EXPECT_FALSE(b.overflowed());
}

TEST(NntpLines, ReplyCodesAndTheLoggedPassword) {
    EXPECT_EQ(nntp_reply_code("211 1 2 3 g"), 211);
    EXPECT_EQ(nntp_reply_code("garbage"), 0);
    EXPECT_LT(nntp_reply_code("99999999999"), 1000000);  // bounded, never overflowing
    EXPECT_EQ(nntp_loggable("authinfo pass s3cret"), "AUTHINFO PASS ********");
    EXPECT_EQ(nntp_loggable("AUTHINFO USER bob"), "AUTHINFO USER bob");
}

// ---- header lines ----

TEST(HeaderLines, NamesWithoutCaseAndValuesBoundedNeverReadPast) {
    struct Case {
        std::vector<std::string> lines;
        std::string subject;
    } cases[] = {
        {{"Subject:"}, ""},
        {{"Subject:x"}, "x"},
        {{"SUBJECT: x"}, "x"},
        {{"subject:\tx  "}, "x"},
        {{"Subject: a", "\tb", " c"}, "a b c"},
        {{"Subject: first", "Subject: second"}, "first"},
        {{"X-Subject: no", "Subject: yes"}, "yes"},
        {{"Subject", "Subject: later"}, "later"},
        {{":", "Subject: ok"}, "ok"},
    };
    for (const Case& c : cases) {
        // The fields must start empty for each case, since the first Subject wins and a line
        // starting with a blank or tab is joined to the header before it.
        HeaderFields f;
        for (const std::string& l : c.lines) parse_header_line(l, HeaderMode::List, f);
        EXPECT_EQ(f.subject.value, c.subject) << c.lines[0];
    }
    HeaderFields f;
    parse_header_line("Subject: " + std::string(100000, 'z'), HeaderMode::List, f);
    for (int i = 0; i < 1000; ++i) parse_header_line(" more", HeaderMode::List, f);
    EXPECT_EQ(f.subject.value.size(), kHeaderFieldMax);
}

TEST(HeaderLines, ReplyToFollowsFromUntilItsOwnHeaderAndEncodingsAreRead) {
    HeaderFields f;
    parse_header_line("From: a@b (A)", HeaderMode::Reading, f);
    EXPECT_EQ(f.reply_to.value, "a@b (A)");
    parse_header_line("reply-to: c@d", HeaderMode::Reading, f);
    // A second From changes neither field: From keeps its first value, and Reply-To now has its
    // own.
    parse_header_line("From: other", HeaderMode::Reading, f);
    EXPECT_EQ(f.reply_to.value, "c@d");
    EXPECT_EQ(f.from.value, "a@b (A)");
    parse_header_line("Content-Transfer-Encoding: BASE64", HeaderMode::Reading, f);
    EXPECT_EQ(f.encoding, HeaderFields::Base64);
    HeaderFields list;
    parse_header_line("Content-Transfer-Encoding: base64", HeaderMode::List, list);
    EXPECT_EQ(list.encoding, HeaderFields::Plain);
}

// ---- overview ----

TEST(OverviewLines, FieldsByTabAndNumbersOnly) {
    OverviewLine o;
    ASSERT_TRUE(parse_overview_line("42\tHi there\tA <a@b>\tTue, 3 Jan 1995 23:30:00 -0500\t<m@x>\t<r1> <r2>\t99\t3",
                                    o));
    EXPECT_EQ(o.number, 42);
    EXPECT_EQ(o.subject, "Hi there");
    EXPECT_EQ(o.from, "A <a@b>");
    EXPECT_EQ(o.message_id, "<m@x>");
    EXPECT_EQ(o.references, "<r1> <r2>");
    // The number alone is enough. The same object is used again, so this also checks that the
    // earlier subject does not stay behind.
    EXPECT_TRUE(parse_overview_line("7", o));
    EXPECT_EQ(o.subject, "");
    EXPECT_FALSE(parse_overview_line("x\tS", o));
    EXPECT_FALSE(parse_overview_line("", o));
    EXPECT_FALSE(parse_overview_line("1234567890123456789012\tS", o));
}

// ---- texts ----

TEST(ArticleTexts, SubjectKeysAuthorsAndListLines) {
    EXPECT_EQ(subject_key("Re: RE:  Hello"), "Hello");
    // Taking the prefix away here would leave an empty key, so the text stays.
    EXPECT_EQ(subject_key("Re:"), "Re:");
    EXPECT_EQ(subject_key("  plain"), "plain");
    EXPECT_EQ(author_display("John Doe <jd@example.org>"), "(John Doe)");
    EXPECT_EQ(author_display("jd@example.org (John Doe)"), "(John Doe)");
    EXPECT_EQ(author_display("jd@example.org"), "<jd@example.org>");
    EXPECT_EQ(author_display("\"Jane Q\" <jq@x>"), "(Jane Q)");
    EXPECT_EQ(author_display("<jq@x>"), "<jq@x>");
    EXPECT_EQ(author_display("x"), "(x)");
    NewsGroup g;
    g.name = "tv.a";
    g.unread = 1;
    EXPECT_EQ(group_list_line(g), "tv.a:   1 article");
    g.unread = 2;
    EXPECT_EQ(group_list_line(g), "tv.a:   2 articles");
    g.unread = 0;
    EXPECT_EQ(group_list_line(g), "tv.a:   no unread articles");
    NewsArticle a;
    a.subject = "S";
    a.from = "b@c";
    EXPECT_EQ(article_list_line(a), " S  <b@c>");
    a.state = ARTICLE_READ;
    EXPECT_EQ(article_list_line(a), "*S  <b@c>");
}

TEST(ArticleTexts, DatesGoToGreenwichTime) {
    NewsArticle a;
    ASSERT_TRUE(parse_news_date("Tue, 3 Jan 1995 23:30:00 -0500", a));
    EXPECT_EQ(a.year, 1995);
    EXPECT_EQ(a.month, 1);
    // 23:30 at -0500 is 04:30 on the next day, so the day moves from 3 to 4.
    EXPECT_EQ(a.day, 4);
    EXPECT_EQ(a.hour, 4);
    EXPECT_EQ(a.minute, 30);
    ASSERT_TRUE(parse_news_date("31 Jan 2024 23:00:00 -0130", a));
    EXPECT_EQ(a.month, 2);
    EXPECT_EQ(a.day, 1);
    EXPECT_EQ(a.minute, 30);
    // Sender's nonsense is bounded: a zone of many digits reads as its first four.
    ASSERT_TRUE(parse_news_date("3 Jan 1985 23:30:00 -02222222222222500", a));
    // The zone reads as -0222: 23:30 plus 2:22 is 25:52, that is 01:52.
    EXPECT_EQ(a.hour, 1);
    EXPECT_EQ(a.minute, 52);
    NewsArticle untouched;
    EXPECT_FALSE(parse_news_date("99999999999 Jan 1995 23:30:00", untouched));
    EXPECT_FALSE(parse_news_date("no date here", untouched));
    EXPECT_FALSE(parse_news_date("3 Jan", untouched));
    EXPECT_EQ(untouched.year, 0);
}

// ---- multi-part postings ----

TEST(PartMarkers, OnlyRealTotalsCount) {
    PartMarker m;
    ASSERT_TRUE(find_part_marker("pics 2/3 here", m));
    EXPECT_EQ(m.part, 2);
    EXPECT_EQ(m.total, 3);
    ASSERT_TRUE(find_part_marker("file (3 of 12)", m));
    EXPECT_EQ(m.total, 12);
    // Refused in turn: a total too large, part 0, a part above the total, a single part, a number
    // absent on either side, and a part too large.
    for (const char* s : {"x 1/4000000000", "x 0/3", "x 5/3", "x 1/1", "1/", "/2", "a 12345678901/2"})
        EXPECT_FALSE(find_part_marker(s, m)) << s;
}

TEST(PartMarkers, AHugeTotalReadsAsOnePartAtOnce) {
    NewsGroup g;
    build_range_table(g, 1, 3, 0);
    for (auto& a : g.table) {
        a.subject = "x 1/4000000000";
        a.from = "f";
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The marker is refused, so the article stands alone as entry 0. The time limit would catch
    // work that grows with the claimed total of four billion.
    const std::vector<long> parts = find_part_entries(g, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(parts, std::vector<long>{0});
}

TEST(PartMarkers, PartsBySameAuthorAndSubjectAroundTheNumber) {
    NewsGroup g;
    build_range_table(g, 10, 15, 0);
    const char* subjects[] = {"pic 1/3 (a)", "other", "pic 2/3 (a)", "pic 3/3 (a)", "pic 1/3 (b)", "pic 3/3 (a)"};
    for (std::size_t i = 0; i < 6; ++i) {
        g.table[i].subject = subjects[i];
        g.table[i].from = "f";
    }
    g.table[5].from = "someone else";
    // The result has one slot per part, holding table indexes in part order. Entry 4 differs in
    // the rest of its subject and entry 5 in its author, so neither is taken.
    EXPECT_EQ(find_part_entries(g, 2), (std::vector<long>{0, 2, 3}));
    g.table[3].state = ARTICLE_DELETED;
    // The slot of a deleted part holds -1, and the other author's 3/3 does not fill it.
    EXPECT_EQ(find_part_entries(g, 2), (std::vector<long>{0, 2, -1}));
}

// ---- tables ----

TEST(ArticleTables, AHugeRangeKeepsTheNewestLimitNumbers) {
    NewsGroup g;
    g.name = "big";
    build_range_table(g, 1, 2000000, 500);
    ASSERT_EQ(g.slot_count, 500u);
    // 2000000 - 500 + 1 = 1999501, so index 498 is number 1999999.
    EXPECT_EQ(g.table.front().number, 1999501);
    EXPECT_EQ(g.table.back().number, 2000000);
    EXPECT_EQ(g.unread, 500);
    EXPECT_EQ(find_entry(g, 1999999), 498);
    EXPECT_EQ(find_entry(g, 5), -1);
    build_range_table(g, 1, 0, 500);  // an empty group: first above last
    EXPECT_EQ(g.slot_count, 0u);
    EXPECT_FALSE(g.has_table);
}

TEST(ArticleTables, StatesKeepTheUnreadCount) {
    NewsGroup g;
    // The numbers come out of order and one comes twice: they are sorted and the second 3 is
    // dropped, which leaves 3, 5, 9.
    build_number_table(g, {5, 3, 9, 3}, 0);
    ASSERT_EQ(g.slot_count, 3u);
    EXPECT_EQ(g.table[0].number, 3);
    set_state(g, 0, ARTICLE_READ);
    set_state(g, 1, ARTICLE_DELETED);
    EXPECT_EQ(g.unread, 1);
    set_state(g, 0, ARTICLE_UNREAD);
    EXPECT_EQ(g.unread, 2);
}

TEST(ArticleTables, SortGroupsSubjectsThenDates) {
    NewsGroup g;
    build_range_table(g, 1, 3, 0);
    g.table[0].subject = "beta";
    g.table[1].subject = "Alpha";
    g.table[2].subject = "alpha";
    g.table[1].year = 2001;
    g.table[2].year = 2000;
    // Case is ignored, so both alphas tie and the year decides: 2000 comes before 2001.
    sort_table(g);
    EXPECT_EQ(g.table[0].number, 3);
    EXPECT_EQ(g.table[1].number, 2);
    EXPECT_EQ(g.table[2].number, 1);
    // The numbers no longer ascend after the sort, yet a lookup by number must still find its
    // entry.
    EXPECT_EQ(find_entry(g, 1), 2);
    EXPECT_TRUE(g.sorted);
}

}  // namespace

// ---- the article pane's text ----

namespace {

// savedir has to be set before the first line, because add_line also writes decoded files there.
// No closing call follows: text and files are read as the last line left them.
ArticleDisplay shown(const std::vector<std::string>& lines, const std::string& savedir = "/nonexistent") {
    ArticleDisplay d;
    d.savedir = savedir;
    for (const std::string& l : lines) d.add_line(l);
    return d;
}

TEST(ArticlePane, SelectedHeadersTrimmedBodyLinesAndNoEmptyOnes) {
    const ArticleDisplay d = shown({"From: a@b", "Message-ID: <x@y>", "Subject: s", "", "    indented", "", "last  "});
    // Message-ID is parsed but not shown. The one empty line comes from the end of the headers;
    // empty body lines are left out.
    EXPECT_EQ(d.text, "From: a@b\r\nSubject: s\r\n\r\nindented\r\nlast\r\n");
    EXPECT_EQ(d.headers.message_id.value, "<x@y>");
}

TEST(ArticlePane, UuencodedLinesAreDecodedAsSentAndNotShown) {
    test::TempDir dir;
    // The encoder wrote the six zero bytes at the end as blanks.
    const ArticleDisplay d = shown({"Subject: pic", "", "see", "begin 644 C:\\pics/picture.gif",
                                    ",__[]86)C        ", " ", "end", "after"},
                                   dir.str());
    // Text shows again after the end line. The blanks of the data line count as data, so it must
    // not be trimmed like a body line.
    EXPECT_EQ(d.text, "Subject: pic\r\n\r\nsee\r\nafter\r\n");
    EXPECT_TRUE(d.binary_extracted);
    // The length 12 keeps the zero bytes, which would end a plain literal. The literal is split
    // because a, b and c are hex digits and \xfd would run on into them.
    EXPECT_EQ(test::read_file(dir.path / "picture.gif"), std::string("\xff\xfe\xfd" "abc\0\0\0\0\0\0", 12));
}

TEST(ArticlePane, Base64BodiesGoToAFileAndQuotedPrintableToThePane) {
    test::TempDir dir;
    const ArticleDisplay b = shown({"Subject: bin", "Content-Transfer-Encoding: base64", "", "aGVsbG8gAP8g",
                                    "d29ybGQ="},
                                   dir.str());
    ASSERT_TRUE(b.binary_extracted);
    EXPECT_EQ(test::read_file(b.decoded_path), std::string("hello \0\xff world", 14));
    EXPECT_EQ(b.text, "Subject: bin\r\n\r\n");
    const ArticleDisplay q = shown({"Subject: =?UTF-8?Q?Caf=C3=A9?=", "Content-Type: text/plain; charset=ISO-8859-1",
                                    "Content-Transfer-Encoding: quoted-printable", "", "caf=E9 au =", "lait"});
    // The subject names its own character set, apart from the body's. The "=" at the end of a line
    // joins it to the next and keeps the blank before it.
    EXPECT_EQ(q.text, "Subject: Caf\u00e9\r\n\r\ncaf\u00e9 au lait\r\n");
}

TEST(ArticlePane, LongDecodedNamesAreCutAsTheClassicReaderDid) {
    // The part before the dot is cut to eight characters and the ending kept whole; the long name
    // without an ending gets .jpg.
    EXPECT_EQ(uudecode_target("/s", "averylongpicturename.jpeg"), "/s/averylon.jpeg");
    EXPECT_EQ(uudecode_target("/s", "averylongname-x-"), "/s/averylon.jpg");
    EXPECT_EQ(uudecode_target("/s", "dir/short.gif"), "/s/short.gif");
    EXPECT_EQ(uudecode_target("/s", "a:/.."), "");
    EXPECT_EQ(uudecode_target("/s", "x/"), "");
    EXPECT_EQ(uudecode_target("/s", "dir/.group"), "");
    EXPECT_EQ(uudecode_target("/s", "bell\x07.gif"), "");
}

// Postings naming a file of the save directory (the download log) or each other's files
// get new names: nothing there is replaced.
TEST(ArticlePane, DecodedFilesNeverReplaceFilesThere) {
    test::TempDir dir;
    test::write_file(dir.path / "newsdl.log", "the log\n");
    const std::vector<std::string> posting{"Subject: x", "", "begin 644 newsdl.log", "#86)C", "end"};
    ArticleDisplay first = shown(posting, dir.str());
    ArticleDisplay second = shown(posting, dir.str());
    // The number goes before the ending and rises until a free name is found.
    EXPECT_EQ(first.decoded_path, dir.str() + "/newsdl-1.log");
    EXPECT_EQ(second.decoded_path, dir.str() + "/newsdl-2.log");
    EXPECT_EQ(test::read_file(dir.path / "newsdl.log"), "the log\n");
    EXPECT_EQ(test::read_file(dir.path / "newsdl-1.log"), "abc");
    EXPECT_EQ(test::read_file(dir.path / "newsdl-2.log"), "abc");
}

TEST(ArticlePane, ALongArticleIsCutAtTheDisplayLimit) {
    std::vector<std::string> lines{"Subject: big", ""};
    // 500 lines of 78 characters plus CR LF make 40,000 bytes. Each is 80 bytes, so stopping at a
    // whole line loses less than the 100 allowed below.
    for (int i = 0; i < 500; ++i) lines.push_back(std::string(78, 'a' + i % 26));
    const ArticleDisplay d = shown(lines);
    EXPECT_TRUE(d.truncated);
    EXPECT_LE(d.text.size(), kDisplayMax);
    EXPECT_GT(d.text.size(), kDisplayMax - 100);
}

TEST(ArticlePane, QuotedTextGrowsAndIsCutAtALineBoundary) {
    test::TempDir dir;
    std::string article;
    // Gives about 107,000 bytes, well over the 64 KiB kept; the extra 32 below leave room for the
    // 19 characters of the closing note.
    for (int i = 0; i < 3000; ++i) article += "line " + std::to_string(i) + " of a long parent article\r\n";
    test::write_file(dir.path / "a", article);
    const std::string q = quote_article_file((dir.path / "a").string(), "> ");
    EXPECT_LE(q.size(), 64u * 1024u + 32u);
    EXPECT_GT(q.size(), 60u * 1024u);
    EXPECT_EQ(q.rfind("[quoted text cut]\r\n"), q.size() - 19);
    EXPECT_EQ(q.substr(0, 9), "> line 0 ");
    test::write_file(dir.path / "b", "short\r\n");
    EXPECT_EQ(quote_article_file((dir.path / "b").string(), "> "), "> short\r\n");
}

}  // namespace
