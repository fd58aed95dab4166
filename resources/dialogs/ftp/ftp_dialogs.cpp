#include "resources/dialogs/dialog_table.h"

bool build_ftp_dialog(int, QDialog*) { return false; }
