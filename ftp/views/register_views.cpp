#include "ftp/views/register_views.h"

#include "ftp/ftp_session.h"
#include "ftp/ftp_view_hooks.h"
#include "ftp/views/ftp_console_view.h"
#include "ftp/views/ftp_menu.h"
#include "platform/clipboard.h"
#include "platform/menu.h"

void ftp_views_register() {
    FtpViewHooks& hooks = ftp_view_hooks();
    hooks.create_view = ftp_view_create;
    hooks.screen_changed = ftp_view_screen_changed;
    hooks.check_item = [](int item, bool checked) {
        if (ftp_window()) check_menu_item(ftp_window(), item, checked);
    };
    hooks.enable_item = [](int item, bool enabled) {
        if (ftp_window()) enable_menu_item(ftp_window(), item, enabled);
    };
    hooks.clipboard_text = [] { return get_clipboard_text(); };
    hooks.menu_command = ftp_menu_command;
    hooks.window_position = ftp_view_position;
}
