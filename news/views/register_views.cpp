/*
 * Connects the news engine with the console and with its Qt side. news_register() fills the
 * console's service entry for news and then the table of view hooks through which the engine
 * creates, refreshes and questions its window. The hooks are set once and do not depend on a
 * window being open: those that touch the view look it up at each call and do nothing without one.
 * The tool dialogs, the password prompt and the credential lookup are registered last.
 */
#include "news/views/register_views.h"

#include "news/news_window.h"
#include "news/views/news_credentials.h"
#include "news/views/news_dialogs.h"
#include "news/views/news_tool_dialogs.h"
#include "news/views/news_view.h"
#include "platform/clipboard.h"
#include "platform/menu.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/printing.h"
#include "shell/ui_helpers.h"
#include "tunebox/tunebox.h"

#include <QInputDialog>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <cstdio>
#include <QLineEdit>

namespace {

// The password prompt of a login the keyring cannot answer.
std::optional<std::string> ask_password(const std::string& user) {
    // No answer is given when running headless, as nobody could close the prompt. Cancel also
    // gives none, while OK on an empty field gives an empty password, which is a different result.
    if (headless()) return std::nullopt;
    bool ok = false;
    const QString p = QInputDialog::getText(view_of(news_window()), QStringLiteral("Tarnvik News"),
                                            QStringLiteral("Password for %1:").arg(QString::fromStdString(user)),
                                            QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    return p.toStdString();
}

// The sound and picture server hears of decoded files: one being decoded (2), its end (3),
// or a finished file to show (1).
void tell_viewer(int request, const std::string& path) {
    // The request starts zeroed. snprintf cuts a path too long for the name field and still ends
    // it with a null, and the "%s" keeps percent signs in a path from being read as formats.
    TuneFileRequest r{};
    r.request = static_cast<std::uint8_t>(request);
    std::snprintf(r.name, sizeof r.name, "%s", path.c_str());
    r.flags = TUNE_FLAGS;
    MCIPROCESSFILE(&r);
}

}  // namespace

void news_register() {
    ServiceHooks& service = service_hooks(ServiceKind::News);
    service.open = [](bool minimized) { news_open_window(minimized); };
    service.window = [] { return news_window(); };
    service.session_active = [] { return news_is_connected(); };

    NewsViewHooks& h = news_view_hooks();
    h.create_view = news_view_create;
    h.panes_changed = [] {
        if (NewsView* v = news_view()) v->refresh_panes();
    };
    h.toolbar_changed = [] {
        if (NewsView* v = news_view()) v->refresh_toolbar();
    };
    h.enable_item = [](int item, bool on) {
        // Menu items belong to the window, so a change of state that comes while there is none is
        // dropped.
        if (news_window()) enable_menu_item(news_window(), item, on);
    };
    h.caption_changed = [](const std::string& caption) {
        if (NewsView* v = news_view()) v->setWindowTitle(QString::fromStdString(caption));
    };
    h.select_groups = news_select_groups_dialog;
    h.header_batch = news_header_batch_dialog;
    h.purge_partial = news_purge_partial_dialog;
    h.save_as = news_save_as_dialog;
    // Edit Copy takes the selection of the article pane, as every edit control's copy does.
    h.copy_text = [](const std::string&) {
        NewsView* v = news_view();
        if (!v) return;
        // The text handed to the hook is ignored in favour of the selection on screen. Qt
        // separates the lines of selectedText() with U+2029, which must become newlines before the
        // text reaches the clipboard.
        QString selected = v->text_pane()->textCursor().selectedText();
        selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        copy_text_selection_to_clipboard(news_window(), selected.toStdString());
    };
    h.menu_command = news_menu_command;
    h.geometry = [](int& x, int& y, int& w, int& hgt) {
        NewsView* v = news_view();
        // A false result means there is no usable geometry, and the four outputs are left
        // untouched. A minimized window counts as such, so its place and size are not reported.
        if (!v || v->isMinimized()) return false;
        x = v->x();
        y = v->y();
        w = v->width();
        hgt = v->height();
        return true;
    };
    h.viewer = tell_viewer;
    // Only a result of 1 counts as printed; any other value is reported to the engine as false.
    h.print_text = [](const std::string& text) { return print_text(news_window(), text) == 1; };
    h.print_file = [](const std::string& path) { return print_file(news_window(), path) == 1; };
    news_register_tool_dialogs();
    set_news_password_prompt(ask_password);
    set_news_credentials_hook(news_lookup_credentials);
    set_news_credentials_verdict(news_credentials_verdict);
}
