// The console: the program's main window with its menu, service buttons and log list.
#pragma once

#include "platform/window.h"

#include <string>
#include <vector>

// Creates the console (hidden until shown by start-up) with its list and the hidden SMTP
// window; returns the console window or 0.
Hwnd create_console_window();

// Service buttons by command number (1012 FTP, 1014 Mail, 1013 News, 1016 Lpr, 1017-1019
// sibling programs): a button and its menu item are enabled together.
void console_enable_command(int command, bool enabled);
bool console_command_enabled(int command);

// The lines of the console list, oldest first.
std::vector<std::string> console_lines();
bool console_collapsed();

// The end of the windowing session (also SIGTERM and SIGINT): closes the service windows
// and runs the exit sequence.
void console_end_session();
