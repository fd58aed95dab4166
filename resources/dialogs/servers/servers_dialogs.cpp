/*
 * Has no layouts to offer, so it refuses every number.
 */
#include "resources/dialogs/dialog_table.h"

bool build_servers_dialog(int, QDialog*) { return false; }
