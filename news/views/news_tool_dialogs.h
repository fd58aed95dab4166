// The dialogs on the news window's open group: Edit Kill File (120), Select Thread (123)
// with Save Thread (121), and Article Search (127).
#pragma once

#include "platform/window.h"

#include <functional>
#include <optional>
#include <string>

// Hands the dialogs to the news window's commands.
void news_register_tool_dialogs();

bool news_edit_kill_dialog(Hwnd window, const std::string& group, const std::string& subject, const std::string& from);
Hwnd news_thread_dialog_create(Hwnd window);
void news_article_search_dialog(Hwnd window);

// Save Thread's Browse: the chosen path, none when cancelled. Tests answer it in place of
// the file dialog; nullptr puts the desktop's dialog back.
using NewsBrowseHook = std::function<std::optional<std::string>(Hwnd dlg, const std::string& file_part)>;
void set_news_thread_browse_hook(NewsBrowseHook hook);
