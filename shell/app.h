// Process-wide shell state and the hooks by which the services plug into the console.
//
// The console knows the services only through these hooks: a service that is not built
// leaves them empty, and the console grays its commands and never asks about it.
#pragma once

#include "platform/window.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

// Private messages of the console window.
enum : unsigned {
    WM_CONSOLE_PROBE_PROGRAMS = 1548,
    WM_CONSOLE_CHECK_NEWS = 1549,
    WM_CONSOLE_LOG = 1550,
    WM_CONSOLE_START_SERVERS = 1552,
    WM_CONSOLE_NEW_MAIL = 1553,
};

constexpr std::size_t kAutoStartSlots = 25;

struct AppState {
    std::string data_dir;      // the working directory at start-up
    std::string config_file;   // data_dir + "/inet.ini"
    std::string help_file;     // data_dir + "/tvsuite.hlp"
    std::string startlog_file; // data_dir + "/inetstrt.log"
    std::string caption;       // string 100
    Hwnd console = 0;
    Hwnd smtp_window = 0;      // hidden child of the console
    std::array<std::string, kAutoStartSlots> auto_start;
    bool new_mail = false;
    bool exit_sequence_done = false;
};
AppState& app();

// A service window of the console (FTP command line, mail, news).
struct ServiceHooks {
    std::function<void(bool minimized)> open;  // opens (or creates) the window
    std::function<Hwnd()> window;              // the window, or 0
    std::function<bool()> session_active;      // a connected session the user may lose
    std::function<bool()> background_busy;     // mail: the background check runs now
};
enum class ServiceKind { Ftp, Mail, News };
ServiceHooks& service_hooks(ServiceKind kind);
Hwnd service_window(ServiceKind kind);
bool service_session_active(ServiceKind kind);

// The lpr dialog (modeless, owned by the console).
struct LprHooks {
    std::function<Hwnd(Hwnd owner)> open;
    std::function<Hwnd()> dialog;
};
LprHooks& lpr_hooks();

// The servers, switched on and off by the console and at exit, and what the Servers dialog
// asks of them: running now, and serving a client now. A server without hooks is not built.
struct ServerHooks {
    std::function<void(bool on)> ftp;
    std::function<void(bool on)> rcp;
    std::function<void(bool on)> smtp;
    std::function<bool()> ftp_running, ftp_busy;
    std::function<bool()> rcp_running, rcp_busy;
    std::function<bool()> smtp_running, smtp_busy;
};
ServerHooks& server_hooks();
void switch_servers(bool ftp_on, bool rcp_on, bool smtp_on);

// The FTP client's switches, as FTP Configuration reads and sets them.
struct FtpSwitches {
    bool binary = false;
    bool hash = false;
    bool verbose = true;
    bool prompting = true;
    bool bell = false;
};
struct FtpOptionHooks {
    std::function<FtpSwitches()> get;
    std::function<void(const FtpSwitches&)> set;  // keeps the window position as it is
};
FtpOptionHooks& ftp_option_hooks();

// Modeless dialogs offered each message before it is routed (in the main loop's order).
void register_modeless_dialog(std::function<Hwnd()> dialog);
std::vector<std::function<Hwnd()>>& modeless_dialogs();
