// Dialog layouts by resource number.
#pragma once

class QDialog;

// Builds the layout of dialog `resource` into an empty dialog; false when there is none.
// Controls carry their numbers in the dynamic property "ctlId".
bool build_dialog_layout(int resource, QDialog* dialog);
