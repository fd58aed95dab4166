// Local printing: plain text on the desktop's printer (CUPS through Qt), with one printer and
// one printer font for the program, chosen from [localio] printer and printer_font or by
// the user, and text laid out in fixed lines and pages. Every job is named "tvsuite.prn".
#pragma once

#include "platform/window.h"

#include <functional>
#include <string>

// 1 printed, 0 not (an empty text; a job already running: box 282; no printer: 381; the
// job could not start: 382).
int print_text(Hwnd owner, const std::string& text);
// The same for a text file, read line by line; a file that cannot be opened prints nothing
// and says nothing.
int print_file(Hwnd owner, const std::string& path);
// The printer set-up dialog; the chosen printer is used until the program ends, and becomes
// [localio] printer only when the user says so (question 283). 1 or 0.
int select_printer(Hwnd owner);
// The font dialog for the printer font (question 284 makes it [localio] printer_font). 1 or 0.
int select_printer_font(Hwnd owner);
// At exit: ends a job still open and releases the printer and its font.
void end_printing();

// The layout of a job on the current printer and font (0 when there is none).
struct PrintLayout {
    int columns = 0;         // characters per line
    int lines_per_page = 0;  // lines per page, wrapped pieces included
};
PrintLayout current_print_layout();

// ---- for tests ----

// Jobs go to this PDF file instead of a printer ("" for the printer again).
void set_print_to_pdf_for_tests(const std::string& path);
// Stand-ins for the printer and font dialogs: false is Cancel.
struct PrinterFontChoice {
    std::string face;
    int points = 10;
    bool bold = false;
    bool italic = false;
    int start_pixel_height = 0;  // in: the screen height the dialog starts from
};
void set_printer_choice_for_tests(std::function<bool(std::string& queue)> choose);
void set_printer_font_choice_for_tests(std::function<bool(PrinterFontChoice&)> choose);
