#include "resources/dialogs/dialog_table.h"

#include "ui_about.h"

#include <QDialog>

namespace {

template <class Layout>
bool build(QDialog* dialog) {
    // The generated layout object only wires widgets into the dialog; the widgets belong to it.
    Layout layout;
    layout.setupUi(dialog);
    return true;
}

}  // namespace

bool build_dialog_layout(int resource, QDialog* dialog) {
    switch (resource) {
    case 10: return build<Ui::AboutDialog>(dialog);
    default: return false;
    }
}
