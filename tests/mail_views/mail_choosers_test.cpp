// The controls of the mail window and the compose window that ask for a file, a font or a
// colour, answered through the shell's chooser hook instead of a modal dialog; and the help
// buttons of the mail dialogs.
#include "tests/mail_views/mail_window_fixture.h"

#include "mail/views/mail_dialogs.h"
#include "mail/views/mail_view.h"
#include "shell/config.h"
#include "shell/ui_helpers.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using mailviewtest::Dialogs;
using mailviewtest::MailWindow;

// Answers the choosers from a queue and records what each one asked.
struct Choosers {
    // Used from the front, one entry for each chooser that opens; the text of a false entry is
    // still handed over, but the false result is what tells the caller of a Cancel.
    std::vector<std::pair<bool, std::string>> answers;  // false: Cancel
    std::vector<ChooserRequest> asked;
    // The hook holds a pointer to this object, so the object must stay where it is for as long as
    // the hook is set. With the queue empty the hook answers Cancel, so a chooser a test did not
    // expect shows up in asked instead of waiting for a user.
    Choosers() {
        set_chooser_for_tests([this](const ChooserRequest& r, std::string& answer) {
            asked.push_back(r);
            if (answers.empty()) return false;
            // A copy, not a reference: the erase on the next line destroys the front entry, and
            // the text is still needed after it.
            const auto [ok, text] = answers.front();
            answers.erase(answers.begin());
            answer = text;
            return ok;
        });
    }
    // Takes the hook away before the queue it points to is gone.
    ~Choosers() { set_chooser_for_tests(nullptr); }
    // Returns the object so that answers can be chained in the order the choosers will open.
    Choosers& answer(std::string text) {
        answers.emplace_back(true, std::move(text));
        return *this;
    }
    Choosers& cancel() {
        answers.emplace_back(false, "");
        return *this;
    }
    // Compares the mask of each filter and ignores its label. at() throws when fewer choosers than
    // that have opened, which fails the test instead of reading past the end.
    bool offers(std::size_t at, const std::string& mask) const {
        for (const auto& f : asked.at(at).filters)
            if (f.second == mask) return true;
        return false;
    }
};

struct MailChoosers : MailWindow {
    // EXPECT is used because ASSERT cannot leave a function that returns a value; the callers
    // check the handle for 0 themselves.
    Hwnd open_compose() {
        mail_window_open(false);
        EXPECT_TRUE(command(MAIL_WRITE, [] { return mail_compose_window() != 0; }));
        return mail_compose_window();
    }
    // The compose window goes first, since the base class then closes the mail window and expects
    // every connection slot to be free.
    void TearDown() override {
        mail_compose_close();
        MailWindow::TearDown();
    }
};

TEST_F(MailChoosers, InsertFileBrowseAndSaveGoThroughTheirChoosers) {
    std::vector<std::string> boxes_shown;
    // Collects the text of every box, so the first part of the test can show that no box came up:
    // the count is still 1 after the first failing file.
    test::BoxScript boxes([&](const BoxRecord& b) {
        boxes_shown.push_back(b.text);
        return IDOK;
    });
    const std::string inserted = env->save_dir + "/notes.txt";
    test::write_file(inserted, "first line\r\nsecond line\r\n");
    const std::string attachment = env->save_dir + "/photo.bin";
    test::write_file(attachment, "bytes");
    const std::string signature = env->save_dir + "/me.sig";
    test::write_file(signature, "-- \nme");
    const std::string draft = env->save_dir + "/draft.txt";
    const Hwnd c = open_compose();
    ASSERT_NE(c, 0u);
    Choosers ch;

    // Insert File: the text goes in at the caret, its line ends those of the editor.
    set_dlg_item_text(c, 12602, "bob@example.org");
    set_dlg_item_text(c, 10603, "draft");
    set_dlg_item_text(c, 10607, "Dear Bob,\n");
    auto* editor = qobject_cast<QPlainTextEdit*>(dialog_control(c, 10607));
    ASSERT_NE(editor, nullptr);
    // The insertion happens at the caret, so the caret is put after the greeting; anywhere else
    // the expected order of the lines would differ.
    editor->moveCursor(QTextCursor::End);
    ch.answer(inserted);
    click_dlg_button(c, 12612);
    test::drain_queue();
    ASSERT_EQ(ch.asked.size(), 1u);
    EXPECT_EQ(ch.asked[0].kind, ChooserRequest::OpenFile);
    EXPECT_EQ(ch.asked[0].title, "Insert Text File");
    EXPECT_EQ(ch.asked[0].directory, env->save_dir);
    EXPECT_TRUE(ch.offers(0, "*.txt"));
    EXPECT_EQ(get_dlg_item_text(c, 10607), "Dear Bob,\nfirst line\nsecond line\n");

    // The attachment's Browse fills the field and makes the method available; Cancel keeps it.
    ch.answer(attachment).cancel();
    // The two queued answers serve two clicks on the same button: the first takes the path, the
    // second is the Cancel. They are requests 1 and 2, so the signature's chooser below is request
    // 3 and Save is request 4.
    click_dlg_button(c, 12607);
    test::drain_queue();
    EXPECT_EQ(ch.asked[1].title, "File Attachment Selection");
    EXPECT_EQ(get_dlg_item_text(c, 12606), attachment);
    EXPECT_TRUE(is_dlg_item_enabled(c, 12608));
    click_dlg_button(c, 12607);
    test::drain_queue();
    EXPECT_EQ(get_dlg_item_text(c, 12606), attachment);

    // The signature's Browse offers *.sig files.
    ch.answer(signature);
    click_dlg_button(c, 12610);
    test::drain_queue();
    EXPECT_EQ(ch.asked[3].title, "File Attachment Selection");
    EXPECT_TRUE(ch.offers(3, "*.sig"));
    EXPECT_EQ(get_dlg_item_text(c, 12609), signature);

    // Save writes the draft with LF line ends.
    ch.answer(draft);
    click_dlg_button(c, 10610);
    test::drain_queue();
    EXPECT_EQ(ch.asked[4].kind, ChooserRequest::SaveFile);
    EXPECT_EQ(ch.asked[4].title, "Save Mail Message As");
    // The subject line is followed directly by the body, with no empty line between them.
    EXPECT_EQ(test::read_file(draft), "To: bob@example.org\nSubject: draft\nDear Bob,\nfirst line\nsecond line\n");

    // A file that cannot be read is told, and the body stays as it was.
    ch.answer(env->save_dir + "/missing.txt");
    click_dlg_button(c, 12612);
    test::drain_queue();
    ASSERT_EQ(boxes_shown.size(), 1u);
    // rfind with position 0 tests for a prefix, so whatever the box says after the file name is
    // left open.
    EXPECT_EQ(boxes_shown[0].rfind("Unable to open '" + env->save_dir + "/missing.txt'", 0), 0u) << boxes_shown[0];
    EXPECT_EQ(get_dlg_item_text(c, 10607), "Dear Bob,\nfirst line\nsecond line\n");
    // So is a draft that cannot be written.
    const std::string nowhere = env->save_dir + "/no such folder/draft.txt";
    ch.answer(nowhere);
    click_dlg_button(c, 10610);
    test::drain_queue();
    ASSERT_EQ(boxes_shown.size(), 2u);
    EXPECT_EQ(boxes_shown[1].rfind("Unable to open '" + nowhere + "'", 0), 0u) << boxes_shown[1];
    // Seven answers were queued and seven choosers opened; one left over would mean that a button
    // did not ask.
    EXPECT_TRUE(ch.answers.empty());
}

TEST_F(MailChoosers, ADraftEndsItsLinesWhereTheEditorWrapsThem) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    const std::string draft = env->save_dir + "/draft.txt";
    const Hwnd c = open_compose();
    ASSERT_NE(c, 0u);
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    // Without its last space the paragraph is 409 characters: ten words of 5, fifty of 6 and 59
    // spaces. In lines of at most 80 that takes at least six lines, so the editor has to wrap it.
    words.pop_back();
    set_dlg_item_text(c, 10607, words + "\nlast");
    test::drain_queue();
    Choosers ch;
    ch.answer(draft);
    click_dlg_button(c, 10610);
    test::drain_queue();
    const std::string saved = test::read_file(draft);
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    std::istringstream in(saved);
    std::string line, joined;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // An ASSERT, because the lines below index the vector and would read past its end if the file
    // were short.
    ASSERT_GE(lines.size(), 6u);  // To, Subject, the paragraph in several lines, "last"
    EXPECT_EQ(lines[0], "To: ");
    EXPECT_EQ(lines.back(), "last");
    // Starts after the To and Subject lines and stops before "last", which leaves the pieces of
    // the wrapped paragraph.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 80u) << lines[i];
        // Each wrap stands in place of one space, so joining the pieces with single spaces must
        // give the paragraph back.
        joined += (joined.empty() ? "" : " ") + lines[i];
    }
    EXPECT_EQ(joined, words);
}

TEST_F(MailChoosers, InsertFileTakesAtMostTheBodyLimit) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    const std::string big = env->save_dir + "/big.txt";
    // One long line without line ends, so the conversion of line ends cannot change the count: of
    // 40000 characters 32256 arrive and 7744 are dropped.
    test::write_file(big, std::string(40000, 'x'));
    const Hwnd c = open_compose();
    ASSERT_NE(c, 0u);
    Choosers ch;
    ch.answer(big);
    click_dlg_button(c, 12612);
    test::drain_queue();
    EXPECT_EQ(get_dlg_item_text(c, 10607).size(), 32256u);
}

TEST_F(MailChoosers, FontAndColoursAreWrittenToThePopSectionAndShown) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    const Hwnd w = mail_window_open(false);
    QPlainTextEdit* view = mail_view()->text();
    Choosers ch;
    // Four answers for four commands: font, text colour, background, and the second request for
    // the text colour, which is cancelled.
    ch.answer("DejaVu Sans Mono,-15,BOLD").answer("10,20,30").answer("200,210,220").cancel();
    // The condition is true at once because command() empties the message queue before it looks,
    // and the chooser is answered while the command is handled.
    ASSERT_TRUE(command(MAIL_FONT, [] { return true; }));
    ASSERT_TRUE(command(MAIL_COLOR_FORE, [] { return true; }));
    ASSERT_TRUE(command(MAIL_COLOR_BACK, [] { return true; }));
    ASSERT_EQ(ch.asked.size(), 3u);
    EXPECT_EQ(ch.asked[0].kind, ChooserRequest::FontChoice);
    EXPECT_EQ(ch.asked[1].kind, ChooserRequest::ColourChoice);
    EXPECT_EQ(read_setting("pop", "font", ""), "DejaVu Sans Mono,-15,BOLD");
    EXPECT_EQ(read_setting("pop", "forecolor", ""), "10,20,30");
    EXPECT_EQ(read_setting("pop", "backcolor", ""), "200,210,220");
    EXPECT_TRUE(view->font().bold());
    EXPECT_EQ(view->palette().color(QPalette::Text), QColor(10, 20, 30));
    EXPECT_EQ(view->palette().color(QPalette::Base), QColor(200, 210, 220));
    // The next choice starts from the colour chosen; Cancel changes nothing.
    ASSERT_TRUE(command(MAIL_COLOR_FORE, [] { return true; }));
    EXPECT_EQ(ch.asked[3].current, "10,20,30");
    EXPECT_EQ(read_setting("pop", "forecolor", ""), "10,20,30");
    EXPECT_EQ(view->palette().color(QPalette::Text), QColor(10, 20, 30));
    (void)w;
}

TEST_F(MailChoosers, EveryHelpButtonOpensItsPage) {
    test::BoxScript boxes([](const BoxRecord&) { return IDOK; });
    std::vector<int> pages;
    set_help_viewer_for_tests([&](int context) { pages.push_back(context); });
    const Hwnd c = open_compose();
    ASSERT_NE(c, 0u);
    click_dlg_button(c, 3);
    Dialogs d;
    d.then(501, [](Hwnd dlg) {
         // The click on 5013 opens dialog 504 inside this step, so the script's second step runs
         // before this one goes on to cancel 501.
         click_dlg_button(dlg, 3);
         click_dlg_button(dlg, 5013);  // Create Mailbox, which has its own page
         click_dlg_button(dlg, IDCANCEL);
     }).then(504, [](Hwnd dlg) {
        click_dlg_button(dlg, 3);
        click_dlg_button(dlg, IDCANCEL);
    }).then(505, [](Hwnd dlg) {
        click_dlg_button(dlg, 3);
        click_dlg_button(dlg, IDCANCEL);
    });
    ASSERT_TRUE(command(MAIL_OPEN, [] { return true; }));
    ASSERT_TRUE(command(MAIL_ADD_ALIAS, [] { return true; }));
    ASSERT_TRUE(command(MAIL_HELP, [] { return true; }));
    // The viewer writes to a local vector, so it is removed before the checks, one of which might
    // otherwise leave it set.
    set_help_viewer_for_tests(nullptr);
    EXPECT_EQ(d.seen, (std::vector<int>{501, 504, 505}));
    // The order is that of the clicks: the compose window, 501, 504 opened from within it, 505,
    // and last the Help command of the mail window.
    EXPECT_EQ(pages, (std::vector<int>{353, 350, 351, 352, 268}));
    EXPECT_NE(mail_compose_window(), 0u);  // its Help left the compose window open
}

}  // namespace
