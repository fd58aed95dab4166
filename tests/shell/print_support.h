// Reading printed jobs back: pdftotext and pdfinfo from poppler-utils.
#pragma once

#include <string>
#include <vector>

namespace printtest {

// The text of each page (pdftotext -layout), in order.
std::vector<std::string> pdf_pages(const std::string& pdf);
// The page's lines with their trailing blanks cut and empty lines left out.
std::vector<std::string> text_lines(const std::string& page);
// The words of the first page in reading order, with their edges (pdftotext -bbox).
struct Word {
    std::string text;
    double left = 0, right = 0, top = 0;
};
std::vector<Word> pdf_words(const std::string& pdf);
// A field of pdfinfo ("Title", "Pages").
std::string pdf_info(const std::string& pdf, const std::string& field);

}  // namespace printtest
