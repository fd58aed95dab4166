// The FTP window's dialogs. Each runs modally (the program's queue keeps flowing) and
// answers true on OK.
#pragma once

#include "platform/window.h"

#include <string>

// FTP Login (404): on OK the session's host, login user and password and default port are set.
bool ftp_login_dialog(Hwnd owner);
// The one-field prompt (1010); answer at most 255 characters. required: OK only when the
// field is not empty.
bool ftp_prompt_dialog(Hwnd owner, const std::string& title, const std::string& label, bool required,
                       std::string& answer);
// The local file list (401, with "Send Clipboard" unless the title says "Delete"): the chosen
// names (or "clipboard") go into the capture buffer, one per CR LF line.
bool ftp_local_file_dialog(Hwnd owner, const std::string& title);
// The remote name list over the capture buffer: 402 (one name; directory mode when the title
// says "Directory") or 401 (several). The chosen names replace the buffer.
bool ftp_remote_name_dialog(Hwnd owner, int resource, const std::string& title);
// The local directory list (403): answer = the directory to change to.
bool ftp_local_directory_dialog(Hwnd owner, std::string& answer);
