// The toolbar: a strip of bitmap buttons at the top of a window (the console, mail and
// news windows each build one from their own button table). A click becomes the record's
// command, sent to the owner window as a menu command; resting the mouse on a button shows
// its name in a small yellow tip.
#pragma once

#include "platform/window.h"

// Record flags.
enum : unsigned {
    TBF_BUTTON = 0x01,    // the entry is a button
    TBF_GAP = 0x02,       // half a button width of space after it
    TBF_LAST = 0x04,      // the last entry of the table
    TBF_DISABLED = 0x10,  // drawn disabled (kept up to date while drawing)
    TBF_PRESSED = 0x20,
};

constexpr unsigned kToolbarTipTimer = 200;
constexpr unsigned kToolbarTipDelayMs = 750;
constexpr int kToolbarTipDialog = 13200;
constexpr int kToolbarTipText = 13201;

// Mouse messages the buttons' procedure handles (lParam: x in the low 16 bits, y in the
// high 16 bits, both signed, in button coordinates).
enum : unsigned { TB_MOUSEMOVE = 0x0200, TB_LBUTTONUP = 0x0202 };

struct ToolbarButton {
    int bitmap_id = 0;  // bitmap of the button, also its control id
    int command_id = 0; // sent to the owner when the button is clicked
    Hwnd button = 0;    // filled in when the toolbar is built
    unsigned flags = 0;
    int tip_string_id = 0;  // the button's name: tip and window text
};

struct ToolbarSize {
    int width = 0;
    int height = 0;
    Hwnd window = 0;  // the toolbar window (its view is a child of the owner's view)
};

// Builds the toolbar of `owner` (a window with a view) from `table`, which must outlive it
// and ends at the entry flagged TBF_LAST. The toolbar is a visible child view of the owner's
// view at (0, 0); the owner places it. Both 0 on failure.
ToolbarSize create_toolbar(Hwnd owner, ToolbarButton* table);
// After the caller changed a record's bitmap id (and command id): the button takes the new
// bitmap id as its control id and shows the new bitmap's normal image, or its disabled
// image when the record is flagged disabled.
void set_button_bitmap(ToolbarButton& record);
// Enables or disables a button (a disabled button shows its third image, ignores clicks).
void enable_toolbar_button(ToolbarButton& record, bool enabled);
// The tip window while one is shown, else 0.
Hwnd toolbar_tip_window();
// At exit: stops any tip; later toolbars register their classes again.
void destroy_toolbar_classes();
