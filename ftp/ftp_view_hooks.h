// What the FTP engine asks of the FTP window's view. The widget library fills these in;
// without them (engine tests, no display) the window is a record and its screen a buffer.
#pragma once

#include "platform/window.h"

#include <functional>
#include <optional>
#include <string>

struct FtpViewHooks {
    // The FTP window was created: make its widget, menu and position; show it.
    std::function<void(Hwnd window, bool minimized)> create_view;
    // The screen buffer, prompt, input or scroll position changed.
    std::function<void()> screen_changed;
    std::function<void(int item, bool checked)> check_item;
    std::function<void(int item, bool enabled)> enable_item;
    // The clipboard's text; none when it holds no text. Unset: the clipboard cannot be opened.
    std::function<std::optional<std::string>()> clipboard_text;
    // A menu command (WM_COMMAND) of the FTP window.
    std::function<void(Hwnd window, int command)> menu_command;
    // The window's top-left corner; false when it is iconic or has no view.
    std::function<bool(int& x, int& y)> window_position;
};

FtpViewHooks& ftp_view_hooks();
