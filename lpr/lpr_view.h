// What the lpr dialog needs from Qt beyond the platform's dialog calls.
#pragma once

#include "platform/window.h"

#include <cstddef>

// Longest text a field (line edit or editable combo box) of the dialog takes.
void lpr_limit_text(Hwnd dlg, int id, std::size_t max);
// Dropped local files reach the dialog as WM_DROPFILES (paths one per line), wherever on
// the dialog they are dropped; typing in the host combo box posts its EN_CHANGE.
void lpr_prepare_view(Hwnd dlg, int host_id);
