/*
 * Builds QFont objects from settings text or from a face and size. Both public functions let
 * desktop_font choose the family and then set size and style on the result; font_from_spec first
 * splits its text with field.
 */
#include "shell/fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include <cstdlib>

namespace {

std::string field(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const auto comma = text.find(',', start);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
    // For the last field find returns npos, and substr clamps the huge length to the end of the
    // text.
    return text.substr(start, text.find(',', start) - start);
}

QFont desktop_font(const std::string& face) {
    QString f = QString::fromStdString(face).trimmed();
    if (f.isEmpty() || f.compare(QLatin1String("SYSTEM"), Qt::CaseInsensitive) == 0 ||
        f.compare(QLatin1String("MS Sans Serif"), Qt::CaseInsensitive) == 0)
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (f.startsWith(QLatin1String("Courier"), Qt::CaseInsensitive) || f.contains(QLatin1String("Fixed"), Qt::CaseInsensitive)) {
        // An installed face is used as named; the fixed font is only the fallback.
        if (!QFontDatabase::families().contains(f)) return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    QFont font(f);
    return font;
}

}  // namespace

QFont font_from_spec(const std::string& setting) {
    QFont font = desktop_font(field(setting, 0));
    const std::string height = field(setting, 1);
    // Text that is not a number gives 0, which leaves the font's own size; -13 gives 13 pixels.
    const int h = height.empty() ? -10 : std::atoi(height.c_str());
    if (h != 0) font.setPixelSize(std::abs(h));
    // Searched from the first comma on, so "Arial,-13,BOLD,ITALIC" sets both styles.
    const std::string style = setting.find(',') == std::string::npos ? "" : setting.substr(setting.find(',') + 1);
    const bool has_third = field(setting, 2).size() > 0;
    font.setBold(has_third && style.find("BOLD") != std::string::npos);
    font.setItalic(has_third && style.find("ITALIC") != std::string::npos);
    return font;
}

QFont create_font(const std::string& face, int points, bool bold) {
    QFont font = desktop_font(face);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}
