/*
 * Turns a dialog number into one of the setup layouts or the toolbar tip, built into the caller's
 * dialog. Number 103 is answered here, because build_servers_dialog returns false for everything;
 * an unlisted number leaves the dialog untouched.
 */
#include "resources/dialogs/dialog_table.h"

#include "ui_console_setup.h"
#include "ui_ftp_setup.h"
#include "ui_lpr_setup.h"
#include "ui_mail_setup.h"
#include "ui_news_setup.h"
#include "ui_servers_setup.h"
#include "ui_toolbar_tip.h"

#include <QDialog>

bool build_shell_dialog(int resource, QDialog* dialog) {
    switch (resource) {
    case 103: return build_layout<Ui::ServersDialog>(dialog);
    case 109: return build_layout<Ui::FtpSetupDialog>(dialog);
    case 110: return build_layout<Ui::NewsSetupDialog>(dialog);
    case 111: return build_layout<Ui::MailSetupDialog>(dialog);
    case 115: return build_layout<Ui::ConsoleSetupDialog>(dialog);
    case 118: return build_layout<Ui::LprSetupDialog>(dialog);
    case 13200: return build_layout<Ui::ToolbarTip>(dialog);
    default: return false;
    }
}
