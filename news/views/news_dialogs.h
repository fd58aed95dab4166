// The news window's dialogs and the views' side of its menu commands.
#pragma once

#include "platform/window.h"

#include <cstddef>
#include <optional>
#include <string>

bool news_select_groups_dialog(Hwnd window);                          // 104
std::size_t news_header_batch_dialog(Hwnd window, std::size_t remaining);  // 13100
long news_purge_partial_dialog(Hwnd window, const std::string& group, std::size_t slot_count);  // 105
std::optional<std::string> news_save_as_dialog(Hwnd window, const std::string& default_name);
void news_menu_command(Hwnd window, int command);
