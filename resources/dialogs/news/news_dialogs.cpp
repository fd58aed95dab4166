#include "resources/dialogs/dialog_table.h"

#include "ui_news_email_reply.h"
#include "ui_news_edit_kill.h"
#include "ui_news_group_selection.h"
#include "ui_news_more_fields.h"
#include "ui_news_post.h"
#include "ui_news_purge_partial.h"
#include "ui_news_retrieve_headers.h"
#include "ui_news_start_session.h"
#include "ui_news_download_articles.h"
#include "ui_news_save_thread.h"
#include "ui_news_select_thread.h"

#include <QDialog>

bool build_news_dialog(int resource, QDialog* dialog) {
    if (resource == 104) return build_layout<Ui::NewsGroupSelectionDialog>(dialog);
    if (resource == 105) return build_layout<Ui::NewsPurgePartialDialog>(dialog);
    if (resource == 120) return build_layout<Ui::NewsEditKillDialog>(dialog);
    if (resource == 121) return build_layout<Ui::NewsSaveThreadDialog>(dialog);
    if (resource == 123) return build_layout<Ui::NewsSelectThreadDialog>(dialog);
    if (resource == 13100) return build_layout<Ui::NewsRetrieveHeadersDialog>(dialog);
    if (resource == 106) return build_layout<Ui::NewsPostDialog>(dialog);
    if (resource == 119) return build_layout<Ui::NewsEmailReplyDialog>(dialog);
    if (resource == 128) return build_layout<Ui::NewsMoreFieldsDialog>(dialog);
    if (resource == 124) return build_layout<Ui::NewsDownloadArticlesDialog>(dialog);
    if (resource == 125) return build_layout<Ui::NewsStartSessionDialog>(dialog);
    return false;
}
