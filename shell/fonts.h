// Fonts from their settings text ("face,height[,BOLD][,ITALIC]"), for views.
#pragma once

#include <QFont>

#include <string>

// Face before the first comma; height the second field (-10 without one; negative means a
// character height in pixels); a third field containing BOLD or ITALIC sets those. Classic
// face names map to the desktop's fonts: "SYSTEM" and "MS Sans Serif" to the general font,
// "Courier" (and any face the desktop lacks that asks for fixed pitch) to the fixed font.
QFont font_from_spec(const std::string& setting);
// A face at a point size, bold or normal.
QFont create_font(const std::string& face, int points, bool bold);
