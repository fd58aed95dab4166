// The question shown after a message whose attachment was saved: view the file now?
#pragma once

#include "platform/window.h"

#include <functional>
#include <string>

// SECURITY: a received file is never run. Files that would run when opened (programs,
// scripts, desktop entries: by their name or their first bytes) and temporary names only
// say where the file is (information 213); others are offered for viewing (question 211)
// and opened with the desktop's application for their type. True when the file was opened.
bool attachment_prompt(Hwnd owner, const std::string& path,
                       const std::function<bool(const std::string&)>& open = nullptr);

// True when opening the file could run it.
bool attachment_may_run(const std::string& path);
