// Posting from the news window headless (Qt offscreen) through the platform layer: Post
// Article and Followup by command number, the post dialog answered by control number, and
// what a private INN then holds.
#include "comm/tls.h"
#include "news/news_groups.h"
#include "news/news_post.h"
#include "news/news_window.h"
#include "news/threads.h"
#include "news/views/news_view.h"
#include "news/views/register_views.h"

#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/ui_helpers.h"
#include "news/group_store.h"
#include "tests/news/inn_peer.h"
#include "tests/news/news_test_support.h"
#include "tests/news/news_window_support.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using newstest::Dialogs;
using newstest::InnPeer;
using newstest::NewsEnv;

// One server for the whole suite, made in SetUpTestSuite and deleted in TearDownTestSuite.
// Articles posted by one test are still there in the next, so tests compare counts with an earlier
// count, not with fixed numbers.
InnPeer* g_inn = nullptr;
// The Help button has this id in both the post dialog (106) and the header dialog (128).
constexpr int kHelpButton = 9;

// A reader's connection of the test itself, with plain blocking sockets.
class RawReader {
public:
    // When the connection fails fd_ stays -1; send then does nothing and line returns an empty
    // string, so callers see a missing reply and not a crash.
    explicit RawReader(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Takes the greeting off the stream, so that the next line read is the reply to the first
        // command.
        line();
    }
    ~RawReader() {
        if (fd_ >= 0) {
            send("QUIT");
            ::close(fd_);
        }
    }
    void send(const std::string& text) {
        const std::string bytes = text + "\r\n";
        // The negation before the cast is needed because GCC still warns about an ignored write
        // result when it is only cast to void.
        if (fd_ >= 0) (void)!::write(fd_, bytes.data(), bytes.size());
    }
    std::string line() {
        std::string out;
        char c = 0;
        // Reads a byte at a time, so nothing beyond the line is taken from the socket and no
        // buffer has to be kept between calls.
        while (fd_ >= 0 && ::read(fd_, &c, 1) == 1) {
            if (c == '\n') break;
            if (c != '\r') out.push_back(c);
        }
        return out;
    }
    std::string command(const std::string& text) {
        send(text);
        return line();
    }
    // The lines of a multi-line reply, dots unstuffed, CR LF between them.
    std::string text() {
        std::string out;
        for (std::string l = line(); l != "." && fd_ >= 0; l = line()) out += (l.rfind("..", 0) == 0 ? l.substr(1) : l) + "\r\n";
        return out;
    }
    // The newest article of a group, whole.
    std::string newest(const std::string& group) {
        // The reply reads as code, count, first and last number: "211 4 1 4 tv.post.a" gives 4
        // articles with 4 as the newest. A refusal such as 411 leaves the other values at zero and
        // the result is empty.
        const std::string reply = command("GROUP " + group);
        long long code = 0, count = 0, first = 0, last = 0;
        std::sscanf(reply.c_str(), "%lld %lld %lld %lld", &code, &count, &first, &last);
        if (code != 211 || count == 0) return "";
        if (command("ARTICLE " + std::to_string(last)).rfind("220", 0) != 0) return "";
        return text();
    }
    long long count(const std::string& group) {
        // The count starts at -1, so a refused GROUP, whose reply has no second number, cannot be
        // mistaken for an empty group.
        long long code = 0, n = -1;
        std::sscanf(command("GROUP " + group).c_str(), "%lld %lld", &code, &n);
        return n;
    }
    bool post(const std::string& article) {
        if (command("POST").rfind("340", 0) != 0) return false;
        // send adds CR LF after the dot, which ends the article. The text itself must therefore
        // end in CR LF, and since no dots are doubled here, none of its lines may begin with one.
        send(article + ".");
        return line().rfind("240", 0) == 0;
    }

private:
    int fd_ = -1;
};

std::string header_of(const std::string& article, const std::string& name) {
    // Keeps the CR LF of the last header line and leaves out the blank line, so a search for the
    // end of any header line finds one.
    const std::string head = article.substr(0, article.find("\r\n\r\n") + 2);
    const std::size_t at = head.find("\r\n" + name + ": ");
    // The name counts only at the start of the first line or right after a line break, so the same
    // words inside another header's value are not taken for it. The 2 steps over the CR LF that
    // was part of the search.
    const std::size_t start = head.rfind(name + ": ", 0) == 0 ? 0 : at == std::string::npos ? std::string::npos : at + 2;
    // A missing header gives this word, which keeps it apart from one that is present but empty.
    if (start == std::string::npos) return "(none)";
    std::string value;
    std::size_t end = start;
    do {  // folded lines belong to the field
        const std::size_t eol = head.find("\r\n", end);
        // Only the line break is removed, and the blank that begins the continuation stays: "a",
        // CR LF, " b" becomes "a b".
        value += head.substr(end, eol - end);
        end = eol + 2;
    } while (end < head.size() && (head[end] == ' ' || head[end] == '\t'));
    // Cuts off the name, the colon and the blank, which for Subject is 7 + 2 = 9 characters.
    return value.substr(name.size() + 2);
}

// One parent for each route a followup can take: to another group, to the author by mail, and back
// to the same group. The fixed Message-IDs let the tests name the References they expect. Each
// text ends in CR LF and has no line that starts with a dot, as RawReader::post requires.
const char* const kParents[] = {
    "From: Parent <parent@example.org>\r\nNewsgroups: tv.post.a\r\nSubject: Where do replies go\r\n"
    "Message-ID: <parent-a@tvtest.invalid>\r\nReferences: <root@tvtest.invalid>\r\nFollowup-To: tv.post.b\r\n"
    "Keywords: copied-never\r\n\r\nReplies belong in tv.post.b.\r\n",
    "From: Author <author@example.org>\r\nNewsgroups: tv.post.a\r\nSubject: Mail me instead\r\n"
    "Message-ID: <parent-b@tvtest.invalid>\r\nFollowup-To: poster\r\nReply-To: Author <reply@example.org>\r\n\r\n"
    "Write to me, not to the group.\r\n",
    "From: Carl <carl@example.org>\r\nNewsgroups: tv.post.a\r\nSubject: Plain thread start\r\n"
    "Message-ID: <parent-c@tvtest.invalid>\r\n\r\nA question for the group.\r\n",
};

// The server is shared, but each test gets its own settings, data directory and news window. A
// test usually calls open_group, then read if it needs a parent, queues its answers to the
// dialogs, sends the command and waits in posted.
class PostFromWindow : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        install_widget_platform();
        news_register();
        g_inn = new InnPeer;
        // Nothing is asserted here when the server does not start or a parent is refused; SetUp
        // checks the server before each test and reports it there.
        if (!g_inn->start({"tv.post.a", "tv.post.b"})) return;
        RawReader r(g_inn->port());
        for (const char* a : kParents)
            if (!r.post(a)) g_inn->stop();
    }
    static void TearDownTestSuite() {
        delete g_inn;
        g_inn = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(g_inn && g_inn->error().empty()) << (g_inn ? g_inn->error() : "");
        // At least three, not exactly three, because earlier tests may have added articles to this
        // group.
        ASSERT_EQ(RawReader(g_inn->port()).count("tv.post.a") >= 3, true) << "the parents were not posted";
        start_env("");
        set_dialog_hook(newstest::start_dialog_only);
    }
    // A test that needs other settings calls this again before open_group, which replaces the
    // environment SetUp made. The extra text is put last so that it can open a section of its own.
    void start_env(const std::string& more) {
        env.reset();
        env.emplace("host=127.0.0.1\nport=" + std::to_string(g_inn->port()) +
                    "\nposthdr_from=Tester <tester@example.org>\n" + more);
        app().data_dir = env->data_dir;
        app().config_file = env->data_dir + "/inet.ini";
        // The store is opened only to subscribe to tv.post.a, which makes it the group that
        // open_group shows, and is stopped again before the window is used.
        ASSERT_TRUE(group_store_start(env->data_dir + "/groups.dbf"));
        group_store_subscribe("tv.post.a");
        group_store_stop();
    }
    void TearDown() override {
        // The window goes first, while the environment it works in still exists. The slots are
        // counted at the very end, so a connection left behind by either one is noticed.
        newstest::close_news_window();
        set_dialog_hook(nullptr);
        env.reset();
        app().data_dir.clear();
        EXPECT_EQ(newstest::open_slots(), 0u);
    }
    bool command(int id, const std::function<bool()>& until) { return newstest::news_command_done(id, until); }
    // An on-line session with every article of tv.post.a listed.
    void open_group() {
        Dialogs d;
        ASSERT_TRUE(newstest::show_first_group_in_full(d));
    }
    void read(const std::string& subject) {
        const auto& lines = news_panes().article_lines;
        // Stays -1 when no line holds the subject, and the assertion then names what was looked
        // for. If several lines match, the last one is taken.
        int line = -1;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(subject) != std::string::npos) line = static_cast<int>(i);
        ASSERT_GE(line, 0) << subject;
        news_view()->article_pane()->setCurrentRow(line);
        // Lets the change of row be handled before the read command acts on the selected article.
        test::drain_queue();
        ASSERT_TRUE(command(NEWS_READ, [] { return news_session().view_state == 3; }));
    }
    // The post dialog ends; then the posting's end.
    bool posted() {
        // Waits for the reader's session as well as the posting, so that the next command or the
        // end of the test does not find either still at work.
        return test::pump_until([] { return !news_post_busy() && !news_session().busy; }, 20000);
    }
    static void type(Hwnd dlg, int id, const std::string& text) {
        // Setting the text is followed by an explicit EN_CHANGE, which is what the dialog acts on:
        // in the first test button 11410 becomes enabled only after this call.
        set_dlg_item_text(dlg, id, text);
        send_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
    }

    // Optional so that start_env can discard it and build another within one test.
    std::optional<NewsEnv> env;
};

TEST_F(PostFromWindow, ANewArticleGoesToTheOpenGroupWithItsSubjectEncoded) {
    open_group();
    std::vector<std::string> boxes;
    test::BoxScript script(boxes);
    Dialogs d;
    // The function runs while dialog 106 is open and must end it with a click. The ids of the
    // dialogs that came up are gathered in d.seen, in order.
    d.then(106, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Post News Article");
        EXPECT_EQ(get_dlg_item_text(dlg, 10601), "Tester <tester@example.org>");
        EXPECT_EQ(get_dlg_item_text(dlg, 10602), "tv.post.a");
        EXPECT_EQ(get_dlg_item_text(dlg, 10603), "");
        // Without a subject the article cannot be posted yet, so the button is off until one is
        // typed below.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 11410));
        EXPECT_TRUE(dialog_control(dlg, 11411)->isHidden());
        EXPECT_EQ(get_dlg_item_text(dlg, 12606), "None");
        EXPECT_EQ(get_dlg_item_text(dlg, 12608), "Binary - UUencode");
        // The choice of encoding has no use while the attachment reads None, so it is disabled
        // although it already shows its default.
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 12608));
        type(dlg, 10603, "Caf\xc3\xa9 au lait for everyone");
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 11410));
        set_dlg_item_text(dlg, 10607, "First line\n.a dot line");
        click_dlg_button(dlg, 11410);
    });
    ASSERT_TRUE(command(NEWS_POST, [] { return !news_post_busy(); }));
    EXPECT_EQ(d.seen, std::vector<int>{106});
    ASSERT_TRUE(posted());
    // gtest evaluates the message only when the check fails, and then there is a first box to
    // show.
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_EQ(news_panes().status, "Article accepted!");
    EXPECT_TRUE(news_toolbar().enabled[9]);

    const std::string article = RawReader(g_inn->port()).newest("tv.post.a");
    const std::string subject = header_of(article, "Subject");
    EXPECT_NE(subject.find("=?utf-8?"), std::string::npos) << subject;
    std::string decoded;
    // Python's email package decodes the subject, so the encoding is judged by a decoder other
    // than our own. Printing with an empty end keeps a line break out of the comparison.
    ASSERT_EQ(newstest::run_program({"/usr/bin/python3", "-c",
                                     "import email.header,sys\n"
                                     "print(str(email.header.make_header(email.header.decode_header(sys.argv[1]))),end='')",
                                     subject},
                                    &decoded),
              0);
    EXPECT_EQ(decoded, "Caf\xc3\xa9 au lait for everyone");
    EXPECT_EQ(header_of(article, "Newsgroups"), "tv.post.a");
    EXPECT_EQ(header_of(article, "References"), "(none)");
    // The second body line was typed with one dot and must come back with one: it is doubled for
    // the wire and undone by the receiver.
    EXPECT_NE(article.find("\r\n\r\nFirst line\r\n.a dot line\r\n"), std::string::npos) << article;
}

// What a news reader gets back of an attachment: the MIME part, the uuencoded lines, or
// the text in the body.
const char kAttachmentOf[] =
    "import binascii, email, email.policy, sys\n"
    "raw = open(sys.argv[1], 'rb').read()\n"
    "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
    "if m.is_multipart():\n"
    "    for p in m.iter_attachments(): sys.stdout.buffer.write(p.get_content())\n"
    "else:\n"
    "    lines = raw.split(b'\\r\\n')\n"
    "    start = [k for k, l in enumerate(lines) if l.startswith(b'begin 644 ')][0]\n"
    "    end = lines.index(b'end', start)\n"
    "    sys.stdout.buffer.write(b''.join(binascii.a2b_uu(l) for l in lines[start + 1:end]))\n";

TEST_F(PostFromWindow, AttachmentsGoAsMimeOrUuencodeAndTheSignatureEndsTheText) {
    test::TempDir files;
    const std::string sig = files.str() + "/me.sig";
    // The file has a bare LF and no final line break, while the article must show CR LF after both
    // signature lines.
    test::write_file(sig, "-- \nTester, who signs");
    start_env("SignatureFile=" + sig + "\n");
    const std::string file = files.str() + "/data.bin";
    std::string bytes;
    // As 7 and 256 have no common factor, each run of 256 bytes holds all byte values once, NUL,
    // CR and LF among them. The 3000 bytes are 11 such runs and 184 more, so an encoder that
    // spoils any value is caught.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    test::write_file(file, bytes);
    open_group();
    for (const char* method : {"Binary - MIME", "Binary - UUencode"}) {
        Dialogs d;
        d.then(106, [&](Hwnd dlg) {
            EXPECT_EQ(get_dlg_item_text(dlg, 12609), sig);
            type(dlg, 10603, std::string("attached as ") + method);
            set_dlg_item_text(dlg, 10607, "Here it is.");
            set_dlg_item_text(dlg, 12606, file);
            // set_dlg_item_text alone is not enough here; the notification is what makes the
            // dialog enable the choice of encoding.
            send_message(dlg, WM_COMMAND, make_command(12606, EN_CHANGE), 0);
            EXPECT_TRUE(is_dlg_item_enabled(dlg, 12608));
            list_select(dlg, 12608, list_find(dlg, 12608, method));
            click_dlg_button(dlg, 11410);
        });
        ASSERT_TRUE(command(NEWS_POST, [] { return true; }));
        ASSERT_TRUE(posted());
        ASSERT_EQ(news_panes().status, "Article accepted!") << method;
        const std::string article = RawReader(g_inn->port()).newest("tv.post.a");
        EXPECT_EQ(header_of(article, "Subject").rfind(std::string("attached as ") + method, 0), 0u);
        // The text ends in a line break, then a blank line, then the signature, and the blank
        // after the two dashes must survive. This holds for both methods, as the attachment comes
        // after the text.
        EXPECT_NE(article.find("Here it is.\r\n\r\n-- \r\nTester, who signs\r\n"), std::string::npos) << article;
        // The article goes through a file because the script reads it as raw bytes and splits the
        // uuencoded form at CR LF.
        const std::string stored = files.str() + "/article";
        test::write_file(stored, article);
        std::string decoded;
        EXPECT_EQ(newstest::run_program({"/usr/bin/python3", "-c", kAttachmentOf, stored}, &decoded), 0);
        // Compared as a plain condition so that a failure prints the method and the size and not
        // 3000 binary bytes.
        EXPECT_TRUE(decoded == bytes) << method << ": " << decoded.size() << " bytes";
    }
}

TEST_F(PostFromWindow, InsertSaveBrowseAndHelpOfThePostDialog) {
    test::TempDir files;
    const std::string text = files.str() + "/words.txt", saved = files.str() + "/draft.txt";
    const std::string attachment = files.str() + "/picture.gif", sig = files.str() + "/me.sig";
    test::write_file(text, "inserted line\r\nsecond inserted\r\n");
    std::vector<std::string> asked;
    // Stands in for the file chooser and answers by title. The attachment and the signature are
    // asked for under the same title, so only the *.sig filter tells them apart. Returning true
    // means that a file was chosen.
    set_chooser_for_tests([&](const ChooserRequest& r, std::string& answer) {
        asked.push_back(r.title + " in " + r.directory);
        const bool signature = !r.filters.empty() && r.filters.front().second == "*.sig";
        answer = r.title == "Insert Text File" ? text : r.title == "Save Article As" ? saved : signature ? sig : attachment;
        return true;
    });
    std::vector<int> help;
    set_help_viewer_for_tests([&](int context) { help.push_back(context); });
    open_group();
    Dialogs d;
    d.then(106, [&](Hwnd dlg) {
        type(dlg, 10603, "Kept for later");
        set_dlg_item_text(dlg, 10607, "Body text");
        auto* body = qobject_cast<QPlainTextEdit*>(dialog_control(dlg, 10607));
        // The file is inserted at the cursor, so this puts it after the text already there.
        body->moveCursor(QTextCursor::End);
        // The order matters: the text file is inserted before the draft is saved, so the draft
        // contains it, and the choosers open in the order listed in asked. The last button opens
        // the header dialog, answered by the handler for 128.
        for (int id : {12612, 10610, 12607, 12610, kHelpButton, 11401}) {
            click_dlg_button(dlg, id);
            // Each click has to take full effect before the next, above all the last one, whose
            // dialog must be closed before the fields are checked.
            test::drain_queue();
        }
        // The file's CR LF has become the plain LF the edit field uses.
        EXPECT_EQ(get_dlg_item_text(dlg, 10607), "Body textinserted line\nsecond inserted\n");
        EXPECT_EQ(get_dlg_item_text(dlg, 12606), attachment);
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 12608));
        EXPECT_EQ(get_dlg_item_text(dlg, 12609), sig);
        click_dlg_button(dlg, IDCANCEL);
    });
    d.then(128, [](Hwnd dlg) {
        click_dlg_button(dlg, kHelpButton);
        test::drain_queue();
        click_dlg_button(dlg, IDCANCEL);
    });
    ASSERT_TRUE(command(NEWS_POST, [] { return true; }));
    // The chooser refers to local variables of this test, as does the help viewer, so both are
    // removed before these go out of scope.
    set_chooser_for_tests(nullptr);
    set_help_viewer_for_tests(nullptr);
    EXPECT_EQ(d.seen, (std::vector<int>{106, 128}));
    const std::string dir = env->save_dir;
    EXPECT_EQ(asked, (std::vector<std::string>{"Insert Text File in " + dir, "Save Article As in " + dir,
                                               "File Attachment Selection in " + dir,
                                               "File Attachment Selection in " + dir}));
    // A draft is saved as the group, the subject, a blank line and the body with plain LF; the
    // chosen attachment and signature do not appear in it.
    EXPECT_EQ(test::read_file(saved), "Newsgroups: tv.post.a\nSubject: Kept for later\n\nBody textinserted line\nsecond inserted\n");
    // Each dialog has its own help page, 326 for the post dialog and then 327 for the header
    // dialog.
    EXPECT_EQ(help, (std::vector<int>{326, 327}));
    EXPECT_FALSE(news_post_busy());
}

TEST_F(PostFromWindow, AFollowupGoesToTheParentsFollowupToAndRefersToIt) {
    open_group();
    read("Where do replies go");
    Dialogs d;
    d.then(106, [](Hwnd dlg) {
        EXPECT_EQ(get_window_text(dlg), "Post Followup Article");
        EXPECT_EQ(get_dlg_item_text(dlg, 10602), "tv.post.b");
        // The dialog shows the parent's subject as it is; the "Re: " appears only in the article
        // that is sent, as checked below.
        EXPECT_EQ(get_dlg_item_text(dlg, 10603), "Where do replies go");
        EXPECT_EQ(get_dlg_item_text(dlg, 10607).rfind(">Replies belong in tv.post.b.\n", 0), 0u);
        // The e-mail reply is offered for a followup, unlike for a new article, but needs a mail
        // server before it can be used.
        EXPECT_FALSE(dialog_control(dlg, 11411)->isHidden());
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 11411));  // no mail server set
        click_dlg_button(dlg, 11401);
        // The header dialog opens, is answered and closes in here, so its Organization is already
        // stored when the post button is clicked.
        test::drain_queue();
        click_dlg_button(dlg, 11410);
    });
    d.then(128, [](Hwnd dlg) {
        // Followup-To and Keywords are the parent's own, never copied.
        EXPECT_EQ(get_dlg_item_text(dlg, 11404), "");
        EXPECT_EQ(get_dlg_item_text(dlg, 10606), "");
        set_dlg_item_text(dlg, 10605, "Test Lab");
        click_dlg_button(dlg, IDOK);
    });
    // Taken before the posting, as the comparison below is with one article more than this.
    const long long before = RawReader(g_inn->port()).count("tv.post.b");
    ASSERT_TRUE(command(NEWS_FOLLOWUP, [] { return !news_post_busy(); }));
    EXPECT_EQ(d.seen, (std::vector<int>{106, 128}));
    ASSERT_TRUE(posted());
    EXPECT_EQ(news_panes().status, "Article accepted!");
    EXPECT_TRUE(news_toolbar().enabled[7]);  // the article is still shown
    RawReader r(g_inn->port());
    EXPECT_EQ(r.count("tv.post.b"), before + 1);
    const std::string article = r.newest("tv.post.b");
    EXPECT_EQ(header_of(article, "Newsgroups"), "tv.post.b");
    EXPECT_EQ(header_of(article, "Subject"), "Re: Where do replies go");
    // The parent's own References come first and its Message-ID last, so the followup hangs under
    // the parent and still names the root.
    EXPECT_EQ(header_of(article, "References"), "<root@tvtest.invalid> <parent-a@tvtest.invalid>");
    EXPECT_EQ(header_of(article, "Followup-To"), "(none)");
    EXPECT_EQ(header_of(article, "Keywords"), "(none)");
    EXPECT_EQ(header_of(article, "Organization"), "Test Lab");
}

TEST_F(PostFromWindow, AFollowupInTheSameGroupThreadsUnderItsParent) {
    open_group();
    read("Plain thread start");
    Dialogs d;
    d.then(106, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 10602), "tv.post.a");
        // The user edits the subject: the thread holds by References, not by subject.
        type(dlg, 10603, "An answer with another subject");
        click_dlg_button(dlg, 11410);
    });
    ASSERT_TRUE(command(NEWS_FOLLOWUP, [] { return !news_post_busy(); }));
    ASSERT_TRUE(posted());
    ASSERT_EQ(news_panes().status, "Article accepted!");

    // tin, threading by References, shows C with two articles and no thread of the reply.
    std::string screen;
    ASSERT_EQ(newstest::run_program({"/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/news/tin_index.py",
                                     std::to_string(g_inn->port()), "tv.post.a"},
                                    &screen),
              0)
        << screen;
    // The pattern wants an index line with a number, a mark, then 2 as the count of articles,
    // another number and the parent's subject. A count of 2 means that the reply was placed with
    // its parent.
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"((^|\n) *[0-9]+ +\S+ +2 +[0-9]+ +Plain thread start)"))) << screen;
    // The index lists one line for a thread, so the reply's own subject would be seen only if it
    // had become a thread by itself.
    EXPECT_EQ(screen.find("An answer with another subject"), std::string::npos) << screen;

    // So does our own threading by References (the overview of the group).
    const int slot = env->connect(g_inn->port());
    // This connection belongs to the test and not to the news window, so it has to be closed below
    // or TearDown would find its slot open.
    ASSERT_GE(slot, 0);
    NntpLink link;
    link.attach(slot, env->owner.hwnd);
    // The greeting must be read before the features are asked for, or it would be taken for the
    // reply to the first command.
    ASSERT_EQ(link.read_reply(), 200);
    ServerFeatures features;
    read_server_features(link, features);
    NewsGroup g;
    g.name = "tv.post.a";
    ASSERT_TRUE(init_newsgroup_online(link, g, 500));
    ASSERT_TRUE(fetch_headers(&link, features, g, g.table.size(), env->save_dir, {}));
    link.detach();
    env->close(slot);
    long parent = -1, reply = -1;
    // Finds both articles by their place in the table, which is what the thread entries refer to.
    // The parent has a known id; the reply got its id when posted, so it is found by its subject.
    for (std::size_t i = 0; i < g.table.size(); ++i) {
        if (g.table[i].message_id == "<parent-c@tvtest.invalid>") parent = static_cast<long>(i);
        if (g.table[i].subject == "An answer with another subject") reply = static_cast<long>(i);
    }
    ASSERT_GE(parent, 0);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(g.table[static_cast<std::size_t>(reply)].references, "<parent-c@tvtest.invalid>");
    bool together = false;
    // It is enough that one thread holds both entries; being in two different threads leaves this
    // false.
    for (const NewsThread& t : build_threads(g)) {
        const auto has = [&](long e) { return std::find(t.entries.begin(), t.entries.end(), e) != t.entries.end(); };
        together = together || (has(parent) && has(reply));
    }
    EXPECT_TRUE(together);
}

TEST_F(PostFromWindow, AFollowupToPosterOffersTheEmailReply) {
    // With a mail server and a return address set, the e-mail button is enabled, which it was not
    // in the followup to tv.post.b.
    start_env("[pop]\nsmtp_host=127.0.0.1\nsmtp_return=tester@example.org\n");
    open_group();
    read("Mail me instead");
    Dialogs d;
    d.then(106, [](Hwnd dlg) {
        // The word poster leaves the group field empty, so posting is disabled and the e-mail
        // reply becomes the default button.
        EXPECT_EQ(get_dlg_item_text(dlg, 10602), "");
        EXPECT_FALSE(is_dlg_item_enabled(dlg, 11410));
        EXPECT_TRUE(is_dlg_item_enabled(dlg, 11411));
        EXPECT_TRUE(qobject_cast<QPushButton*>(dialog_control(dlg, 11411))->isDefault());
        EXPECT_FALSE(qobject_cast<QPushButton*>(dialog_control(dlg, 11410))->isDefault());
        click_dlg_button(dlg, 11411);
        test::drain_queue();
        // Cancelling the mail leaves the post dialog open, so it has to be closed separately.
        click_dlg_button(dlg, IDCANCEL);
    });
    d.then(119, [](Hwnd dlg) {
        EXPECT_EQ(get_dlg_item_text(dlg, 11901), "reply@example.org");
        click_dlg_button(dlg, IDCANCEL);
    });
    ASSERT_TRUE(command(NEWS_FOLLOWUP, [] { return true; }));
    EXPECT_EQ(d.seen, (std::vector<int>{106, 119}));
    EXPECT_FALSE(news_post_busy());
}

TEST_F(PostFromWindow, ARefusalShowsTheServersReasonAndALineBreakIsRefusedBeforePost) {
    open_group();
    std::vector<std::string> boxes;
    test::BoxScript script(boxes);
    const long long before = RawReader(g_inn->port()).count("tv.post.a");
    Dialogs d;
    d.then(106, [&](Hwnd dlg) {
        // Pasted text keeps its line break in the field: it is refused, the dialog stays.
        type(dlg, 10603, "Hello\r\nControl: cancel <parent-c@tvtest.invalid>");
        click_dlg_button(dlg, 11410);
        test::drain_queue();
        // No slot was taken, so the value was refused before a connection was opened. The one box
        // so far names the header.
        EXPECT_EQ(news_posting().slot, -1);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find("Subject"), std::string::npos) << boxes[0];
        type(dlg, 10603, "Hello");
        // The name is well formed and passes the local check, so this time the refusal has to come
        // from the server.
        type(dlg, 10602, "tv.nonexistent");
        click_dlg_button(dlg, 11410);
    });
    ASSERT_TRUE(command(NEWS_POST, [] { return true; }));
    ASSERT_TRUE(posted());
    ASSERT_EQ(boxes.size(), 2u);
    // Only the start is compared in full, because the words after 441 are the server's own; the
    // next check wants the group named in them.
    EXPECT_EQ(boxes[1].rfind("The news server has rejected your article!  Server response is: 441 ", 0), 0u) << boxes[1];
    EXPECT_NE(boxes[1].find("tv.nonexistent"), std::string::npos) << boxes[1];
    EXPECT_EQ(news_panes().status, "");
    // Neither the value refused here nor the article refused there may have added anything to the
    // group.
    EXPECT_EQ(RawReader(g_inn->port()).count("tv.post.a"), before);

    // A subject of blanks only goes as "blank".
    d.then(106, [](Hwnd dlg) {
        type(dlg, 10603, "   ");
        set_dlg_item_text(dlg, 10607, "No subject to speak of.");
        click_dlg_button(dlg, 11410);
    });
    ASSERT_TRUE(command(NEWS_POST, [] { return true; }));
    ASSERT_TRUE(posted());
    // Two boxes are already recorded from the first part, so there is a last one to show if this
    // fails.
    EXPECT_EQ(news_panes().status, "Article accepted!") << boxes.back();
    EXPECT_EQ(header_of(RawReader(g_inn->port()).newest("tv.post.a"), "Subject"), "blank");
}

TEST_F(PostFromWindow, ThePostingConnectionLogsInAndStartsTlsAsTheReadersDoes) {
    const std::string cert = g_inn->enable_tls();
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(g_inn->require_login("bob", "secret"));
    // The server and the hooks are shared with other tests. A destructor puts them back even when
    // an ASSERT leaves the test early; otherwise later readers would be asked for a login.
    struct Restore {
        ~Restore() {
            g_inn->open_to_loopback();
            comm_tls_set_ca_file_for_tests("");
            set_news_credentials_hook(nullptr);
        }
    } restore;
    start_env("security=starttls\n");
    comm_tls_set_ca_file_for_tests(cert);
    comm_tls_set_data_dir(env->data_dir);
    // Answers for the user when the server asks for a name and password, so no login dialog is
    // needed.
    set_news_credentials_hook([](NewsCredentials& c) {
        c.user = "bob";
        c.password = "secret";
        return true;
    });
    std::vector<std::string> boxes;
    test::BoxScript script(boxes);
    // The posting is started directly, without the dialog or an open reader's session, so the
    // posting connection has to do its own STARTTLS and login.
    ASSERT_TRUE(news_post_prepare(POST_NEW, "", ""));
    NewsPosting& p = news_posting();
    p.headers.from = "Tester <tester@example.org>";
    p.headers.newsgroups = "tv.post.a";
    p.headers.subject = "Over TLS, logged in";
    p.body = "Sent after STARTTLS and AUTHINFO.";
    ASSERT_EQ(news_post_start(), 1);
    ASSERT_TRUE(posted());
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_EQ(news_panes().status, "Article accepted!");
    // RawReader neither logs in nor starts TLS, so the server must be opened again before it can
    // fetch the article.
    g_inn->open_to_loopback();
    EXPECT_EQ(header_of(RawReader(g_inn->port()).newest("tv.post.a"), "Subject"), "Over TLS, logged in");
}

}  // namespace
