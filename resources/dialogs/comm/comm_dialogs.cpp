// The communications layer's dialog layouts: the untrusted certificate question (1200).
#include "resources/dialogs/dialog_table.h"

#include "ui_tls_certificate.h"

#include <QDialog>

bool build_comm_dialog(int resource, QDialog* dialog) {
    if (resource == 1200) return build_layout<Ui::TlsCertificateDialog>(dialog);
    return false;
}
