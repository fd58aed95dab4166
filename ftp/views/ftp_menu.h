// The FTP window's menu "FTP" and what its commands do: most open a small dialog and then run
// an ordinary command line, so echo, replies and errors look as if the line had been typed.
#pragma once

#include "platform/menu.h"

enum FtpMenuCommand : int {
    FTP_MENU_OPEN = 3011, FTP_MENU_CLOSE = 3012, FTP_MENU_EXIT = 3013,
    FTP_MENU_ASCII = 3021, FTP_MENU_BINARY = 3022, FTP_MENU_BELL = 3023, FTP_MENU_GLOB = 3024,
    FTP_MENU_HASH = 3025, FTP_MENU_PROMPT = 3026, FTP_MENU_VERBOSE = 3027, FTP_MENU_FONT = 3028,
    FTP_MENU_FORECOLOR = 3029, FTP_MENU_BACKCOLOR = 3030,
    FTP_MENU_HELP_COMMAND = 3031, FTP_MENU_STATUS = 3032,
    FTP_MENU_REMOTE_LS = 3041, FTP_MENU_REMOTE_DIR = 3042, FTP_MENU_REMOTE_CD = 3043,
    FTP_MENU_REMOTE_MKDIR = 3044, FTP_MENU_REMOTE_RMDIR = 3045, FTP_MENU_REMOTE_DELETE = 3046,
    FTP_MENU_LOCAL_LS = 3051, FTP_MENU_LOCAL_CD = 3052, FTP_MENU_LOCAL_MKDIR = 3053,
    FTP_MENU_LOCAL_RMDIR = 3054, FTP_MENU_LOCAL_DELETE = 3055,
    FTP_MENU_SEND = 3061, FTP_MENU_RECEIVE = 3062,
    FTP_MENU_HELP = 3900,
};

const MenuTemplate& ftp_menu_template();

// WM_COMMAND of the FTP window.
void ftp_menu_command(Hwnd window, int command);
