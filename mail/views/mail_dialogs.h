// The mail window's dialogs: Mail Login (501) with Create/Edit Mailbox (504), Store Message
// (1030), Add New Alias (505), Message Search (127) and the compose window (126).
#pragma once

#include "platform/window.h"

#include <optional>
#include <string>

int mail_login_dialog(Hwnd window);
int mail_store_message_dialog(Hwnd window);
int mail_add_alias_dialog(Hwnd window);
int mail_search_dialog(Hwnd window);
void mail_compose_open(Hwnd window, int mode);
void mail_compose_close();
Hwnd mail_compose_window();
// Save Mail Message As in savedir; the chosen path, none when cancelled.
std::optional<std::string> mail_choose_save_path(Hwnd owner);
