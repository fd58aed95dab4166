// The settings dialogs of the console's Setup menu and the About box, run modally through
// one shared procedure: Servers (103), Console Setup (115), FTP Configuration (109), News
// Reader Configuration (110), Mail Reader Configuration (111), lpr Setup (118), About (10).
// They fill their controls from the current settings; OK stores the values into the
// settings and inet.ini; Cancel and the close box change nothing.
#pragma once

#include "platform/window.h"

// Runs the dialog; its result (1 after OK, 0 after Cancel), 0 if it could not be created.
int run_settings_dialog(Hwnd owner, int resource);
