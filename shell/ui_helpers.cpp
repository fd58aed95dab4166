/*
 * Wraps the file, colour and font choosers, the clipboard copy and the help page in plain
 * functions that mostly exchange strings. Each chooser first asks the installable g_chooser hook,
 * and turns to a Qt dialog only when no hook is set. In headless mode that dialog is not run and
 * the call reports a cancel, so nothing waits for a user. A chooser writes its output parameters
 * only on success, so after a cancel the caller still has its old values.
 */
#include "shell/ui_helpers.h"
#include "platform/ascii.h"

#include "platform/clipboard.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "shell/app.h"
#include "platform/qt_views.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>

#include <filesystem>
#include <optional>

namespace {

Chooser g_chooser;
std::function<void(int)> g_help_viewer;

// The chooser's answer, when a test set one. nullopt: the real dialog runs.
std::optional<bool> ask_chooser(const ChooserRequest& request, std::string& answer) {
    if (!g_chooser) return std::nullopt;
    return g_chooser(request, answer);
}

QString qt_filter_text(const std::vector<std::pair<std::string, std::string>>& filters) {
    QStringList parts;
    for (const auto& [desc, mask] : filters) {
        // Qt shows the masks itself; a description already naming them is kept as it is.
        QString masks = QString::fromStdString(mask).replace(';', ' ');
        QString d = QString::fromStdString(desc);
        // Cuts the description at its first '(' and appends the masks in Qt's form, separated by
        // blanks. "Text Files (*.txt)" with "*.txt;*.log" becomes "Text Files (*.txt *.log)"; a
        // description without a parenthesis is used whole.
        parts << (d.contains('(') ? d.left(d.indexOf('(')).trimmed() : d) + " (" + masks + ")";
    }
    return parts.join(QStringLiteral(";;"));
}

// Splits a start path into the directory the dialog opens in and the file mask.
std::pair<std::string, std::string> split_start_path(const std::string& path, const std::string& empty_mask) {
    const auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    std::string mask = slash == std::string::npos ? path : path.substr(slash + 1);
    std::error_code ec;
    // A directory that does not exist is replaced by the current one, while the mask is still
    // used.
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) dir = std::filesystem::current_path(ec).string();
    if (mask.empty()) mask = empty_mask;
    return {dir, mask};
}

int run_file_dialog(Hwnd owner, QFileDialog::AcceptMode mode, std::string& path, const std::string& dir,
                    const std::string& title, const std::vector<std::pair<std::string, std::string>>& filters) {
    const ChooserRequest request{mode == QFileDialog::AcceptOpen ? ChooserRequest::OpenFile : ChooserRequest::SaveFile,
                                 title, dir, filters, ""};
    std::string answer;
    if (const auto chosen = ask_chooser(request, answer)) {
        // An accepted but empty answer counts as a cancel, so path never becomes empty through the
        // hook.
        if (!*chosen || answer.empty()) return 0;
        path = answer;
        return 1;
    }
    QFileDialog dialog(view_of(owner));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);  // runs inside the program's own loop
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setDirectory(QString::fromStdString(dir));
    if (!title.empty()) dialog.setWindowTitle(QString::fromStdString(title));
    dialog.setNameFilter(qt_filter_text(filters));
    if (headless()) return 0;
    if (exec_in_loop(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;
    path = dialog.selectedFiles().front().toStdString();
    return 1;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_filter_list(const std::string& list) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> items;
    std::size_t start = 0;
    // "A|*.a|B|*.b|" gives two pairs: after the final bar start equals the size and the loop ends.
    // Items are paired only afterwards, so a last description without a mask is dropped.
    while (start < list.size()) {
        const auto bar = list.find('|', start);
        const std::string item = list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (item.empty()) break;  // an empty item ends the list
        items.push_back(item);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.emplace_back(items[i], items[i + 1]);
    return out;
}

int choose_open_file(Hwnd owner, std::string& path, const std::string& title, const std::string& filter_description) {
    auto [dir, mask] = split_start_path(path, "*.*");
    const std::string list = filter_description.empty()
                                 ? "All Files (*.*)|*.*|Text Files (*.txt)|*.txt|"
                                 : filter_description + "|" + ascii_lower(mask) + "|All Files (*.*)|*.*|";
    // "*.*" names every file here, with or without a dot.
    auto filters = parse_filter_list(list);
    for (auto& f : filters)
        if (f.second == "*.*") f.second = "*";
    return run_file_dialog(owner, QFileDialog::AcceptOpen, path, dir, title, filters);
}

int choose_save_file(Hwnd owner, std::string& path, const std::string& initial_dir, const std::string& title,
                     const std::string& filter_description) {
    // Here path is taken whole as the mask, not split at a slash as for opening; the directory
    // comes from initial_dir. The mask matters only when a description is given.
    const std::string mask = path.empty() ? "*.txt" : ascii_lower(path);
    const std::string list = filter_description.empty() ? "Text Files (*.txt)|*.txt|All Files (*.*)|*.*|"
                                                        : filter_description + "|" + mask + "|All Files (*.*)|*.*|";
    auto filters = parse_filter_list(list);
    for (auto& f : filters)
        if (f.second == "*.*") f.second = "*";
    std::error_code ec;
    // An empty or missing initial directory falls back to the current one.
    const std::string dir = std::filesystem::is_directory(initial_dir, ec) ? initial_dir
                                                                          : std::filesystem::current_path(ec).string();
    return run_file_dialog(owner, QFileDialog::AcceptSave, path, dir, title, filters);
}

bool choose_colour(Hwnd owner, Colour current, Colour& chosen, std::string& out) {
    std::string answer;
    if (const auto ok = ask_chooser({ChooserRequest::ColourChoice, "", "", {}, colour_text(current)}, answer)) {
        if (!*ok) return false;
        chosen = parse_colour(answer);
        // Formatted again from the parsed colour, so out always matches chosen and has the same
        // form as after the real dialog.
        out = colour_text(chosen);
        return true;
    }
    if (headless()) return false;
    QColorDialog dialog(QColor(current.r, current.g, current.b), view_of(owner));
    dialog.setOption(QColorDialog::DontUseNativeDialog, true);
    if (exec_in_loop(&dialog) != QDialog::Accepted) return false;
    const QColor c = dialog.selectedColor();
    chosen = Colour{static_cast<unsigned char>(c.red()), static_cast<unsigned char>(c.green()),
                    static_cast<unsigned char>(c.blue())};
    out = colour_text(chosen);
    return true;
}

bool choose_font(Hwnd owner, const std::string& current_spec, std::string& out, bool fixed_pitch_only) {
    std::string answer;
    if (const auto ok = ask_chooser({ChooserRequest::FontChoice, "", "", {}, current_spec}, answer)) {
        if (!*ok || answer.empty()) return false;
        out = answer;
        return true;
    }
    if (headless()) return false;
    QFont start;
    const auto comma = current_spec.find(',');
    // Only the family, the part before the first comma, preselects a font; height and style in the
    // spec are not carried into the dialog. Without a comma the whole spec is the family.
    start.setFamily(QString::fromStdString(current_spec.substr(0, comma)));
    QFontDialog dialog(start, view_of(owner));
    dialog.setOption(QFontDialog::DontUseNativeDialog, true);
    if (fixed_pitch_only) dialog.setOption(QFontDialog::MonospacedFonts, true);
    if (exec_in_loop(&dialog) != QDialog::Accepted) return false;
    const QFont f = dialog.selectedFont();
    // The height is kept as the classic negative character height in pixels.
    const int height = -(f.pixelSize() > 0 ? f.pixelSize() : (f.pointSize() * 96 + 36) / 72);
    // A font sized in points has a pixelSize of -1, so the height is worked out at 96 dots per
    // inch: 10 points give (10 * 96 + 36) / 72 = 13, stored as -13. Adding 36, half of 72, rounds
    // to the nearest pixel. A bold font then reads "Family,-13,BOLD".
    out = f.family().toStdString() + "," + std::to_string(height);
    if (f.bold()) out += ",BOLD";
    if (f.italic()) out += ",ITALIC";
    return true;
}

void copy_text_selection_to_clipboard(Hwnd owner, const std::string& selected_text) {
    // An empty selection leaves the clipboard as it was.
    if (selected_text.empty()) return;
    std::string joined;
    std::size_t start = 0;
    while (start <= selected_text.size()) {
        auto nl = selected_text.find('\n', start);
        std::string line = selected_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Every line gets "\r\n" below, so a carriage return already there must go, or CRLF text
        // would end in "\r\r\n". "one\r\ntwo" becomes "one\r\ntwo\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The limit of 160 bytes applies to each line without its line ending; the rest of a
        // longer line is left out.
        if (line.size() > 160) line.resize(160);
        joined += line + "\r\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (!set_clipboard_text(joined)) {
        show_error(owner, false, 373);
        message_box(owner, "Clipboard Unavailable!", "Copy Text", MB_OK | MB_ICONEXCLAMATION);
    }
}

void show_help_context(int context) {
    // An installed viewer takes over completely, and the help page is not looked for.
    if (g_help_viewer) {
        g_help_viewer(context);
        return;
    }
    const std::filesystem::path page = std::filesystem::path(app().data_dir) / "tvsuite.html";
    std::error_code ec;
    // The context number becomes the fragment: context 12 opens the page at "#12". If the page is
    // missing, nothing happens and nothing is reported.
    if (std::filesystem::is_regular_file(page, ec))
        open_with_desktop("file://" + page.string() + "#" + std::to_string(context));
}

// Passing an empty function removes the hook and brings the real dialogs back.
void set_chooser_for_tests(Chooser chooser) { g_chooser = std::move(chooser); }
void set_help_viewer_for_tests(std::function<void(int)> viewer) { g_help_viewer = std::move(viewer); }
