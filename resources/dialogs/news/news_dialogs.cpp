/*
 * Compares the dialog number with a short list and builds the matching generated layout into the
 * caller's dialog. The numbers are all different, so the order of the tests is free; 122, for one,
 * falls through to false.
 */
#include "resources/dialogs/dialog_table.h"

#include "ui_news_edit_kill.h"
#include "ui_news_group_selection.h"
#include "ui_news_purge_partial.h"
#include "ui_news_retrieve_headers.h"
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
    return false;
}
