// Button bitmaps by number. Each bitmap holds three images of equal width side by side:
// normal, pressed, disabled.
#pragma once

#include <QPixmap>

// The bitmap of that number; a null pixmap when there is none.
QPixmap load_bitmap(int id);
