// The FTP console's screen model and the interpreter's local commands, without a server.
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "platform/msgbox.h"
#include "socktbl/socktbl.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

using ftptest::FtpEnv;

// Every test gets a fresh environment with one open console window and no server. Tests feed it in
// two ways, by printing or calling ftp_execute directly, or by posting keys that take effect only
// once the queue is handled, and then look at the rows, the session flags or the beep count.
class FtpConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.emplace();
        window = env->open_window();
        ASSERT_NE(window, 0u);
    }
    // The environment has to go first: the counts below are of timers and windows that outlived
    // it.
    void TearDown() override {
        env.reset();
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_window_count(), 0u);
    }
    // The output rows from the top of the output area, trailing blank rows dropped.
    std::vector<std::string> rows() {
        // Row kFtpScrollMax is the top of the view when it is scrolled right down. Blank rows
        // between lines are kept, so a doubled line break would show.
        std::vector<std::string> r;
        for (int i = kFtpScrollMax; i < kFtpScreenLines; ++i) r.push_back(ftp_console_line(i));
        while (!r.empty() && r.back().empty()) r.pop_back();
        return r;
    }
    std::optional<FtpEnv> env;
    Hwnd window = 0;
};

using Rows = std::vector<std::string>;

TEST_F(FtpConsoleTest, LineEndsBreakOnceAndControlBytesBecomeBlanks) {
    ftp_print("one\r\ntwo\r\n");
    ftp_print("three\n\nfour");
    // The literals are split because a hex escape takes every hex digit after it: \x07b would be
    // one character. \x07 shows as a blank and \xe9 vanishes, which leaves a bc.
    ftp_print("\r\na\x07" "b\xe9" "c\x01\n");  // bytes from 0x80 up are left out
    EXPECT_EQ(rows(), (Rows{"one", "two", "three", "four", "a bc"}));
}

TEST_F(FtpConsoleTest, LongTextWrapsAtTheLineWidth) {
    ftp_println(std::string(100, 'x'));
    // Without a set width 100 characters break into 80 and 20, with 60 into 60 and 40. Rows
    // already printed keep their breaks.
    ftp_set_line_width(60);
    ftp_println(std::string(100, 'y'));
    EXPECT_EQ(rows(), (Rows{std::string(80, 'x'), std::string(20, 'x'), std::string(60, 'y'), std::string(40, 'y')}));
}

TEST_F(FtpConsoleTest, BackScrollKeeps120LinesAndScrollingFollowsItsLimits) {
    for (int i = 0; i < 130; ++i) ftp_println("line " + std::to_string(i));
    // 131 rows were used (the last is the empty row after line 129): the first 11 are gone.
    EXPECT_EQ(ftp_console_line(0), "line 11");
    EXPECT_EQ(ftp_console_line(kFtpScreenLines - 2), "line 129");
    const std::size_t beeps = beep_count();
    struct Case { int code; int position; int start; int expected; bool beep; };
    // The view shows 24 rows, so positions run from 0 to 96 and a page is 24: 96 less 24 is 72,
    // while a page down from 90 stops at 96. Of these cases only the line down from the very
    // bottom beeps, and an unknown code leaves the position alone.
    const Case cases[] = {
        {SB_PAGEDOWN, 0, 90, 96, false}, {SB_LINEDOWN, 0, 96, 96, true}, {SB_PAGEUP, 0, 96, 72, false},
        {SB_PAGEUP, 0, 10, 0, false},    {SB_LINEUP, 0, 0, 0, false},    {SB_TOP, 0, 50, 0, false},
        {SB_BOTTOM, 0, 3, 96, false},    {SB_THUMBPOSITION, 40, 96, 40, false}, {99, 0, 50, 50, false},
    };
    std::size_t expected_beeps = beeps;
    for (const Case& c : cases) {
        ftp_console_scroll(SB_THUMBPOSITION, c.start);
        ftp_console_scroll(c.code, c.position);
        EXPECT_EQ(ftp_console().scroll, c.expected) << c.code << " from " << c.start;
        expected_beeps += c.beep ? 1 : 0;
    }
    EXPECT_EQ(beep_count(), expected_beeps);
    ftp_print("x");  // output brings the view back to the bottom
    EXPECT_EQ(ftp_console().scroll, kFtpScrollMax);
}

TEST_F(FtpConsoleTest, CommandLineHolds74CharactersAfterThePrompt) {
    const std::size_t beeps = beep_count();
    // The 75th character is refused with a beep and the first 74 stay. Ctrl-U then empties the
    // line without a sound, so the second beep counted at the end belongs to the backspace.
    ftptest::type_text(window, std::string(75, 'a'));
    test::drain_queue();
    EXPECT_EQ(ftp_console().input, std::string(74, 'a'));
    EXPECT_EQ(beep_count(), beeps + 1);
    post_key_message(window, WM_KEYDOWN, 'U', 1, "\x15");  // Ctrl-U
    test::drain_queue();
    EXPECT_EQ(ftp_console().input, "");
    post_key_message(window, WM_KEYDOWN, VK_BACK, 1, "\b");
    test::drain_queue();
    EXPECT_EQ(beep_count(), beeps + 2);  // nothing to erase
}

TEST_F(FtpConsoleTest, CharactersWithoutAKeyDownAreIgnored) {
    post_message(window, WM_CHAR, 'x', 0);
    test::drain_queue();
    EXPECT_EQ(ftp_console().input, "");
    ftptest::type_text(window, "y");
    test::drain_queue();
    EXPECT_EQ(ftp_console().input, "y");
}

TEST_F(FtpConsoleTest, PasswordPromptShowsNothingButBackspaceStillErases) {
    ftp_prompt("Password: ");
    // The keys are queued before ftp_input runs: a, b, backspace and c leave ac, and the carriage
    // return ends the answer.
    ftptest::type_text(window, "ab");
    post_key_message(window, WM_KEYDOWN, VK_BACK, 1, "\b");
    ftptest::type_text(window, "c\r");
    std::string answer;
    bool echo_during = true;
    const Hwnd w = window;
    // The keys are waiting; the nested loop takes them.
    post_message(w, WM_NULL, 0, 0);
    echo_during = true;
    EXPECT_EQ(ftp_input(answer, 50, false), 1);
    echo_during = ftp_console().echo;
    EXPECT_EQ(answer, "ac");
    EXPECT_FALSE(echo_during);
    EXPECT_FALSE(ftp_session().prompt_active);
}

TEST_F(FtpConsoleTest, CtrlCEndsANestedPrompt) {
    ftp_prompt("Get file: ");
    ftptest::type_text(window, "abc");
    ftptest::type_ctrl_c(window);
    // The answer starts non-empty to show that an interrupted prompt clears it rather than leaving
    // the caller its old text.
    std::string answer = "left over";
    EXPECT_EQ(ftp_input(answer, 128, true), -3);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(rows().back(), "^C");
}

TEST_F(FtpConsoleTest, LogtoCopiesTheConsoleToAFile) {
    // With no log open, off is taken as a file name and refused. A second logto while one is open
    // fails too and the first log goes on, which is why that error message is itself found in
    // session.log.
    EXPECT_EQ(ftp_execute("logto off"), 0);
    EXPECT_TRUE(ftptest::screen_has("'off' is not a valid logfile name!"));
    EXPECT_EQ(ftp_execute("logto session.log"), 1);
    EXPECT_EQ(ftp_execute("logto other.log"), 0);
    EXPECT_TRUE(ftptest::screen_has("Logfile already open!"));
    ftp_println("hello log");
    EXPECT_EQ(ftp_execute("logto off"), 1);
    ftp_println("not logged");
    const std::string log = test::read_file(env->data_dir + "/session.log");
    EXPECT_NE(log.find("Logfile already open!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("hello log\n"), std::string::npos);
    EXPECT_EQ(log.find("not logged"), std::string::npos);
}

// ---- the interpreter ----

TEST_F(FtpConsoleTest, AbbreviationsResolveToUniquePrefixes) {
    struct Case { const char* word; const char* name; };
    // A null name stands for an ambiguous word, answered with -1, and an empty one for an unknown
    // word, answered with 0. mkd has one match and resolves, while l and p have several. Null is
    // tested first below, since the next test reads the name's first character.
    const Case cases[] = {{"ls", "ls"}, {"mkd", "mkdir"}, {"pu", "put"}, {"noni", "noninteractive"},
                          {"cd", "cd"}, {"rm", "rm"}, {"stat", "status"}, {"?", "?"}, {"sen", nullptr},
                          {"l", nullptr}, {"p", nullptr}, {"zzz", ""}};
    for (const Case& c : cases) {
        const int n = ftp_lookup_command(c.word);
        if (!c.name) EXPECT_EQ(n, -1) << c.word;
        else if (!*c.name) EXPECT_EQ(n, 0) << c.word;
        else EXPECT_STREQ(ftp_command_entry(n).name, c.name) << c.word;
    }
    EXPECT_EQ(ftp_execute("l"), 0);
    EXPECT_TRUE(ftptest::screen_has("?Ambiguous command"));
    EXPECT_EQ(ftp_execute("frob x"), 0);
    EXPECT_TRUE(ftptest::screen_has("?Invalid command (frob)"));
    EXPECT_EQ(ftp_execute("ls"), 0);
    EXPECT_TRUE(ftptest::screen_has("> ls\nNot connected."));
}

TEST_F(FtpConsoleTest, HelpListsTheTableAndExplainsWords) {
    ASSERT_TRUE(ftptest::run(window, "HELP"));
    const std::string screen = ftptest::screen_all();
    EXPECT_NE(screen.find("Commands may be abbreviated. Commands are:\n\n?               ascii           bell"
                          "            bget            binary\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\ntake            logto           ftp             passive"), std::string::npos);  // 59 = 11 rows of five and 4
    // Each word is answered by itself, so the ambiguous l does not keep zz from being looked up.
    ASSERT_TRUE(ftptest::run(window, "help ls l zz"));
    EXPECT_TRUE(ftptest::screen_has("ls             nlist contents of remote directory"));
    EXPECT_TRUE(ftptest::screen_has("?Ambiguous help command l"));
    EXPECT_TRUE(ftptest::screen_has("?Invalid help command zz"));
}

TEST_F(FtpConsoleTest, TogglesFollowTheirWords) {
    struct Case { const char* line; const char* shown; bool FtpSession::*flag; bool value; };
    FtpSession& s = ftp_session();
    s.hash = false;
    s.bell = true;
    // The rows run in order on one session, and each starts from the flags the earlier ones left:
    // hash goes on from the false set above, and prompt turns off what interactive turned on.
    // Inserting or moving a row can change what a toggle without a word gives.
    const Case cases[] = {
        {"hash", "Hash mark printing on (8192 bytes/hash mark).", &FtpSession::hash, true},
        {"hash OFF", "Hash printing off.", &FtpSession::hash, false},  // only "off" switches off
        {"hash off", "Hash printing off.", &FtpSession::hash, false},
        {"bell OFF", "Bell mode off.", &FtpSession::bell, false},
        {"sendport ON", "Use of PORT cmds off.", &FtpSession::sendport, false},  // only "on" switches on
        {"sendport on", "Use of PORT cmds on.", &FtpSession::sendport, true},
        {"verbose", "Verbose mode off.", &FtpSession::verbose, false},
        {"glob Off", "Globbing off.", &FtpSession::glob, false},
        {"noninteractive", "Interactive mode off.", &FtpSession::prompting, false},
        {"interactive", "Interactive mode on.", &FtpSession::prompting, true},
        {"prompt", "Interactive mode off.", &FtpSession::prompting, false},
        {"slashflip", "Slash translation off.", &FtpSession::slashflip, false},
        {"pa", "Passive mode on.", &FtpSession::passive, true},  // off in the tests' inet.ini
        {"passive ON", "Passive mode on.", &FtpSession::passive, true},
        {"passive off", "Passive mode off.", &FtpSession::passive, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftp_execute(c.line), 1) << c.line;
        // Takes the last line of the screen. If there is no line break, npos plus 1 wraps to 0 and
        // the whole screen is compared.
        EXPECT_EQ(ftptest::screen().substr(ftptest::screen().rfind('\n') + 1), c.shown) << c.line;
        EXPECT_EQ(s.*c.flag, c.value) << c.line;
    }
}

TEST_F(FtpConsoleTest, StatusModeAndStructAnswerLocally) {
    ASSERT_EQ(ftp_execute("status"), 1);
    EXPECT_TRUE(ftptest::screen_has("Transfer mode is ASCII\nBell is OFF\nFilename globbing is ON\n"
                                    "Hash-mark printing is OFF\nInteractive prompting is ON\n"
                                    "Sending of PORT commands is ON\n\\ to / translation is ON\nVerbose mode is ON\n"
                                    "Passive mode is OFF"));
    EXPECT_EQ(ftp_execute("debug"), 1);
    EXPECT_EQ(ftp_execute("mode"), 0);  // needs a connection
    EXPECT_EQ(ftp_execute("user bob secret"), 0);
    EXPECT_FALSE(ftptest::screen_has("secret"));  // user is not echoed
}

TEST_F(FtpConsoleTest, LocalFileCommands) {
    const std::string w = env->work_dir;
    test::write_file(w + "/a.txt", "a");
    test::write_file(w + "/b.TXT", "b");
    struct Case { const char* line; int result; const char* shown; };
    // The order matters: the second lmkdir fails because the first made sub, a.txt is gone for the
    // second lrename, and lrmdir works only after c.txt has been removed. A failed lcd still
    // returns 1 and leaves the directory as it was, as the lpwd check shows.
    const Case cases[] = {
        {"lmkdir sub", 1, "'sub' created"},
        {"lmkdir sub", 0, "Error! 'sub' not created!"},
        {"lrename a.txt sub/c.txt", 1, "'a.txt' renamed as 'sub/c.txt'"},
        {"lrename a.txt d.txt", 0, "Error! 'a.txt' not renamed!"},
        {"lrm sub/c.txt", 1, "'sub/c.txt' removed"},
        {"ldele sub/c.txt", 0, "Error! 'sub/c.txt' not removed"},
        {"lrmdir sub", 1, "'sub' removed"},
        {"lrmdir sub", 0, "Error! 'sub' not removed!"},
        {"lcd /no/such/dir", 1, "Local directory now " },
        {"lpwd", 1, "Current local directory is "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftp_execute(c.line), c.result) << c.line;
        EXPECT_NE(ftptest::screen().rfind(c.shown), std::string::npos) << c.line;
    }
    EXPECT_TRUE(ftptest::screen_has("Unable to change directory!"));
    EXPECT_TRUE(ftptest::screen_has("Current local directory is " + w)) << ftptest::screen_all();
    ASSERT_EQ(ftp_execute("lls *.txt"), 1);
    EXPECT_TRUE(ftptest::screen_has("> lls *.txt\nb.TXT"));  // patterns match without regard to case
    EXPECT_EQ(ftp_execute("lcd " + env->dir.str()), 1);
    EXPECT_TRUE(ftptest::screen_has("Local directory now " + env->dir.str()));
    ASSERT_EQ(ftp_execute("lls"), 1);
    EXPECT_TRUE(ftptest::screen_has("data/           work/"));
}

TEST_F(FtpConsoleTest, WordsAndSlashTranslation) {
    struct Case { const char* rest; std::vector<std::string> words; };
    const Case cases[] = {
        {"  a  b\t", {"a", "b"}},
        {"\"two words\" c", {"two words", "c"}},
        {"!ls -l", {"!", "ls", "-l"}},
        {"\"unclosed", {"unclosed"}},
    };
    for (const Case& c : cases) {
        // ftp_next_word cuts each word off the front of rest, so the loop needs a copy of its own
        // and ends when nothing is left.
        std::string rest = c.rest, word;
        std::vector<std::string> got;
        while (ftp_next_word(rest, word)) got.push_back(word);
        EXPECT_EQ(got, c.words) << c.rest;
    }
    // An overlong word is split, not cut short: the first call returns kFtpWordMax characters and
    // leaves the others in rest.
    std::string rest = std::string(300, 'w'), word;
    ASSERT_TRUE(ftp_next_word(rest, word));
    EXPECT_EQ(word.size(), kFtpWordMax);
    EXPECT_EQ(rest, std::string(300 - kFtpWordMax, 'w'));

    ftp_execute("lcd dir\\sub");
    EXPECT_TRUE(ftptest::screen_has("> lcd dir/sub"));
    // Unlike the directory of lcd, a pattern given to lls keeps its backslash, although
    // translation is on.
    ftp_execute("lls dir\\*.x");
    EXPECT_TRUE(ftptest::screen_has("> lls dir\\*.x"));
}

TEST_F(FtpConsoleTest, TakeFileErrors) {
    EXPECT_EQ(ftp_execute("take /no/such/file"), 0);
    EXPECT_TRUE(ftptest::screen_has("Unable to open TAKE file"));
    test::write_file(env->work_dir + "/t.txt", "status\n");
    EXPECT_EQ(ftp_execute("take t.txt"), 1);
    // take only opens the file; its lines run later from the message loop. That is why the second
    // take still finds the first one active, and why the status text is looked for only after
    // pumping.
    EXPECT_EQ(ftp_execute("take t.txt"), 0);
    EXPECT_TRUE(ftptest::screen_has("TAKE file already open"));
    ASSERT_TRUE(test::pump_until([] { return !ftp_session().take_active; }));
    EXPECT_TRUE(ftptest::screen_has("Verbose mode is ON"));
}

}  // namespace
