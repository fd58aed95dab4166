/*
 * Connects the mail engine to its Qt view, the dialogs, printing and the attachment prompt by
 * filling in two tables of callbacks. mail_register only stores the functions; they run later,
 * when the console or the engine calls through the tables. The callbacks that refresh the view
 * look it up at each call and do nothing without one, since the window can be closed and opened
 * again. Font and colour commands save the setting, update the copy in memory and have the view
 * apply it.
 */
#include "mail/views/register_views.h"

#include "mail/mail_window.h"
#include "mail/mime/attachment_prompt.h"
#include "mail/views/mail_dialogs.h"
#include "mail/views/mail_view.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/qt_views.h"
#include "tunebox/tunebox.h"
#include "shell/app.h"
#include "shell/colour.h"
#include "shell/config.h"
#include "shell/printing.h"
#include "shell/ui_helpers.h"

#include <QGuiApplication>
#include <QMimeDatabase>
#include <QScreen>
#include <QMimeType>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <cstdio>

namespace {

// Controls of the lpr dialog the mail window fills in.
constexpr int kLprFileName = 10701, kLprHost = 10702, kLprQueue = 10703, kLprUser = 10704, kLprDeleteAfter = 10708;

// A chooser that returns false leaves the saved setting, the copy in memory and the view as they
// were. Commands without a case here are ignored.
void menu_command(Hwnd window, int command) {
    MailSettings& m = settings().mail;
    std::string text;
    switch (command) {
    case MAIL_FONT:
        if (choose_font(window, m.font, text, false)) {
            write_setting("pop", "font", text);
            m.font = text;
            if (MailView* v = mail_view()) v->apply_font_and_colours();
        }
        return;
    case MAIL_COLOR_FORE:
    case MAIL_COLOR_BACK: {
        // A reference to the setting itself, so that one branch serves both colours. The chooser
        // starts from a default Colour when none is set yet.
        std::optional<Colour>& c = command == MAIL_COLOR_FORE ? m.forecolor : m.backcolor;
        Colour chosen;
        if (choose_colour(window, c.value_or(Colour{}), chosen, text)) {
            write_setting("pop", command == MAIL_COLOR_FORE ? "forecolor" : "backcolor", text);
            c = chosen;
            if (MailView* v = mail_view()) v->apply_font_and_colours();
        }
        return;
    }
    case MAIL_PRINTER: select_printer(window); return;
    case MAIL_PRINTER_FONT: select_printer_font(window); return;
    case MAIL_HELP: show_help_context(268); return;
    default: return;
    }
}

// Sound goes to the sound server when it runs; anything else (and sound without it) to the
// desktop's application for the type. The prompt has already refused what could run.
bool open_attachment(const std::string& path) {
    // Qt judges the type by the file's name and, where needed, its content.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(path));
    if (type.name().startsWith(QLatin1String("audio/"))) {
        TuneFileRequest r{};
        r.request = TUNE_PROCESS_FILE;
        std::snprintf(r.name, sizeof r.name, "%s", path.c_str());
        r.flags = TUNE_FLAGS;
        MCIPROCESSFILE(&r);
        // A nonzero result means that the sound server took the file. With 0 it goes on to the
        // desktop below.
        if (r.result != 0) return true;
    }
    return open_with_desktop(path);
}

}  // namespace

void mail_register() {
    ServiceHooks& service = service_hooks(ServiceKind::Mail);
    service.open = [](bool minimized) { mail_window_open(minimized); };
    service.window = [] { return mail_window(); };
    // A session counts as active only while the window exists, and then either when connected or
    // when view_state is 0 or more.
    service.session_active = [] { return mail_window() && (mail_is_connected() || mail_state().view_state >= 0); };
    service.background_busy = [] { return mail_is_checking(); };

    MailViewHooks& h = mail_view_hooks();
    h.create_view = mail_view_create;
    h.panes_changed = [] {
        if (MailView* v = mail_view()) v->refresh_panes();
    };
    h.toolbar_changed = [] {
        if (MailView* v = mail_view()) v->refresh_toolbar();
    };
    h.enable_item = [](int item, bool on) {
        if (mail_window()) enable_menu_item(mail_window(), item, on);
    };
    h.caption_changed = [] {
        if (MailView* v = mail_view()) v->refresh_caption();
    };
    h.flash = [] {
        if (MailView* v = mail_view()) v->flash();
    };
    h.minimize = [] {
        if (mail_window()) show_window(mail_window(), SW_MINIMIZE);
    };
    h.login = mail_login_dialog;
    h.store_message = mail_store_message_dialog;
    h.add_alias = mail_add_alias_dialog;
    h.search = mail_search_dialog;
    h.compose = mail_compose_open;
    h.close_compose = mail_compose_close;
    h.save_as = mail_choose_save_path;
    // Only a result of 1 from the printing helpers is reported as success.
    h.print_text = [](const std::string& text) { return print_text(mail_window(), text) == 1; };
    h.print_file = [](const std::string& path) { return print_file(mail_window(), path) == 1; };
    h.attachment = [](Hwnd window, const std::string& path) { attachment_prompt(window, path, open_attachment); };
    // The text passed in is ignored; what is copied is the selection in the message pane. Qt
    // separates the lines of selectedText with U+2029, which other programs would not read as line
    // breaks, so they become newlines.
    h.copy_text = [](const std::string&) {
        MailView* v = mail_view();
        if (!v) return;
        QString selected = v->text()->textCursor().selectedText();
        selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        copy_text_selection_to_clipboard(mail_window(), selected.toStdString());
    };
    h.menu_command = menu_command;
    // Asks for the keys held at this moment; the modifiers of the last event handled may be out of
    // date.
    h.ctrl_held = [] { return (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0; };
    // Uses the lpr dialog already open, or else opens it, so asking can bring up a window. Host,
    // queue and user must all be filled in for the answer to be true.
    h.lpr_ready = [](Hwnd window) {
        if (!lpr_hooks().open) return false;
        const Hwnd d = lpr_hooks().dialog && lpr_hooks().dialog() ? lpr_hooks().dialog() : lpr_hooks().open(window);
        return d && !get_dlg_item_text(d, kLprHost).empty() && !get_dlg_item_text(d, kLprQueue).empty() &&
               !get_dlg_item_text(d, kLprUser).empty();
    };
    // Works through the dialog that is open and does not open one, so lpr_ready has to come first.
    // It fills in the file and presses OK; true means that OK was pressed, not that the job was
    // printed.
    h.lpr_print = [](const std::string& file, bool delete_after) {
        const Hwnd d = lpr_hooks().dialog ? lpr_hooks().dialog() : 0;
        if (!d) return false;
        set_dlg_item_text(d, kLprFileName, file);
        check_dlg_button(d, kLprDeleteAfter, delete_after);
        click_dlg_button(d, IDOK);
        return true;
    };
    h.geometry = [](int& x, int& y, int& w, int& hgt) {
        MailView* v = mail_view();
        // A minimized window has no useful place to save. The four values are then left untouched,
        // and the caller must go by the result.
        if (!v || v->isMinimized()) return false;
        // Kept relative to the screen's free area, as the window is placed at opening;
        // otherwise a panel at the left or top would move it on at every reopening.
        const QScreen* screen = QGuiApplication::primaryScreen();
        // With a panel of 30 pixels at the top, a window at y = 130 is stored as 100, and
        // mail_view_create adds the 30 again.
        const QPoint origin = screen ? screen->availableGeometry().topLeft() : QPoint();
        x = v->x() - origin.x();
        y = v->y() - origin.y();
        w = v->width();
        hgt = v->height();
        return true;
    };
}
