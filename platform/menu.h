// Menus and command numbers. A chosen item posts WM_COMMAND with its number to the window.
#pragma once

#include "platform/window.h"

#include <string>
#include <vector>

struct MenuItem {
    int id = 0;            // command number; 0 for a popup or a separator
    std::string text;      // "&File"; empty for a separator
    std::vector<MenuItem> items;  // a popup's items
    bool grayed = false;
    bool checked = false;
};
using MenuTemplate = std::vector<MenuItem>;  // the top-level popups

void set_window_menu(Hwnd hwnd, const MenuTemplate& menu);
// The window's extra menu (the classic system menu): items appended after a separator.
void append_system_menu_items(Hwnd hwnd, const std::vector<MenuItem>& items);
void enable_menu_item(Hwnd hwnd, int id, bool enabled);
void check_menu_item(Hwnd hwnd, int id, bool checked);
bool menu_item_exists(Hwnd hwnd, int id);
bool menu_item_enabled(Hwnd hwnd, int id);
bool menu_item_checked(Hwnd hwnd, int id);
std::string menu_item_text(Hwnd hwnd, int id);
// What a click on the item does: WM_COMMAND (WM_SYSCOMMAND for a system-menu item), only
// when the item exists and is enabled. Returns whether it was posted.
bool choose_menu_item(Hwnd hwnd, int id);

// Accelerators: a key-down (with or without Ctrl) that stands for a command.
struct Accelerator {
    unsigned vk = 0;
    bool ctrl = false;
    int command = 0;
};
// Ctrl held for the key-down being translated; the view layer keeps it current.
void note_control_key(bool down);
// When msg is a key-down matching an entry, sends WM_COMMAND with its command to target
// and returns true.
bool translate_accelerator(Hwnd target, const std::vector<Accelerator>& table, const Msg& msg);
