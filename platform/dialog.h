// Dialogs from the program's layouts, their controls found by number.
//
// The dialog procedure gets WM_INITDIALOG and WM_COMMAND (LOWORD = control number, HIWORD =
// notification) like any window procedure. Tests script dialogs with a hook that runs after
// WM_INITDIALOG; without a hook a dialog nobody can see (offscreen) is cancelled.
#pragma once

#include "platform/window.h"

#include <functional>
#include <string>
#include <vector>

// Notification codes in the high word of WM_COMMAND's wParam.
enum : unsigned { BN_CLICKED = 0, LBN_SELCHANGE = 1, LBN_DBLCLK = 2, CBN_SELCHANGE = 1,
                  EN_CHANGE = 0x0300 };
inline WParam make_command(int id, unsigned code = 0) {
    return (static_cast<WParam>(code) << 16) | static_cast<WParam>(id & 0xFFFF);
}
inline int command_id(WParam w) { return static_cast<int>(w & 0xFFFF); }
inline unsigned command_code(WParam w) { return static_cast<unsigned>((w >> 16) & 0xFFFF); }

// Modal: runs a nested loop that keeps the program's queue flowing; the result is what the
// procedure passed to end_dialog, or 0 when the layout does not exist.
int run_dialog_box(Hwnd owner, int resource, WndProc proc, LParam init_param = 0);
// Modeless: returns the dialog window, 0 when the layout does not exist.
Hwnd create_modeless_dialog(Hwnd owner, int resource, WndProc proc, LParam init_param = 0);
void end_dialog(Hwnd dlg, int result);
int dialog_resource(Hwnd dlg);
// The main loop offers each message to the open modeless dialogs first (keyboard handling
// of a dialog: Tab, Return as the default button, Escape as Cancel). True when taken.
bool is_dialog_message(Hwnd dlg, const Msg& msg);

bool dialog_has_control(Hwnd dlg, int id);
std::string get_dlg_item_text(Hwnd dlg, int id);
void set_dlg_item_text(Hwnd dlg, int id, const std::string& text);
bool is_dlg_button_checked(Hwnd dlg, int id);
void check_dlg_button(Hwnd dlg, int id, bool checked);
void enable_dlg_item(Hwnd dlg, int id, bool enabled);
bool is_dlg_item_enabled(Hwnd dlg, int id);
void set_dlg_item_focus(Hwnd dlg, int id);
// Clicks a button as a user would: nothing when it is disabled.
void click_dlg_button(Hwnd dlg, int id);

// List and combo boxes.
void list_reset(Hwnd dlg, int id);
int list_add(Hwnd dlg, int id, const std::string& text);
void list_delete(Hwnd dlg, int id, int index);
int list_count(Hwnd dlg, int id);
std::string list_text(Hwnd dlg, int id, int index);
int list_find(Hwnd dlg, int id, const std::string& text);  // exact text, -1 if absent
int list_selection(Hwnd dlg, int id);  // -1 when none
void list_select(Hwnd dlg, int id, int index);
std::vector<int> list_selections(Hwnd dlg, int id);  // multi-selection lists
void list_set_selected(Hwnd dlg, int id, int index, bool selected);

// The program's layouts: the resources register their builder at start-up, so the platform
// knows no dialog of its own. The builder fills an empty dialog; false when the number is not one.
class QDialog;
using DialogLayoutBuilder = bool (*)(int resource, QDialog* dialog);
void set_dialog_layouts(DialogLayoutBuilder builder);

using DialogHook = std::function<void(Hwnd dlg, int resource)>;
void set_dialog_hook(DialogHook hook);
// A test answers dialogs (so an offscreen dialog is not simply cancelled).
bool dialog_hook_set();
