/*
 * Turns a PDF into plain values that a test can compare, by running poppler's command-line tools
 * and parsing what they print. The functions that take a PDF path share one helper, which waits
 * for the tool and records a test failure if it does not finish or exits with an error. The test
 * is not stopped then, so the parsers may get empty text. text_lines runs no tool: it cleans up
 * one page as returned by pdf_pages.
 */
#include "tests/shell/print_support.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace printtest {

namespace {
// The arguments go to the program as a list without a shell, so paths with blanks need no quoting.
std::string run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // The wait also fails when the program could not be started at all, hence the hint at the
    // package.
    EXPECT_TRUE(p.waitForFinished(30000)) << program.toStdString() << " did not run (poppler-utils)";
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().toStdString();
}
}  // namespace

std::vector<std::string> pdf_pages(const std::string& pdf) {
    const std::string text = run("pdftotext", {"-layout", QString::fromStdString(pdf), "-"});
    std::vector<std::string> pages;
    std::size_t start = 0;
    // pdftotext ends each page with a form feed. "a\fb\f" gives two pages, and text after the last
    // form feed is not taken as a page.
    for (;;) {
        const auto ff = text.find('\f', start);
        if (ff == std::string::npos) break;
        pages.push_back(text.substr(start, ff - start));
        start = ff + 1;
    }
    return pages;
}

std::vector<std::string> text_lines(const std::string& page) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<Word> pdf_words(const std::string& pdf) {
    const std::string html = run("pdftotext", {"-bbox", "-f", "1", "-l", "1", QString::fromStdString(pdf), "-"});
    std::vector<Word> words;
    std::size_t at = 0;
    while ((at = html.find("<word xMin=\"", at)) != std::string::npos) {
        Word w;
        // 12 is the length of the searched text, so the number starts right there; stod stops at
        // the closing quote.
        w.left = std::stod(html.substr(at + 12));
        const auto xmax = html.find("xMax=\"", at);
        w.right = std::stod(html.substr(xmax + 6));
        w.top = std::stod(html.substr(html.find("yMin=\"", at) + 6));
        const auto open_end = html.find('>', at);
        const auto close = html.find("</word>", open_end);
        // The text is taken as it stands in the markup, so entities such as &amp; are not decoded.
        w.text = html.substr(open_end + 1, close - open_end - 1);
        words.push_back(w);
        at = close;
    }
    // Tops are rounded so that small differences do not split a line: 72.1 and 72.3 both round to
    // 72, and the left edge decides.
    std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        return std::lround(a.top) != std::lround(b.top) ? a.top < b.top : a.left < b.left;
    });
    return words;
}

std::string pdf_info(const std::string& pdf, const std::string& field) {
    std::istringstream in(run("pdfinfo", {QString::fromStdString(pdf)}));
    std::string line;
    // The colon belongs to the prefix, so asking for "Page" does not match the "Pages:" line.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) {
            const auto value = line.find_first_not_of(' ', field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    // A missing field and a field without a value both come back as an empty string.
    return {};
}

}  // namespace printtest
