/*
 * Fills a dialog with the layout of its resource number, building 10 itself and otherwise asking
 * the group builders in turn until one answers true.
 */
#include "resources/dialogs/dialog_table.h"

#include "ui_about.h"

#include <QDialog>

bool build_dialog_layout(int resource, QDialog* dialog) {
    if (resource == 10) return build_layout<Ui::AboutDialog>(dialog);
    return build_ftp_dialog(resource, dialog) || build_lpr_dialog(resource, dialog) ||
           build_servers_dialog(resource, dialog) || build_comm_dialog(resource, dialog) ||
           build_shell_dialog(resource, dialog) || build_news_dialog(resource, dialog) ||
           build_mail_dialog(resource, dialog);
}
