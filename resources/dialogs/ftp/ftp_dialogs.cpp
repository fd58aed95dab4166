// The FTP client's dialog layouts: login (404), prompt (1010), local file list (401), remote
// name list (402), local directory list (403).
#include "resources/dialogs/dialog_table.h"

#include "ui_ftp_directory_list.h"
#include "ui_ftp_file_list.h"
#include "ui_ftp_login.h"
#include "ui_ftp_prompt.h"
#include "ui_ftp_remote_list.h"

#include <QDialog>

bool build_ftp_dialog(int resource, QDialog* dialog) {
    switch (resource) {
    case 401: return build_layout<Ui::FtpFileListDialog>(dialog);
    case 402: return build_layout<Ui::FtpRemoteListDialog>(dialog);
    case 403: return build_layout<Ui::FtpDirectoryListDialog>(dialog);
    case 404: return build_layout<Ui::FtpLoginDialog>(dialog);
    case 1010: return build_layout<Ui::FtpPromptDialog>(dialog);
    default: return false;
    }
}
