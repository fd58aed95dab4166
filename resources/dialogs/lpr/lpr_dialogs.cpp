#include "resources/dialogs/dialog_table.h"

bool build_lpr_dialog(int, QDialog*) { return false; }
