// The post dialog with its More Fields and e-mail reply dialogs.
#pragma once

#include "platform/window.h"

#include <string>

// Post Article (kind 1) or a followup (kind 2, with the quoted source file and the subject
// from the reader): the posting state is filled and dialog 106 runs. A beep while a post
// or an e-mail reply is still under way.
void news_post_dialog(Hwnd window, int kind, const std::string& source, const std::string& subject);
