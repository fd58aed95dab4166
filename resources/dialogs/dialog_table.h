// Dialog layouts by resource number.
#pragma once

class QDialog;

// Builds the layout of dialog `resource` into an empty dialog; false when there is none.
// Controls carry their numbers in the dynamic property "ctlId".
bool build_dialog_layout(int resource, QDialog* dialog);

// Each subsystem's layouts (resources/dialogs/<subsystem>/): false when not theirs.
bool build_ftp_dialog(int resource, QDialog* dialog);
bool build_servers_dialog(int resource, QDialog* dialog);
bool build_lpr_dialog(int resource, QDialog* dialog);
bool build_comm_dialog(int resource, QDialog* dialog);
bool build_shell_dialog(int resource, QDialog* dialog);
bool build_news_dialog(int resource, QDialog* dialog);
bool build_mail_dialog(int resource, QDialog* dialog);

// Wires a generated layout into a dialog; the widgets belong to the dialog.
template <class Layout>
bool build_layout(QDialog* dialog) {
    Layout layout;
    layout.setupUi(dialog);
    return true;
}
