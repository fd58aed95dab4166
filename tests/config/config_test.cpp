// The configuration loader: inet.ini values against the settings they yield.
#include "platform/profile.h"
#include "shell/colour.h"
#include "shell/config.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

namespace fs = std::filesystem;

namespace {

// The show overloads turn each kind of setting into text, so one table can hold expectations of
// every type. Pass real std::string values: a bare string literal would convert to bool and print
// "on".
std::string show(bool b) { return b ? "on" : "off"; }
std::string show(int n) { return std::to_string(n); }
std::string show(const std::string& s) { return s; }
std::string show(const WindowPair& p) { return show(p.first) + "," + show(p.second); }
std::string show(const WindowRect& r) { return show(r.x) + "," + show(r.y) + "," + show(r.w) + "," + show(r.h); }
// "unset" keeps a colour that was not given apart from black, which prints as "0,0,0".
std::string show(const std::optional<Colour>& c) { return c ? colour_text(*c) : "unset"; }
// Every slot ends in a bar, even an empty one, so the text also shows how many are unused: one
// name in five slots prints as the name and five bars.
std::string show(const std::array<std::string, kAutoStartEntries>& names) {
    std::string out;
    for (const auto& n : names) out += n + "|";
    return out;
}

// GoogleTest builds a new fixture for each test, so files do not carry over between tests. dir
// must stay the first member, because ini and data are initialised from it.
struct ConfigTest : ::testing::Test {
    test::TempDir dir;
    // Only the path is set here. The file first exists when load() writes it, which the
    // missing-file test depends on.
    std::string ini = (dir.path / "inet.ini").string();
    std::string data = (dir.path / "data").string();

    void SetUp() override { fs::create_directory(data); }

    // Replaces the whole ini file and loads it. Mode 0600 is set explicitly because a file that
    // the group or others can read loses its ftp password. Tests that need another mode, or no
    // file, call load_configuration directly.
    const Settings& load(const std::string& text) {
        test::write_file(ini, text);
        ::chmod(ini.c_str(), 0600);
        load_configuration(ini, data);
        return settings();
    }
    // Lists one level only, and the set makes comparisons independent of directory order. A
    // missing directory throws, which fails the test.
    std::set<std::string> entries_of(const fs::path& p) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
        return names;
    }
};

// One row: the full text of an ini file, a function that picks and prints one setting, and the
// text expected from it.
struct Case {
    std::string ini;
    std::function<std::string(const Settings&)> field;
    std::string expected;
};

// The argument is pasted after "s.", so it can be a nested path such as news.list_height; the
// member's type then selects the show overload.
#define FIELD(member) [](const Settings& s) { return show(s.member); }

// Out-of-range numbers are not all handled alike. list_height is pulled to its nearest bound, 1 to
// 2 and 40 to 15, with 5 for text that is no number. article_limit=0 gives the default 500
// instead, and smtp_port=70000 falls back to 25. Check which rule a key follows before adding a
// row.
TEST_F(ConfigTest, ValuesYieldTheirSettings) {
    // Shared by the login directory rows: login_dir is used when ftp_logindir is empty,
    // ftp_logindir wins when both are set, and a trailing slash is dropped.
    const std::string d = "/srv/ftp-home";
    // The same word can mean opposite things for two keys: logging=yes is off because only ON
    // counts, while prompt=no is on because only off counts. Words matched by prefix need the
    // whole prefix at the start, so "asynchronous" passes and "asyn" does not, nor does "a-bin"
    // for bin. A lone 7 as winpos gives -1,-1 for nntp but 0,0 for ftp.
    const Case cases[] = {
        // ranges pulled to their bounds; "not a number" where the key says so
        {"[nntp]\nlist_height=1\n", FIELD(news.list_height), "2"},
        {"[nntp]\nlist_height=40\n", FIELD(news.list_height), "15"},
        {"[nntp]\nlist_height=x\n", FIELD(news.list_height), "5"},
        {"[nntp]\nlist_height=7\n", FIELD(news.list_height), "7"},
        {"[pop]\nlist_height=-3\n", FIELD(mail.list_height), "2"},
        {"[nntp]\narticle_limit=0\n", FIELD(news.article_limit), "500"},
        {"[nntp]\narticle_limit=many\n", FIELD(news.article_limit), "500"},
        {"[nntp]\narticle_limit=20\n", FIELD(news.article_limit), "20"},
        {"[nntp]\nexpire=0\n", FIELD(news.expire), "5"},
        {"[nntp]\neditwidth=60\n", FIELD(news.editwidth), "80"},
        {"[pop]\neditwidth=100\n", FIELD(mail.editwidth), "100"},
        {"[pop]\nmailcheck_interval=0\n", FIELD(mail.mailcheck_interval), "1"},
        {"[pop]\nmailcheck_interval=\n", FIELD(mail.mailcheck_interval), "5"},
        {"[servers]\nftp_port=2121\n", FIELD(servers.ftp_port), "2121"},
        {"[servers]\nsmtp_port=70000\n", FIELD(servers.smtp_port), "25"},
        {"[nntp]\nport=x\n", FIELD(news.port), "119"},
        // "ON"/"OFF" keys: on only for ON, in any case
        {"[servers]\nftp=on\n", FIELD(servers.ftp_wanted), "on"},
        {"[servers]\nrcp=ON\n", FIELD(servers.rcp_wanted), "on"},
        {"[servers]\nsmtp=On\n", FIELD(servers.smtp_wanted), "on"},
        {"[servers]\nftp=yes\n", FIELD(servers.ftp_wanted), "off"},
        {"[console]\nlogging=off\n", FIELD(console.logging), "off"},
        {"[console]\nlogging=yes\n", FIELD(console.logging), "off"},
        {"[console]\nlogging=\n", FIELD(console.logging), "on"},
        {"[nntp]\nviewmultimedia=OFF\n", FIELD(news.view_multimedia), "off"},
        // "on"/"off" keys: default on is off only for off; default off is on only for on
        {"[ftp]\nverbose=OFF\n", FIELD(ftp.verbose), "off"},
        {"[ftp]\nprompt=no\n", FIELD(ftp.prompt), "on"},
        {"[ftp]\nhash=On\n", FIELD(ftp.hash), "on"},
        {"[ftp]\nbell=yes\n", FIELD(ftp.bell), "off"},
        {"[ftp]\npassive=OFF\n", FIELD(ftp.passive), "off"},
        {"[ftp]\npassive=no\n", FIELD(ftp.passive), "on"},
        {"[console]\ndebug=ON\n", FIELD(console.debug), "on"},
        // words and prefixes
        {"[console]\ndispatch=ASYNC\n", FIELD(console.dispatch_async), "on"},
        {"[console]\ndispatch=asynchronous\n", FIELD(console.dispatch_async), "on"},
        {"[console]\ndispatch=sync\n", FIELD(console.dispatch_async), "off"},
        {"[console]\ndispatch=\n", FIELD(console.dispatch_async), "off"},
        {"[console]\ndispatch=asyn\n", FIELD(console.dispatch_async), "off"},
        {"[console]\nwindow=HIDDEN\n", FIELD(console.start_hidden), "on"},
        {"[ftp]\nfilemode=BIN\n", FIELD(ftp.binary), "on"},
        {"[ftp]\nfilemode=binary\n", FIELD(ftp.binary), "on"},
        {"[ftp]\nfilemode=bi\n", FIELD(ftp.binary), "off"},
        {"[ftp]\nfilemode=a-bin\n", FIELD(ftp.binary), "off"},
        {"[servers]\nacl_default=deny\n", FIELD(servers.acl_allow_default), "off"},
        {"[servers]\nacl_default=allow\n", FIELD(servers.acl_allow_default), "on"},
        {"[servers]\nacl_default=yes\n", FIELD(servers.acl_allow_default), "off"},
        {"[pop]\nprotocol=pop3\n", FIELD(mail.send_by_smtp), "off"},
        {"[pop]\nretain=LOCAL\n", FIELD(mail.retain_local), "on"},
        {"[pop]\nlogin_messages=new\n", FIELD(mail.login_new_only), "on"},
        // colours by name and number; a missing key leaves the palette's colour
        {"[ftp]\nforecolor=RED\n", FIELD(ftp.forecolor), "255,0,0"},
        {"[ftp]\nforecolor=255,0,0\n", FIELD(ftp.forecolor), "255,0,0"},
        {"[nntp]\nbackcolor=purple\n", FIELD(news.backcolor), "0,0,0"},
        {"[pop]\nforecolor=\n", FIELD(mail.forecolor), "unset"},
        // positions and sizes
        {"[console]\nwinpos=10,20\n", FIELD(console.winpos), "10,20,-1,-1"},
        {"[console]\nwinpos=1,2,300,400\n", FIELD(console.winpos), "1,2,300,400"},
        {"[nntp]\nwinpos=7\n", FIELD(news.winpos), "-1,-1"},
        {"[nntp]\nwinsize=300,200\n", FIELD(news.winsize), "300,200"},
        {"[pop]\nwinpos=\n", FIELD(mail.winpos), "5,5"},
        {"[ftp]\nwinpos=7\n", FIELD(ftp.winpos), "0,0"},
        {"[ftp]\nwinpos=30,40\n", FIELD(ftp.winpos), "30,40"},
        // download schedule
        {"[nntp]\ndownload_time=12\n", FIELD(news.download_time), ""},
        {"[nntp]\ndownload_time=3:05\n", FIELD(news.download_time), "3:05"},
        {"[nntp]\ndownload_time=3:xx\n", FIELD(news.download_time), ""},
        // auto-start list: five names of up to 32 characters
        {"[console]\nauto_start=ftp, mail,,news,lpr,ftp,mail\n", FIELD(console.auto_start), "ftp|mail|news|lpr|ftp|"},
        {"[console]\nauto_start=" + std::string(40, 'n') + "\n", FIELD(console.auto_start),
         std::string(32, 'n') + "|||||"},
        // widths, fallbacks, names without regard to case
        {"[lpr]\nqueue=" + std::string(40, 'q') + "\n", FIELD(lpr.queue), std::string(31, 'q')},
        {"[lpr]\nhost=\nhostname=printhost\n", FIELD(lpr.host), "printhost"},
        {"[lpr]\nqname=raw\n", FIELD(lpr.queue), "raw"},
        {"[lpr]\nhost=a\nhostname=b\n", FIELD(lpr.host), "a"},
        {"[FTP]\nHOST=ftp.example.org\n", FIELD(ftp.host), "ftp.example.org"},
        {"[servers]\nftp_logindir=\nlogin_dir=" + d + "\n", FIELD(servers.ftp_logindir), d},
        {"[servers]\nftp_logindir=" + d + "/\nlogin_dir=/elsewhere\n", FIELD(servers.ftp_logindir), d},
    };
    // Each row overwrites the same file and reads its field before the next load. EXPECT lets the
    // remaining rows run after a failure, and the ini text in the message tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(c.field(load(c.ini)), c.expected) << c.ini;
}

// Covers keys that are present but hold nothing, only blanks or a pair of quotes; all of these
// count as empty.
TEST_F(ConfigTest, EmptyDirectoryKeysReadAsTheirDefaults) {
    const auto& s = load(
        "[servers]\nftp_logindir=\nlogin_dir=  \nrcp_logindir=\n"
        "[ftp]\nlogindir=\nsavedir=\n[nntp]\nsavedir=\"\"\n[pop]\nsavedir=\n");
    // Both steps of the fallback are empty here, ftp_logindir and then login_dir, so the data
    // directory is what remains.
    EXPECT_EQ(s.servers.ftp_logindir, data);
    EXPECT_EQ(s.servers.rcp_logindir, data);
    EXPECT_EQ(s.ftp.logindir, data);
    // Save directories default to a subdirectory each, unlike the login directories, which default
    // to data itself.
    EXPECT_EQ(s.ftp.savedir, data + "/ftp");
    EXPECT_EQ(s.news.savedir, data + "/news");
    EXPECT_EQ(s.mail.savedir, data + "/mail");
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndOnlyTheSaveDirectories) {
    // Called directly because load() would create the file whose absence is being tested.
    load_configuration(ini, data);
    const auto& s = settings();
    EXPECT_FALSE(s.servers.ftp_wanted);
    EXPECT_TRUE(s.servers.acl_allow_default);
    EXPECT_EQ(s.servers.rcp_port, 514);
    EXPECT_EQ(s.servers.ftp_logindir, data);
    EXPECT_TRUE(s.console.logging);
    EXPECT_EQ(s.console.winpos, WindowRect{});
    EXPECT_EQ(s.console.editor, "NOTEPAD");
    EXPECT_EQ(s.ftp.font, "Courier,-13");
    // An absent key gives 5,5, whereas the malformed winpos=7 in the table above gives 0,0.
    EXPECT_EQ(show(s.ftp.winpos), "5,5");
    EXPECT_FALSE(s.ftp.forecolor.has_value());
    EXPECT_TRUE(s.ftp.verbose && s.ftp.prompt && !s.ftp.hash && !s.ftp.bell && !s.ftp.binary && s.ftp.passive);
    EXPECT_EQ(s.news.port, 119);
    EXPECT_FALSE(s.news.winsize.set());
    EXPECT_TRUE(s.news.view_multimedia);
    EXPECT_EQ(s.mail.port, 110);
    EXPECT_EQ(s.mail.smtp_port, 25);
    EXPECT_TRUE(s.mail.send_by_smtp);
    EXPECT_EQ(s.mail.mailcheck_interval, 5);
    // SetUp made data empty, so these three directories come from the loader.
    EXPECT_EQ(entries_of(data), (std::set<std::string>{"ftp", "mail", "news"}));
    EXPECT_EQ(entries_of(dir.path), (std::set<std::string>{"data"}));  // no inet.ini written
}

// Nothing under store exists beforehand, so the loader has to create missing parents as well;
// deep/news needs three new levels if it is handled on its own.
TEST_F(ConfigTest, SaveDirectoriesAreCreatedWhereTheyAreNamed) {
    const auto base = dir.path / "store";
    load("[ftp]\nsavedir=" + (base / "ftp").string() + "\n[nntp]\nsavedir=" + (base / "deep/news").string() +
         "\n[pop]\nsavedir=" + (base / "mail").string() + "\n");
    EXPECT_TRUE(fs::is_directory(base / "ftp"));
    EXPECT_TRUE(fs::is_directory(base / "deep/news"));
    EXPECT_TRUE(fs::is_directory(base / "mail"));
    // A save directory named in the file replaces the default, which must then not be created.
    EXPECT_FALSE(fs::exists(fs::path(data) / "ftp"));
}

// Root reads a mode-000 file anyway, so the assertion only holds for other users.
TEST_F(ConfigTest, UnreadableFileReadsAsEmpty) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a mode-000 file anyway";
    // 9 differs from the default 5, so the later 5 shows that the old value was dropped and not
    // kept from this load.
    load("[nntp]\nlist_height=9\n");
    ASSERT_EQ(settings().news.list_height, 9);
    ::chmod(ini.c_str(), 0);
    // load() would not do here, since it rewrites the file and sets its mode back to 0600.
    load_configuration(ini, data);
    EXPECT_EQ(settings().news.list_height, 5);
    ::chmod(ini.c_str(), 0600);
}

// Only the mode changes between the loads, never the text, so a difference in the password can
// come from the permissions alone.
TEST_F(ConfigTest, FtpPasswordOnlyFromAFileOthersCannotRead) {
    EXPECT_EQ(load("[ftp]\npassword=secret\n").ftp.password, "secret");
    // Readable by the group alone, by others alone, or by both: the password is not used.
    for (const mode_t mode : {0640, 0604, 0644}) {
        ::chmod(ini.c_str(), mode);
        load_configuration(ini, data);
        // The previous load may have held the password, so this also checks that a refused one is
        // cleared. std::oct prints the mode the way chmod takes it, such as 640.
        EXPECT_EQ(settings().ftp.password, "") << std::oct << mode;
    }
    ::chmod(ini.c_str(), 0600);
    // With the mode back at 0600 the password returns, which shows that the refusals left the
    // file's contents alone.
    load_configuration(ini, data);
    EXPECT_EQ(settings().ftp.password, "secret");
}

TEST_F(ConfigTest, WriteSettingChangesOneKeyOfTheLoadedFile) {
    // The comment, the unknown key and the CRLF line ends are there to be preserved. [ftp] is not
    // the last section, so a key appended at the end of the file would land in [nntp].
    const std::string before = "; mine\r\n[ftp]\r\nhost=a\r\nx-unknown=1\r\n[nntp]\r\nhost=n\r\n";
    load(before);
    ASSERT_TRUE(write_setting("ftp", "bell", "on"));
    // Compares the whole file: bell goes after the last key of [ftp] with a CRLF of its own, and
    // everything else stays as it was.
    EXPECT_EQ(test::read_file(ini), "; mine\r\n[ftp]\r\nhost=a\r\nx-unknown=1\r\nbell=on\r\n[nntp]\r\nhost=n\r\n");
    // The new value is readable before any reload; the third argument is what an absent key
    // returns, as the next line shows with "0".
    EXPECT_EQ(read_setting("ftp", "bell", "off"), "on");
    EXPECT_EQ(read_setting("nntp", "last-expire", "0"), "0");
    // Reloading proves that the written line also parses into the setting, as bell is off by
    // default.
    load_configuration(ini, data);
    EXPECT_TRUE(settings().ftp.bell);
}

// Names ignore case and surrounding blanks, and unknown or empty text gives black. The loader
// differs for an empty key: forecolor= stays unset in the table above, so it does not simply store
// what parse_colour returns.
TEST(Colour, TextsGiveTheirColours) {
    // Numbers keep their low eight bits and are not clamped: 256 becomes 0, while -1 and 511 both
    // become 255. A missing or non-numeric part counts as 0, and parts after the third are
    // ignored.
    const std::pair<const char*, Colour> cases[] = {
        {"RED", {255, 0, 0}},       {"red", {255, 0, 0}},        {"255,0,0", {255, 0, 0}},
        {"Brown", {255, 255, 0}},   {" cyan ", {0, 255, 255}},   {"MAGENTA", {255, 0, 255}},
        {"white", {255, 255, 255}}, {"Blue", {0, 0, 255}},       {"green", {0, 255, 0}},
        {"purple", {0, 0, 0}},      {"", {0, 0, 0}},             {"256,-1,511", {0, 255, 255}},
        {"1,2", {1, 2, 0}},         {"7, 8 ,9,10", {7, 8, 9}},   {"x,5,y", {0, 5, 0}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_colour(text), expected) << text;
    EXPECT_EQ(colour_text({12, 0, 255}), "12,0,255");
    // colour_text must write a form that parse_colour reads back unchanged.
    EXPECT_EQ(parse_colour(colour_text({1, 128, 254})), (Colour{1, 128, 254}));
}

}  // namespace
