// Local printing: jobs printed to PDF and read back with poppler's tools. No printer of the
// machine is involved: CUPS_SERVER names a socket nothing listens on.
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "platform/strings.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/console_window.h"
#include "shell/dialog_helpers.h"
#include "shell/printing.h"
#include "tests/shell/print_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using printtest::pdf_info;
using printtest::pdf_pages;
using printtest::text_lines;

namespace {

// Jobs go to one PDF file in a directory of the test's own. Every successful job replaces that
// file, so a result needed later has to be read before the next print.
class PrintingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CUPS_SERVER", (dir.str() + "/no-cups.sock").c_str(), 1);
        install_widget_platform();
        // A running job dispatches waiting messages between its pages, so messages left by an
        // earlier test could otherwise run inside a job of this one.
        reset_message_queue();
        clear_shown_boxes();
        app() = AppState{};
        app().data_dir = dir.str();
        load_configuration(dir.str() + "/inet.ini", dir.str());
        set_print_to_pdf_for_tests(pdf());
    }
    // The callbacks are held outside the fixture and may refer to a test's local variables, so
    // they are removed before the next test can reach them.
    void TearDown() override {
        end_printing();
        set_print_to_pdf_for_tests("");
        set_printer_choice_for_tests(nullptr);
        set_printer_font_choice_for_tests(nullptr);
        test::drain_queue();
    }
    std::string pdf() const { return dir.str() + "/job.pdf"; }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> t;
        for (const BoxRecord& b : shown_boxes()) t.push_back(b.text);
        return t;
    }
    // Lines as printed: the expected pages of a list of printed lines.
    static std::vector<std::vector<std::string>> paginate(const std::vector<std::string>& lines, int per_page) {
        // A new page starts at each index divisible by per_page: five lines at two a page give
        // pages of 2, 2 and 1 lines. An empty list gives no page at all.
        std::vector<std::vector<std::string>> pages;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i % static_cast<std::size_t>(per_page) == 0) pages.emplace_back();
            pages.back().push_back(lines[i]);
        }
        return pages;
    }
    // text_lines leaves out empty lines, so the expected pages in the tests must not contain them
    // either.
    std::vector<std::vector<std::string>> printed_pages() const {
        std::vector<std::vector<std::string>> pages;
        for (const std::string& p : pdf_pages(pdf())) pages.push_back(text_lines(p));
        return pages;
    }
    test::TempDir dir;
};

// digits(12) is "012345678901". The running pattern makes a character that is lost or doubled at a
// wrap show up in the comparison.
std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

TEST_F(PrintingTest, LongLinesWrapAndWrappedPiecesCountTowardsThePage) {
    const PrintLayout layout = current_print_layout();
    // These bounds keep the short lines from wrapping and, with more than 40 lines a page, keep
    // the five extra lines of this job within a second page.
    ASSERT_GT(layout.columns, 60);
    ASSERT_GT(layout.lines_per_page, 40);
    // With 80 columns this is 245 characters, which wrap into pieces of 80, 80, 80 and 5.
    const std::string long_line = digits(3 * static_cast<std::size_t>(layout.columns) + 5);  // four pieces
    std::string text = "first line\n" + long_line + "\n";
    std::vector<std::string> expect = {"first line"};
    // substr stops at the end of the string, so the fourth piece is just the five characters left
    // over.
    for (int i = 0; i < 4; ++i) expect.push_back(long_line.substr(static_cast<std::size_t>(i * layout.columns), static_cast<std::size_t>(layout.columns)));
    // One full page of short lines follows the five lines above. At 60 lines a page that makes 65
    // printed lines, 60 on the first page and 5 on the second. If the wrapped pieces counted as
    // one line, the break would fall elsewhere.
    for (int i = 0; i < layout.lines_per_page; ++i) {
        text += "line " + std::to_string(i) + "\n";
        expect.push_back("line " + std::to_string(i));
    }
    ASSERT_EQ(print_text(0, text), 1);
    EXPECT_TRUE(shown_boxes().empty());
    EXPECT_EQ(printed_pages(), paginate(expect, layout.lines_per_page));
    EXPECT_EQ(pdf_info(pdf(), "Title"), "tvsuite.prn");
    EXPECT_EQ(pdf_info(pdf(), "Pages"), "2");
}

TEST_F(PrintingTest, LineEndsOfEveryKindPrintTheSameAndTheLastLineNeedsNone) {
    std::vector<std::vector<std::vector<std::string>>> outputs;
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        // The doubled line end makes an empty line before gamma, and gamma itself has no line end.
        // The empty line is missing from the expected page because text_lines drops it.
        const std::string text = std::string("alpha") + eol + "beta" + eol + eol + "gamma";
        ASSERT_EQ(print_text(0, text), 1);
        // Read inside the loop, since the next job writes to the same file.
        outputs.push_back(printed_pages());
    }
    EXPECT_EQ(outputs[0], (std::vector<std::vector<std::string>>{{"alpha", "beta", "gamma"}}));
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

TEST_F(PrintingTest, AnEmptyLineTakesALine) {
    const int per_page = current_print_layout().lines_per_page;
    const std::string text = "top\n" + std::string(static_cast<std::size_t>(per_page - 2), '\n') + "bottom\nnext\n";
    ASSERT_EQ(print_text(0, text), 1);
    EXPECT_EQ(printed_pages(), (std::vector<std::vector<std::string>>{{"top", "bottom"}, {"next"}}));
}

TEST_F(PrintingTest, TabsExpandToEveryEighthColumn) {
    // Here bc ends at column 10 and its tab leads to 16. The eight digits end exactly at column 8,
    // and their tab must still advance, to 16 and not stay at 8.
    ASSERT_EQ(print_text(0, "a\tbc\tdef\n12345678\tx\n"), 1);
    const auto words = printtest::pdf_words(pdf());
    ASSERT_EQ(words.size(), 5u);
    // Index 3 relies on the sort by line and then left edge, which puts the digits after the three
    // words of the first line. The width of eight characters in a fixed-pitch font gives the width
    // of one column.
    const double cell = (words[3].right - words[3].left) / 8;  // "12345678"
    const auto column = [&](const printtest::Word& w) { return (w.left - words[0].left) / cell; };
    const std::pair<const char*, double> expect[] = {{"a", 0}, {"bc", 8}, {"def", 16}, {"12345678", 0}, {"x", 16}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(words[i].text, expect[i].first);
        // A tenth of a column absorbs the rounding of the edges but not a shift by a whole column.
        EXPECT_NEAR(column(words[i]), expect[i].second, 0.1) << words[i].text;
    }
}

TEST_F(PrintingTest, AFilePrintsAsItsTextWithLinesLongerThanAReadStep) {
    // The text mixes a short line, a very long one, an empty one and a last line without a line
    // end, so the file path has to treat each of them as print_text does.
    const std::string text = "short\r\n" + digits(1500) + "\r\n\r\nend";
    test::write_file(dir.path / "in.txt", text);
    ASSERT_EQ(print_text(0, text), 1);
    // Kept before print_file replaces the PDF.
    const auto from_text = printed_pages();
    ASSERT_EQ(print_file(0, (dir.path / "in.txt").string()), 1);
    EXPECT_EQ(printed_pages(), from_text);
    // "short" and "end" account for two lines, so more than five means that the 1500 digits really
    // wrapped, into at least four pieces. Two equal but cut-off outputs would not pass.
    EXPECT_GT(from_text[0].size(), 5u);
    // A file that cannot be opened prints nothing and says nothing.
    EXPECT_EQ(print_file(0, (dir.path / "missing.txt").string()), 0);
    // Empty text makes no job, and the check below shows that it brings up no message either.
    EXPECT_EQ(print_text(0, ""), 0);
    EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(PrintingTest, TheFirstJobWritesTheDefaultFont) {
    ASSERT_EQ(read_setting("localio", "printer_font", ""), "");
    ASSERT_EQ(print_text(0, "x"), 1);
    // 10 points are 10 * 1200 / 72 = 166.67 units, kept as 166 with a minus sign.
    EXPECT_EQ(read_setting("localio", "printer_font", ""), "Courier New,-166") << "10 points at 1200 dpi";
}

TEST_F(PrintingTest, WithoutAPrinterTheJobIsRefusedWith381) {
    // An empty path turns the PDF output off, so the job needs a real queue, and the socket named
    // in SetUp has none to offer.
    set_print_to_pdf_for_tests("");
    EXPECT_EQ(print_text(0, "x"), 0);
    EXPECT_EQ(box_texts(), std::vector<std::string>{load_string(381)});
}

TEST_F(PrintingTest, AJobThatCannotStartIsRefusedWith382) {
    set_print_to_pdf_for_tests(dir.str() + "/no/such/dir/job.pdf");
    EXPECT_EQ(print_text(0, "x"), 0);
    EXPECT_EQ(box_texts(), std::vector<std::string>{load_string(382)});
    clear_shown_boxes();
    // A failed start must leave no job marked as running, or this one would be refused as well.
    set_print_to_pdf_for_tests(pdf());
    EXPECT_EQ(print_text(0, "x"), 1) << "the next job is not blocked";
}

// The window's handler calls end_printing from within the job, through the messages that the job
// dispatches between pages.
TEST_F(PrintingTest, TheProgramEndingDuringAJobLetsTheJobFinishFirst) {
    Hwnd w = create_window("TestExit", "", 0, 0, [](Hwnd, unsigned m, WParam, LParam) -> LResult {
        if (m == WM_USER) end_printing();
        return 0;
    });
    // Posted before the job starts, so that it is already waiting when the job first dispatches
    // messages.
    post_message(w, WM_USER, 0, 0);
    std::string text;
    // Exactly two full pages, which leaves one gap between pages for the message to arrive in.
    for (int i = 0; i < 2 * current_print_layout().lines_per_page; ++i) text += "p" + std::to_string(i) + "\n";
    EXPECT_EQ(print_text(0, text), 1);
    EXPECT_EQ(pdf_info(pdf(), "Pages"), "2");
    // The very last line must be on paper; a page count alone would not show a second page that
    // was cut short.
    EXPECT_EQ(printed_pages().back().back(), "p" + std::to_string(2 * current_print_layout().lines_per_page - 1));
    destroy_window(w);
}

TEST_F(PrintingTest, AJobOrASelectionWhileAJobRunsIsRefusedWith282) {
    std::vector<int> nested;
    // The results are collected from inside the outer job, since both calls run while print_text
    // below has not yet returned.
    Hwnd w = create_window("TestPrinter", "", 0, 0, [&](Hwnd, unsigned m, WParam, LParam) -> LResult {
        if (m == WM_USER) nested.push_back(print_text(0, "again"));
        if (m == WM_USER + 1) nested.push_back(select_printer(0));
        return 0;
    });
    post_message(w, WM_USER, 0, 0);
    post_message(w, WM_USER + 1, 0, 0);
    // Three pages: between pages the job lets the waiting messages through.
    std::string text;
    for (int i = 0; i < 3 * current_print_layout().lines_per_page; ++i) text += "l\n";
    EXPECT_EQ(print_text(0, text), 1);
    // Two zeros show both that the messages were delivered during the job and that each request
    // was refused.
    EXPECT_EQ(nested, (std::vector<int>{0, 0}));
    EXPECT_EQ(box_texts(), (std::vector<std::string>{load_string(282), load_string(282)}));
    // A nested job that got through would have replaced the PDF, so three pages also show that the
    // outer job was left alone.
    EXPECT_EQ(pdf_info(pdf(), "Pages"), "3");
    destroy_window(w);
}

// With PDF output on, the name "office" is accepted although no such queue exists, which lets the
// test look at the default question alone.
TEST_F(PrintingTest, ChosenPrinterServesTheSessionAndBecomesTheDefaultOnlyOnYes) {
    set_printer_choice_for_tests([](std::string& queue) {
        queue = "office";
        return true;
    });
    {
        // The block ends the No answer before the Yes answer is set up further down.
        test::BoxScript no([](const BoxRecord&) { return IDNO; });
        EXPECT_EQ(select_printer(0), 1);
    }
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Do you want to make 'office' the default printer?"});
    EXPECT_EQ(read_setting("localio", "printer", ""), "");
    // Declining the default does not undo the selection, so printing must go on working.
    EXPECT_EQ(print_text(0, "still prints"), 1);
    test::BoxScript yes([](const BoxRecord&) { return IDYES; });
    EXPECT_EQ(select_printer(0), 1);
    EXPECT_EQ(read_setting("localio", "printer", ""), "office,cups,office");
    // Returning false means that the user cancelled: the result is 0 and the question about the
    // default is not asked.
    set_printer_choice_for_tests([](std::string&) { return false; });
    clear_shown_boxes();
    EXPECT_EQ(select_printer(0), 0);
    EXPECT_TRUE(shown_boxes().empty());
}

TEST_F(PrintingTest, AnUnknownQueueIsRefusedWith383) {
    // The queue name is checked against CUPS only without PDF output, so that output has to be off
    // here.
    set_print_to_pdf_for_tests("");
    set_printer_choice_for_tests([](std::string& queue) {
        queue = "nosuch";
        return true;
    });
    EXPECT_EQ(select_printer(0), 0);
    EXPECT_EQ(box_texts(), std::vector<std::string>{load_string(383)});
}

TEST_F(PrintingTest, FontSelectionStartsAtTheScreenHeightAndAsksBeforeWriting) {
    // This job stores the default font, which gives the font dialog a height to start from.
    ASSERT_EQ(print_text(0, "x"), 1);  // Courier New,-166
    const int columns_at_10 = current_print_layout().columns;
    // -1 cannot be a computed height, so it would show that the callback never ran.
    int started_at = -1;
    set_printer_font_choice_for_tests([&](PrinterFontChoice& c) {
        started_at = c.start_pixel_height;
        c.face = "DejaVu Sans Mono";
        c.points = 14;
        c.bold = true;
        return true;
    });
    {
        test::BoxScript no([](const BoxRecord&) { return IDNO; });
        EXPECT_EQ(select_printer_font(0), 1);
    }
    // 166 * 96 is 15936, and divided by 1200 that gives 13. Working out 96 / 1200 first would give
    // 0.
    EXPECT_EQ(started_at, 166 * 96 / 1200) << "the exact ratio, not the whole-number one (0)";
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Do you want to make 'DejaVu Sans Mono' the default font?"});
    EXPECT_EQ(read_setting("localio", "printer_font", ""), "Courier New,-166");
    EXPECT_LT(current_print_layout().columns, columns_at_10) << "the chosen font serves the session";
    test::BoxScript yes([](const BoxRecord&) { return IDYES; });
    // The same callback runs again, so the same font is chosen and the answer to the question is
    // the one difference.
    EXPECT_EQ(select_printer_font(0), 1);
    // 14 points are 14 * 1200 / 72 = 233.33 units, kept as 233; the bold choice adds the third
    // part.
    EXPECT_EQ(read_setting("localio", "printer_font", ""), "DejaVu Sans Mono,-233,BOLD");
}

TEST_F(PrintingTest, TheConsoleMenuOffersPrinterAndFontSelection) {
    app().caption = load_string(100);
    ASSERT_NE(create_console_window(), 0u);
    int chosen = 0;
    // Each callback counts its call and then cancels, so no question box gets in the way.
    set_printer_choice_for_tests([&](std::string&) { return ++chosen, false; });
    set_printer_font_choice_for_tests([&](PrinterFontChoice&) { return ++chosen, false; });
    EXPECT_TRUE(choose_menu_item(app().console, 1035));
    EXPECT_TRUE(choose_menu_item(app().console, 1036));
    // The menu commands may still be waiting in the queue, so it is emptied before the calls are
    // counted.
    test::drain_queue();
    EXPECT_EQ(chosen, 2);
    destroy_window(app().console);
}

}  // namespace
