/*
 * Lays out plain text in fixed lines and pages and paints it on a QPrinter. A job passes through
 * begin_job(), one Job::line() call for each text line, and end_job(); print_text() and
 * print_file() differ only in how they find the lines. The global g keeps the printer and font
 * between jobs, and have_printer() loads them on first need. Messages are pumped between pages, so
 * other entry points can be called in the middle of a job; g.job lets them refuse or put off work
 * that would disturb it.
 */
#include "shell/printing.h"

#include "comm/comm.h"
#include "platform/qt_views.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/fonts.h"

#include <QFontDatabase>
#include <QFontDialog>
#include <QGuiApplication>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QScreen>

#include <fstream>
#include <memory>
#include <optional>

namespace {

constexpr char kDocumentName[] = "tvsuite.prn";
// Printer font heights in [localio] printer_font are in pixels at this resolution.
constexpr int kPrinterDpi = 1200;
constexpr int kTabStop = 8;
constexpr std::size_t kReadChunk = 512;

enum : int { kIdle = 0, kPrinting = 2 };

// The printer and the font belong together: font heights are pixels at the printer's resolution,
// so code that replaces the printer also drops the font.
struct PrinterState {
    std::unique_ptr<QPrinter> printer;
    std::optional<QFont> font;
    int job = kIdle;
    bool release_after_job = false;  // the program is ending while a job runs
    std::string pdf_for_tests;
    std::function<bool(std::string&)> choose_printer_for_tests;
    std::function<bool(PrinterFontChoice&)> choose_font_for_tests;
};
PrinterState g;

// Returns the text from pos up to the first character found in ends and moves pos past that
// character. At the end of the text pos stays at its size, so further calls return empty fields
// instead of failing.
std::string field_of(const std::string& text, std::size_t& pos, const char* ends) {
    const auto end = text.find_first_of(ends, pos);
    std::string f = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return f;
}

// "device,driver,port": the device names a CUPS queue; driver and port say only that it is one.
std::string printer_description(const std::string& queue) { return queue + ",cups," + queue; }

// Null means that the queue is not known to the printing system. PDF output is settled first and
// needs no queue.
std::unique_ptr<QPrinter> make_printer(const std::string& queue) {
    auto p = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // This is a request; the printer may report another resolution, so sizes are computed from
    // printer_dpi() and not from the constant.
    p->setResolution(kPrinterDpi);
    if (!g.pdf_for_tests.empty()) {
        p->setOutputFormat(QPrinter::PdfFormat);
        p->setOutputFileName(QString::fromStdString(g.pdf_for_tests));
        return p;
    }
    if (QPrinterInfo::printerInfo(QString::fromStdString(queue)).isNull()) return nullptr;
    p->setPrinterName(QString::fromStdString(queue));
    return p;
}

// The printer of [localio] printer, else the desktop's default one.
std::unique_ptr<QPrinter> printer_from_configuration() {
    std::string text = read_setting("localio", "printer", "", 132);
    // A setting without a comma is no description and counts as missing. With no default printer
    // either, ",,," yields three empty fields and so takes the branch for an incomplete
    // description.
    if (text.empty() || text.find(',') == std::string::npos) {
        const QString def = QPrinterInfo::defaultPrinterName();
        text = def.isEmpty() ? ",,," : printer_description(def.toStdString());
    }
    std::size_t pos = 0;
    const std::string device = field_of(text, pos, ",");
    // Driver and port also end at a blank, the device only at a comma. "Office Laser,cups,Office
    // Laser" gives the device "Office Laser" and the port "Office", which is enough because the
    // port only has to be non-empty.
    const std::string driver = field_of(text, pos, ", ");
    const std::string port = field_of(text, pos, ", ");
    if (device.empty() || driver.empty() || port.empty()) return g.pdf_for_tests.empty() ? nullptr : make_printer("");
    return make_printer(device);
}

int printer_dpi() { return g.printer ? g.printer->resolution() : kPrinterDpi; }

// The printer font of [localio] printer_font, else Courier New at 10 points (written back).
void load_printer_font() {
    g.font.reset();
    const std::string setting = read_setting("localio", "printer_font", "", 132);
    if (!setting.empty()) {
        g.font = font_from_spec(setting);
        return;
    }
    // Points are 1/72 inch: at 1200 dpi this is -(12000 / 72) = -166. Multiplying first matters,
    // since 10 / 72 alone is 0 in integers.
    const int height = -(printer_dpi() * 10 / 72);
    g.font = font_from_spec("Courier New," + std::to_string(height));
    write_setting("localio", "printer_font", "Courier New," + std::to_string(height));
}

// True guarantees a printer in g.printer. The callers dereference g.printer and g.font directly,
// so they must call this first.
bool have_printer() {
    if (!g.printer) {
        // The printer comes before the font because the default font height is computed from its
        // resolution.
        g.printer = printer_from_configuration();
        if (!g.printer) return false;
        load_printer_font();
    }
    // select_printer() leaves the font empty while it asks its question, so a printer can be
    // present without one.
    if (!g.font) load_printer_font();
    return true;
}

struct Layout {
    int char_width = 1;
    int line_height = 1;
    int ascent = 0;
    int columns = 1;
    int lines = 1;
};

// Measures the font on the printer, not the screen. A printable area of 9600 x 13200 pixels with
// cells of 100 x 200 gives 96 - 4 = 92 columns and 66 - 6 = 60 lines. The lower bound of 1 keeps
// the divisions valid and makes the loop in Job::line() advance even on a tiny page.
Layout layout_for(QPrinter& printer, const QFont& font) {
    const QFontMetrics fm(font, &printer);
    Layout l;
    l.char_width = std::max(1, fm.averageCharWidth());
    l.line_height = std::max(1, fm.height() + fm.leading());
    l.ascent = fm.ascent();
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    l.columns = std::max(1, page.width() / l.char_width - 4);
    l.lines = std::max(1, page.height() / l.line_height - 6);
    return l;
}

// Tab stops count from the start of the piece, which has already been cut to the column count.
// "ab", a tab and "c" put the c after six blanks; a tab that is already on a stop adds eight.
QString expand_tabs(const QString& piece) {
    QString out;
    for (QChar c : piece) {
        if (c == '\t') {
            do out += ' ';
            while (out.size() % kTabStop != 0);
        } else {
            out += c;
        }
    }
    return out;
}

// A running job: lines go onto pages, long lines in pieces of the column count.
class Job {
public:
    Job(QPrinter& printer, const QFont& font) : printer_(printer), layout_(layout_for(printer, font)), font_(font) {}
    bool start() {
        // The name has to be set before begin(), which opens the document.
        printer_.setDocName(QLatin1String(kDocumentName));
        if (!painter_.begin(&printer_)) return false;
        painter_.setFont(font_);
        return true;
    }
    void line(const std::string& bytes) {
        const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
        // An empty line uses up its place on the page although nothing is drawn.
        if (text.isEmpty()) return take_line();
        // With 92 columns, 200 characters become pieces of 92, 92 and 16, each on a line of its
        // own.
        for (qsizetype at = 0; at < text.size(); at += layout_.columns) {
            take_line();
            draw(text.mid(at, layout_.columns));
        }
    }
    bool finish() {
        // Ending the painter closes the document, so the printer state is read only afterwards.
        painter_.end();
        return printer_.printerState() != QPrinter::Error;
    }

private:
    void draw(const QString& piece) {
        // The line's cell starts 3 lines down; the text sits on its baseline.
        const int y = (line_on_page_ + 3) * layout_.line_height + layout_.ascent;
        // The indent of two characters is half of the four columns that layout_for() takes off the
        // width.
        painter_.drawText(2 * layout_.char_width, y, expand_tabs(piece));
    }
    // The next line of the page; a full page is ended first (never one that has no line yet).
    void take_line() {
        if (++line_on_page_ < layout_.lines) return;
        // The printing system lets waiting messages through between pages.
        pump_messages();
        printer_.newPage();
        painter_.setFont(font_);
        line_on_page_ = 0;
    }
    // Refers to the printer owned by g.printer, which must not be replaced or released before
    // finish().
    QPrinter& printer_;
    Layout layout_;
    QFont font_;
    QPainter painter_;
    int line_on_page_ = -1;  // the line drawn last
};

// Common start of a job: refuses while one runs, finds the printer, starts the document.
std::unique_ptr<Job> begin_job(Hwnd owner) {
    if (g.job == kPrinting) {
        show_message(owner, MESSAGE_INFORMATION, 282);
        return nullptr;
    }
    if (!have_printer()) {
        show_error(owner, false, 381);
        return nullptr;
    }
    auto job = std::make_unique<Job>(*g.printer, *g.font);
    // From here on g.job must return to idle, or every later job is refused. A failed start does
    // that below; after a successful one the caller must reach end_job().
    g.job = kPrinting;
    if (!job->start()) {
        g.job = kIdle;
        show_error(owner, false, 382);
        return nullptr;
    }
    return job;
}

void release_printer() {
    g.printer.reset();
    g.font.reset();
    g.release_after_job = false;
}

int end_job(Job& job) {
    // The document is finished before the printer can be released, because the painter still draws
    // on it. A release that end_printing() put off is carried out here.
    const bool ok = job.finish();
    g.job = kIdle;
    if (g.release_after_job) release_printer();
    return ok ? 1 : 0;
}

// Splits text at CR LF, CR or LF; the last line counts without a line end too.
template <class Fn>
void for_each_line(const std::string& text, Fn&& fn) {
    // "a", CR LF, CR LF, "b" gives "a", an empty line and "b". A line end at the very end of the
    // text adds no further empty line.
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) return fn(text.substr(start));
        fn(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
}

bool choose_printer(Hwnd owner, std::string& queue) {
    if (g.choose_printer_for_tests) return g.choose_printer_for_tests(queue);
    if (headless()) return false;
    // Only the queue name is taken from this printer; make_printer() builds the one that is used
    // for jobs.
    QPrinter printer;
    QPrintDialog dialog(&printer, view_of(owner));
    if (exec_in_loop(&dialog) != QDialog::Accepted) return false;
    queue = printer.printerName().toStdString();
    return true;
}

bool choose_font(Hwnd owner, PrinterFontChoice& choice) {
    if (g.choose_font_for_tests) return g.choose_font_for_tests(choice);
    if (headless()) return false;
    QFont start(QString::fromStdString(choice.face));
    if (choice.start_pixel_height > 0) start.setPixelSize(choice.start_pixel_height);
    QFontDialog dialog(start, view_of(owner));
    dialog.setOption(QFontDialog::DontUseNativeDialog, true);
    dialog.setOption(QFontDialog::ScalableFonts, true);
    if (exec_in_loop(&dialog) != QDialog::Accepted) return false;
    const QFont f = dialog.selectedFont();
    choice.face = f.family().toStdString();
    // pointSize() is -1 for a font sized in pixels; 10 points stand in then. The result is kept
    // within 4 to 48.
    choice.points = std::clamp(f.pointSize() > 0 ? f.pointSize() : 10, 4, 48);
    choice.bold = f.weight() >= QFont::Bold;
    choice.italic = f.italic();
    return true;
}

int screen_dpi() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? static_cast<int>(s->logicalDotsPerInchY()) : 96;
}

}  // namespace

int print_text(Hwnd owner, const std::string& text) {
    if (text.empty()) return 0;
    const auto job = begin_job(owner);
    if (!job) return 0;
    for_each_line(text, [&](const std::string& line) { job->line(line); });
    return end_job(*job);
}

int print_file(Hwnd owner, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    const auto job = begin_job(owner);
    if (!job) return 0;
    // Read in steps of 512 bytes; a line that spans steps is one line, wrapped as print_text
    // wraps it, so a file prints as its text would.
    std::string pending;
    char buf[kReadChunk];
    bool last_was_cr = false;
    // The last read usually fails for want of 512 bytes but still delivers some, so gcount()
    // decides whether there is work left.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            const char c = buf[i];
            // The flag outlives the buffer: a CR as the last byte of one step and an LF as the
            // first of the next still make one line end.
            if (c == '\n' && last_was_cr) {
                last_was_cr = false;
                continue;
            }
            last_was_cr = c == '\r';
            if (c == '\r' || c == '\n') {
                job->line(pending);
                pending.clear();
            } else {
                pending += c;
            }
        }
    }
    if (!pending.empty()) job->line(pending);
    return end_job(*job);
}

int select_printer(Hwnd owner) {
    if (g.job == kPrinting) {
        show_message(owner, MESSAGE_INFORMATION, 282);
        return 0;
    }
    std::string queue;
    if (!choose_printer(owner, queue)) return 0;
    // Built and checked before g.printer is touched, so a failed choice leaves the previous
    // printer in use.
    auto printer = make_printer(queue);
    if (!printer) {
        show_error(owner, false, 383);
        return 0;
    }
    // The chosen printer serves the rest of the session whatever the answer.
    g.printer = std::move(printer);
    g.font.reset();
    if (show_message(owner, MESSAGE_QUESTION, 283, queue))
        write_setting("localio", "printer", printer_description(queue));
    // Runs after the new printer is in place, because a default font height depends on its
    // resolution.
    load_printer_font();
    return 1;
}

int select_printer_font(Hwnd owner) {
    if (g.job == kPrinting) {
        show_message(owner, MESSAGE_INFORMATION, 282);
        return 0;
    }
    if (!have_printer()) return 0;
    PrinterFontChoice choice;
    choice.face = g.font->family().toStdString();
    // The dialog measures on the screen: the printer height scaled by the exact ratio.
    const int printer_height = g.font->pixelSize() > 0 ? g.font->pixelSize() : 0;
    // A printer height of 166 pixels at 1200 dpi becomes 166 * 96 / 1200 = 13 on a 96 dpi screen.
    // A height of 0 lets the dialog start from its default size.
    choice.start_pixel_height = printer_height * screen_dpi() / printer_dpi();
    if (!choose_font(owner, choice)) return 0;
    // 12 points at 1200 dpi give -200, so a bold choice is stored as "Courier New,-200,BOLD".
    const int height = -(printer_dpi() * choice.points / 72);
    std::string setting = choice.face + "," + std::to_string(height);
    if (choice.bold) setting += ",BOLD";
    if (choice.italic) setting += ",ITALIC";
    // The font changes for this session whatever the answer; the question decides only whether it
    // is stored.
    g.font = font_from_spec(setting);
    if (show_message(owner, MESSAGE_QUESTION, 284, choice.face)) write_setting("localio", "printer_font", setting);
    return 1;
}

// Releasing during a job would destroy the QPrinter that the Job refers to, so the request is only
// noted and end_job() fulfils it.
void end_printing() {
    // A job still running (the exit came through its message pump) ends its document first.
    if (g.job == kPrinting) g.release_after_job = true;
    else release_printer();
}

// Not a pure query: it may load the printer and font, and even write the default printer_font
// setting.
PrintLayout current_print_layout() {
    if (!have_printer()) return {};
    const Layout l = layout_for(*g.printer, *g.font);
    return {l.columns, l.lines};
}

// Dropping the printer and font makes the next have_printer() build them for the new target. This
// must not happen while a job runs.
void set_print_to_pdf_for_tests(const std::string& path) {
    g.pdf_for_tests = path;
    g.printer.reset();
    g.font.reset();
}

void set_printer_choice_for_tests(std::function<bool(std::string&)> choose) {
    g.choose_printer_for_tests = std::move(choose);
}

void set_printer_font_choice_for_tests(std::function<bool(PrinterFontChoice&)> choose) {
    g.choose_font_for_tests = std::move(choose);
}
