/*
 * Builds dialog 107 and turns away any other number.
 */
#include "resources/dialogs/dialog_table.h"

#include "ui_lpr.h"

#include <QDialog>

bool build_lpr_dialog(int resource, QDialog* dialog) {
    if (resource == 107) return build_layout<Ui::LprDialog>(dialog);
    return false;
}
