// Windows, window procedures, the program's own message queue, timers and the tick count.
//
// A window is a handle to a record (class name, procedure, parent, control id, text, state,
// optional view). Messages keep their classic numbers. post_message appends to the program's
// own queue; send_message calls the procedure at once. The queue sits on Qt's event loop:
// while it is empty, Qt runs its own events and blocks until something arrives.
//
// This header has no Qt types, so engines include it and still build without widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using Hwnd = std::uint32_t;  // 0: no window
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WndProc = std::function<LResult(Hwnd, unsigned, WParam, LParam)>;

// Classic message numbers.
enum : unsigned {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006,
    WM_SETFOCUS = 0x0007,
    WM_KILLFOCUS = 0x0008,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUERYENDSESSION = 0x0011,
    WM_QUIT = 0x0012,
    WM_ENDSESSION = 0x0016,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_SYSCHAR = 0x0106,
    WM_INITDIALOG = 0x0110,
    WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_VSCROLL = 0x0115,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_DROPFILES = 0x0233,
    WM_USER = 0x0400,
};

// System commands (wParam of WM_SYSCOMMAND).
enum : unsigned { SC_MINIMIZE = 0xF020, SC_CLOSE = 0xF060, SC_RESTORE = 0xF120 };

// Show states.
enum ShowCmd { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOW = 5, SW_MINIMIZE = 6,
               SW_SHOWMINNOACTIVE = 7, SW_RESTORE = 9 };

// Key codes used by the Parts (wParam of WM_KEYDOWN).
enum : unsigned { VK_CANCEL = 0x03, VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B,
                  VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
                  VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
                  VK_DELETE = 0x2E, VK_ADD = 0x6B, VK_SUBTRACT = 0x6D };

struct Msg {
    Hwnd hwnd = 0;
    unsigned message = 0;
    WParam wparam = 0;
    LParam lparam = 0;
    std::uint32_t time = 0;
    // A posted text (post_message_text): lparam points into it while the message is handled.
    std::shared_ptr<const std::string> text;
};

// ---- windows ----

// Creates the record and sends WM_CREATE (lParam = create_param); a procedure answering -1
// vetoes the creation and the result is 0.
Hwnd create_window(const std::string& class_name, const std::string& text, Hwnd parent, int id,
                   WndProc proc, LParam create_param = 0);
// Sends WM_DESTROY to the window and then to its children, kills their timers, drops the
// records. Messages still queued for it are discarded when they come up.
void destroy_window(Hwnd hwnd);
bool is_window(Hwnd hwnd);
Hwnd find_window(const std::string& class_name);  // the first live window of that class
Hwnd get_parent(Hwnd hwnd);
int get_control_id(Hwnd hwnd);
Hwnd get_child_by_id(Hwnd parent, int id);
std::string get_window_class(Hwnd hwnd);
std::string get_window_text(Hwnd hwnd);
void set_window_text(Hwnd hwnd, const std::string& text);
void enable_window(Hwnd hwnd, bool enable);
bool is_window_enabled(Hwnd hwnd);
void show_window(Hwnd hwnd, ShowCmd cmd);
bool is_window_visible(Hwnd hwnd);
bool is_minimized(Hwnd hwnd);
void set_focus(Hwnd hwnd);
Hwnd get_focus();
// Per-window storage for the owner's own state (window extra bytes).
void set_window_data(Hwnd hwnd, int index, LParam value);
LParam get_window_data(Hwnd hwnd, int index);
void* get_window_view(Hwnd hwnd);
void set_window_view(Hwnd hwnd, void* view);
LResult call_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);

// What the view layer does when the platform changes a window's state. The widget layer
// installs one; without it (engine tests, no display) windows are records only.
struct ViewBackend {
    std::function<void(Hwnd, ShowCmd)> show;
    std::function<void(Hwnd, const std::string&)> set_text;
    std::function<void(Hwnd, bool)> enable;
    std::function<void(Hwnd)> focus;
    std::function<void(Hwnd)> destroyed;  // the record is going; release the view
};
void set_view_backend(ViewBackend backend);
// The view layer reports a minimize or restore done by the desktop.
void note_minimized_state(Hwnd hwnd, bool minimized);

// ---- messages ----

bool post_message(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);
// Posts a message whose lParam is a text; the queue owns the text until it is handled.
bool post_message_text(Hwnd hwnd, unsigned message, WParam wparam, const std::string& text);
// A key-down whose characters translate_message turns into WM_CHAR / WM_SYSCHAR.
bool post_key_message(Hwnd hwnd, unsigned message, WParam vk, LParam lparam, const std::string& chars);
LResult send_message(Hwnd hwnd, unsigned message, WParam wparam = 0, LParam lparam = 0);
void post_quit_message(int exit_code);

// Blocking get: waits in Qt's event loop while the queue is empty. False when the quit
// message comes up (msg.wparam is its code).
bool get_message(Msg& msg);
// Non-blocking: lets Qt deliver what is ready (input, timers, sockets), then takes one
// message if there is one.
bool peek_message(Msg& msg);
// The peek of a wait loop: the quit message is not taken from it but stays posted for the
// loop that ends on it; false then, as when nothing waits (quit_posted() tells them apart).
bool peek_waiting_message(Msg& msg);
bool quit_posted();
// Keyboard translation: a key-down carrying text posts WM_CHAR (WM_SYSCHAR for a system
// key-down) for each character of it.
void translate_message(const Msg& msg);
// Calls the procedure of msg.hwnd; messages of destroyed windows are dropped.
LResult dispatch_message(const Msg& msg);
// While dispatch_message runs a key-down, the characters the key produced ("" otherwise):
// a window that takes raw key-downs (no WM_CHAR) reads its characters here.
const std::string& current_key_text();
std::size_t queued_message_count();
// Drops every queued message and timer; for tests that start from a clean state.
void reset_message_queue();

// Blocks in the event loop for at most max_ms when the program's queue is empty, so that a
// wait loop with nothing to do does not spin; returns at once when a message is waiting.
void wait_for_activity(int max_ms);
// Blocks until fd is ready (POLLIN/POLLOUT in events) or another event arrives or max_ms
// passes; the queue keeps filling meanwhile.
void wait_for_fd(int fd, short events, int max_ms);

// Runs the message loop until done() (modal dialogs and boxes) or the quit message comes
// (which is posted again for the outer loop).
void run_modal_loop(const std::function<bool()>& done);

// Callback hooks for the windowing session: the main loop installs them.
using MessageFilter = std::function<bool(Msg&)>;

// ---- timers and time ----

// Timer messages are delivered through the queue; a timer has at most one WM_TIMER waiting.
bool set_timer(Hwnd hwnd, unsigned id, unsigned period_ms);
bool kill_timer(Hwnd hwnd, unsigned id);
bool timer_running(Hwnd hwnd, unsigned id);
std::size_t active_timer_count();
// Milliseconds since the system started (32 bits, wraps like the classic tick count).
std::uint32_t get_tick_count();
// True once the tick count has reached deadline (compared across the wrap).
inline bool tick_reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }

// ---- live resources (for leak checks at the end of a test) ----
std::size_t live_window_count();
