// The clipboard as text.
#pragma once

#include <optional>
#include <string>

bool set_clipboard_text(const std::string& text);
// None when the clipboard holds no text.
std::optional<std::string> get_clipboard_text();
