#include "resources/dialogs/dialog_table.h"

#include "ui_toolbar_tip.h"

#include <QDialog>

bool build_shell_dialog(int resource, QDialog* dialog) {
    switch (resource) {
    case 13200: return build_layout<Ui::ToolbarTip>(dialog);
    default: return false;
    }
}
