#include "lpr/register.h"

#include "lpr/lpr_dialog.h"
#include "shell/app.h"

void lpr_register() {
    lpr_hooks().open = [](Hwnd owner) { return lpr_open_dialog(owner); };
    lpr_hooks().dialog = [] { return lpr_dialog(); };
    static bool offered = false;  // the main loop's list takes each dialog once
    if (!offered) register_modeless_dialog([] { return lpr_dialog(); });
    offered = true;
}
