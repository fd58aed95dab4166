/*
 * Picks the generated layout for a dialog number and builds it into the caller's dialog. A number
 * without a case returns false and leaves the dialog untouched, so the caller can go on to another
 * subsystem.
 */
#include "resources/dialogs/dialog_table.h"

#include "ui_mail_add_alias.h"
#include "ui_mail_compose.h"
#include "ui_mail_login.h"
#include "ui_mail_mailbox.h"
#include "ui_mail_search.h"
#include "ui_mail_store_message.h"

#include <QDialog>

bool build_mail_dialog(int resource, QDialog* dialog) {
    switch (resource) {
    case 126: return build_layout<Ui::MailComposeDialog>(dialog);
    case 127: return build_layout<Ui::MailSearchDialog>(dialog);
    case 501: return build_layout<Ui::MailLoginDialog>(dialog);
    case 504: return build_layout<Ui::MailMailboxDialog>(dialog);
    case 505: return build_layout<Ui::MailAddAliasDialog>(dialog);
    case 1030: return build_layout<Ui::MailStoreMessageDialog>(dialog);
    default: return false;
    }
}
