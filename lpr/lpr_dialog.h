// The modeless lpr dialog (resource 107, procedure LPR): files or clipboard text printed on
// a remote line printer daemon.
#pragma once

#include "platform/window.h"

// Dialog resource and control numbers.
enum : int {
    kLprDialog = 107,
    kLprPrint = 1,
    kLprHelp = 3,
    kLprFileName = 10701,
    kLprHost = 10702,
    kLprQueue = 10703,
    kLprUser = 10704,
    kLprText = 10705,
    kLprBinary = 10706,
    kLprClipboard = 10707,
    kLprDeleteAfter = 10708,
    kLprBanner = 10709,
    kLprStatus = 10710,
    kLprFiles = 10711,
};

LResult LPR(Hwnd dlg, unsigned message, WParam wparam, LParam lparam);

// Opens the dialog owned by owner; an open one is shown and returned instead.
Hwnd lpr_open_dialog(Hwnd owner);
Hwnd lpr_dialog();
