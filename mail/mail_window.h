// The mail window (class InetMailWndClass): the session state around the POP3 engine and
// the store, the commands of the "pop" menu, the toolbar and the keys, the private
// messages that chain a session, and the background check. The list, view and status line
// are models here; the views draw them and run the dialogs through MailViewHooks.
#pragma once

#include "mail/mail_messages.h"
#include "mail/mailbox_defs.h"
#include "mail/pop3_session.h"
#include "mail/seen_ids.h"
#include "platform/window.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

enum : unsigned { WM_MAIL_INITMENU = 0x0116 };

// Menu, toolbar and list commands.
enum : int {
    MAIL_OPEN = 5011, MAIL_CLOSE_CHECK = 5012, MAIL_CLOSE_NO_CHECK = 5013, MAIL_RESET = 5014,
    MAIL_START_CHECK = 5015, MAIL_STOP_CHECK = 5016, MAIL_DOWNLOAD = 5017, MAIL_ADD_ALIAS = 5018,
    MAIL_SEARCH = 5019, MAIL_EXIT = 5020, MAIL_COPY = 5031, MAIL_WRITE = 5041, MAIL_FONT = 5051,
    MAIL_PRINTER = 5052, MAIL_PRINTER_FONT = 5053, MAIL_COLOR_FORE = 5060, MAIL_COLOR_BACK = 5061,
    MAIL_LIST = 5080, MAIL_READ_MSG = 5081, MAIL_NEXT = 5082, MAIL_SAVE = 5083, MAIL_REPLY = 5084,
    MAIL_DELETE = 5085, MAIL_PRINT = 5086, MAIL_MOVE = 5087, MAIL_FORWARD = 5088, MAIL_STATUS = 5089,
    MAIL_HELP = 5900,
};

// Compose modes.
enum : int { COMPOSE_NEW = 0, COMPOSE_REPLY = 1, COMPOSE_FORWARD = 2 };

struct MailPanes {
    std::vector<std::string> lines;  // the message list
    int selection = -1;
    std::string text;                // the view (UTF-8, CR LF)
    std::string status = "No Session";
    std::string caption = "Tarnvik Mail";
    bool new_mail_icon = false;
};

// Toolbar buttons 0..7, left to right (Read/Next, Save, Reply, Delete, Print, Move,
// Forward, Write Mail).
struct MailToolbar {
    std::array<bool, 8> enabled{};
    bool next = false;  // button 0 reads the next message (5082) instead of the selected one
    int command(int button) const;
};

struct MailState {
    Pop3Session pop;
    int kind = 0;  // MAILBOX_LOCAL, MAILBOX_REMOTE, 0 none chosen
    std::string mailbox;   // the definition's name
    std::string location;  // the folder of a local mailbox
    std::string address;   // the mailbox's return address
    std::string user_folder;
    // The identity a local session set aside, restored when it ends with the check on.
    struct Identity {
        std::string mailbox, host, user, password;
    } saved;
    int view_state = -1;
    long displayed = 0;   // number of the message shown, 0 none
    int login_mode = 0;   // 0 interactive, 1 background login asked, 2 new mail announced
    int retain_mode = 0;  // 0 none, 1 keep local copies, 2 download new mail once
    bool new_only = false;
    bool background_login = false;
    bool keep_checking = true;
    bool resume_check = false;
    bool scheduled = false;
    bool checking = false;
    bool bulk = false;
    bool busy = false;
    bool close_requested = false;
    std::uint32_t close_deadline = 0;
    bool smtp_sending = false;  // the window's own send runs
    long previous_count = -1;
    std::uint32_t next_check = 0;
    int step = 0;
    int print_mode = 0;
    int compose_mode = COMPOSE_NEW;
    std::string remembered_address;
    // The displayed message.
    std::string reply_address, subject;
    bool truncated = false;
    std::vector<std::string> attachments;
    // Unique ids the background check has announced already.
    std::unordered_set<std::string> announced;
    bool announced_known = false;
    bool active = false;
    long checks_done = 0;  // background checks that reached the server and ended
};

// What the engine asks of the views. Unset hooks mean: nothing shown, dialogs cancelled.
struct MailViewHooks {
    std::function<void(Hwnd window, bool minimized)> create_view;
    std::function<void()> panes_changed;
    std::function<void()> toolbar_changed;
    std::function<void(int item, bool enabled)> enable_item;
    std::function<void()> caption_changed;
    std::function<void()> flash;
    std::function<void()> minimize;
    // Dialogs 501, 1030, 505, 127: their results (1 OK, 0 cancelled).
    std::function<int(Hwnd window)> login;
    std::function<int(Hwnd window)> store_message;
    std::function<int(Hwnd window)> add_alias;
    std::function<int(Hwnd window)> search;
    // The compose window (126): opened or set up again for the mode.
    std::function<void(Hwnd window, int mode)> compose;
    std::function<void()> close_compose;
    std::function<std::optional<std::string>(Hwnd window)> save_as;
    std::function<bool(const std::string& text)> print_text;
    std::function<bool(const std::string& path)> print_file;
    std::function<void(Hwnd window, const std::string& path)> attachment;
    // Print with Ctrl held: the lpr dialog (opened when needed) takes the job. ready: its
    // host, queue and user are filled in; print: the file goes there (delete_after: a
    // temporary copy the job removes).
    std::function<bool()> ctrl_held;
    std::function<bool(Hwnd window)> lpr_ready;
    std::function<bool(const std::string& file, bool delete_after)> lpr_print;
    std::function<void(const std::string& text)> copy_text;
    // Font, colours, printer, help.
    std::function<void(Hwnd window, int command)> menu_command;
    std::function<bool(int& x, int& y, int& w, int& h)> geometry;
};
MailViewHooks& mail_view_hooks();

// Opens the window (background: minimized at program start, the check's automatic start).
Hwnd mail_window_open(bool background);
Hwnd mail_window();
bool mail_window_exists();
bool mail_is_connected();
bool mail_is_checking();
LResult mail_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);

MailState& mail_state();
const MailPanes& mail_panes();
const MailToolbar& mail_toolbar();
// The view's list selection changed (before LBN_SELCHANGE is posted).
void mail_select_line(int index);
// The entry of the selected line, or nullptr.
MailEntry* mail_selected_entry();
bool mail_write_available();
// The session's connection is up, or was lost without our closing it (the next command
// connects again).
bool mail_connection_wanted();
// Write Mail's availability changed by the window's own send (the compose window).
void mail_set_sending(bool sending);
// The engine's private mail-window state for the dialogs: status line text.
void mail_set_status(const std::string& text);
void mail_clear_view();
// The list of the table after a change made outside (a move, a search restored).
void mail_refill_list();

// ---- background check (mail_check.cpp) ----
// Timer 1 and WM_MAIL_CHECK.
void mail_check_timer();
void mail_check_step(int step);
void mail_start_check();
void mail_stop_check();
void mail_download_new();
void mail_background_start();
// The check's interval and first delay (tests; 0 restores minutes from [pop] and 120 s).
void mail_check_set_intervals_for_tests(std::uint32_t interval_ms, std::uint32_t first_ms, std::uint32_t tick_ms);
std::uint32_t mail_check_interval_ms();
std::uint32_t mail_check_first_ms();
std::uint32_t mail_check_tick_ms();

// Shared with mail_check.cpp.
namespace mail_internal {
void set_caption(const std::string& text);
void set_icon(bool new_mail);
void set_write_available();
void post_self(unsigned message, WParam wparam = 0);
void set_busy(bool busy);
void session_ended();
void enable(int item, bool on);
}  // namespace mail_internal
