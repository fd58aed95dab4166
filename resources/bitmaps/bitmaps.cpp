/*
 * Paints toolbar button bitmaps on demand: load_bitmap looks the number up in a table of faces,
 * paints one strip for the face and caches it. Within a strip the three states share the same
 * drawing steps, the bevel first and then the icon and caption on top of it. A QApplication has to
 * exist before the first call, since the font and the fallback icons come from it.
 */
#include "resources/bitmaps/bitmaps.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyle>

#include <map>

namespace {

// One button face: a desktop icon with a short caption under it.
struct Face {
    int id;
    const char* theme_icon;
    // Used when the desktop theme has no icon of the name in theme_icon.
    QStyle::StandardPixmap fallback;
    const char* caption;
};

constexpr Face kFaces[] = {
    // The console's toolbar.
    {1060, "utilities-terminal", QStyle::SP_ComputerIcon, "FTP"},
    {1061, "internet-news-reader", QStyle::SP_FileDialogDetailedView, "News"},
    {1062, "internet-mail", QStyle::SP_DialogSaveButton, "Mail"},
    {1063, "printer", QStyle::SP_DriveNetIcon, "Lpr"},
    {1064, "web-browser", QStyle::SP_DirHomeIcon, "Web"},
    {1065, "network-workgroup", QStyle::SP_DriveNetIcon, "Telnet"},
    {1066, "folder-remote", QStyle::SP_DirOpenIcon, "GFTP"},
    // The news window's toolbar.
    {4070, "view-list-text", QStyle::SP_FileDialogListView, "Articles"},
    {4071, "view-list-tree", QStyle::SP_FileDialogDetailedView, "Threads"},
    {4072, "folder", QStyle::SP_DirIcon, "Groups"},
    {4073, "edit-clear", QStyle::SP_DialogResetButton, "Purge"},
    {4074, "mail-message-new", QStyle::SP_FileIcon, "Post"},
    {4075, "document-open", QStyle::SP_DialogOpenButton, "Read"},
    {4076, "go-next", QStyle::SP_ArrowRight, "Next"},
    {4077, "edit-delete", QStyle::SP_TrashIcon, "Delete"},
    {4078, "mail-mark-unread", QStyle::SP_DialogNoButton, "Unread"},
    {4079, "document-save", QStyle::SP_DialogSaveButton, "Save"},
    {4080, "mail-reply-all", QStyle::SP_ArrowBack, "Followup"},
    {4081, "document-print", QStyle::SP_DriveFDIcon, "Print"},
    // The mail window's toolbar.
    {5090, "mail-read", QStyle::SP_FileIcon, "Read"},
    {5091, "go-next", QStyle::SP_ArrowRight, "Next"},
    {5092, "document-save", QStyle::SP_DialogSaveButton, "Save"},
    {5093, "mail-reply-sender", QStyle::SP_ArrowBack, "Reply"},
    {5094, "edit-delete", QStyle::SP_TrashIcon, "Delete"},
    {5095, "document-print", QStyle::SP_DriveNetIcon, "Print"},
    {5096, "mail-move", QStyle::SP_DirOpenIcon, "Move"},
    {5097, "mail-forward", QStyle::SP_ArrowForward, "Forward"},
    {5098, "mail-message-new", QStyle::SP_FileDialogNewFolder, "Write"},
};

constexpr int kImageWidth = 40;
constexpr int kImageHeight = 36;
constexpr int kIconSize = 20;

enum class State { Normal, Pressed, Disabled };

void draw_bevel(QPainter& p, const QRect& r, State state) {
    const QColor face(192, 192, 192), light(255, 255, 255), dark(128, 128, 128), black(0, 0, 0);
    p.fillRect(r, face);
    if (state == State::Disabled) {
        p.setPen(dark);
        // drawRect with a one-pixel pen reaches one pixel past the rectangle's width and height,
        // so a 40 by 36 image needs a 39 by 35 rectangle to keep the frame inside.
        p.drawRect(r.adjusted(0, 0, -1, -1));
        return;
    }
    const bool sunken = state == State::Pressed;
    p.setPen(sunken ? black : light);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    // Drawn after the top and left lines, so the corners they share take this colour.
    p.setPen(sunken ? light : black);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(sunken ? dark : dark);
    if (!sunken) {
        p.drawLine(r.left() + 1, r.bottom() - 1, r.right() - 1, r.bottom() - 1);
        p.drawLine(r.right() - 1, r.top() + 1, r.right() - 1, r.bottom() - 1);
    }
}

void draw_face(QPainter& p, const Face& f, const QRect& r, State state) {
    draw_bevel(p, r, state);
    const int shift = state == State::Pressed ? 1 : 0;
    QIcon icon = QIcon::fromTheme(QLatin1String(f.theme_icon));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(f.fallback);
    const QIcon::Mode mode = state == State::Disabled ? QIcon::Disabled : QIcon::Normal;
    // Centring leaves (40 - 20) / 2 = 10 pixels beside the icon. The pressed image starts at x 40
    // and shifts by one, so its icon sits at x 51, y 4.
    const QPoint at(r.left() + (r.width() - kIconSize) / 2 + shift, r.top() + 3 + shift);
    p.drawPixmap(at, icon.pixmap(kIconSize, kIconSize, mode));
    QFont small = QApplication::font();
    small.setPixelSize(9);
    p.setFont(small);
    p.setPen(state == State::Disabled ? QColor(128, 128, 128) : QColor(0, 0, 0));
    // Starts below the icon at row 23 and is 36 - 20 - 4 = 12 high, so unshifted it ends at row
    // 34, just above the bevel's outer line.
    const QRect text(r.left() + shift, r.top() + 3 + kIconSize + shift, r.width(), r.height() - kIconSize - 4);
    p.drawText(text, Qt::AlignHCenter | Qt::AlignTop, QLatin1String(f.caption));
}

QPixmap draw_strip(const Face& f) {
    QPixmap strip(3 * kImageWidth, kImageHeight);
    strip.fill(QColor(192, 192, 192));
    QPainter p(&strip);
    const State states[] = {State::Normal, State::Pressed, State::Disabled};
    for (int i = 0; i < 3; ++i) draw_face(p, f, QRect(i * kImageWidth, 0, kImageWidth, kImageHeight), states[i]);
    return strip;
}

}  // namespace

QPixmap load_bitmap(int id) {
    // The first drawing is kept, so a later change of icon theme or font does not show in a number
    // already drawn. Unknown numbers are not stored and scan the table again on the next call.
    static std::map<int, QPixmap> cache;
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    for (const Face& f : kFaces)
        if (f.id == id) return cache[id] = draw_strip(f);
    return {};
}
