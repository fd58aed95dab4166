/*
 * Keeps window records, a message queue and timers in shared tables and drives them from Qt's
 * event loop. Posted messages wait in g_queue until a loop takes them and passes them to
 * dispatch_message, which reaches the window's procedure through send_message; a direct
 * send_message skips the queue. Timers enter the same way, as a timeout in a Qt pass queues a
 * WM_TIMER. Quitting is a flag beside the queue, looked at once the queue is empty. State changes
 * go into the record first and then to the installed ViewBackend. The tables have no locks, so the
 * calls belong on one thread.
 */
#include "platform/window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <poll.h>
#include <time.h>

#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

struct WindowRec {
    std::string class_name;
    std::string text;
    Hwnd parent = 0;
    int id = 0;
    std::shared_ptr<WndProc> proc;
    bool enabled = true;
    bool visible = false;
    bool minimized = false;
    bool destroying = false;
    std::map<int, LParam> data;
    void* view = nullptr;
};

struct TimerRec {
    QTimer* timer = nullptr;
    bool pending = false;  // a WM_TIMER of this timer waits in the queue
};

// A WindowRec pointer from find_rec survives insertions but not the erase of its window, so look
// it up again after calling a procedure.
std::unordered_map<Hwnd, WindowRec> g_windows;
std::vector<Hwnd> g_creation_order;  // find_window answers the oldest window of a class
Hwnd g_next_handle = 0x100;
Hwnd g_focus = 0;
ViewBackend g_backend;

std::deque<Msg> g_queue;
bool g_quit_posted = false;
int g_quit_code = 0;

std::map<std::pair<Hwnd, unsigned>, TimerRec> g_timers;

WindowRec* find_rec(Hwnd hwnd) {
    auto it = g_windows.find(hwnd);
    return it == g_windows.end() ? nullptr : &it->second;
}

// Milliseconds since the system started, like the classic tick count: values differ from
// one run to the next (the FTP client seeds its data ports from them).
std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 64-bit sum is cut to 32 bits, so the count wraps after about 49.7 days: 4294967 s and
    // 300 ms make 4294967300, which comes out as 4.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

// A WM_TIMER stops counting as waiting when it is taken, before its handler runs, so a handler
// with its own loop can still receive the next tick.
void on_taken(const Msg& msg) {
    if (msg.message != WM_TIMER) return;
    auto it = g_timers.find({msg.hwnd, static_cast<unsigned>(msg.wparam)});
    if (it != g_timers.end()) it->second.pending = false;
}

bool take_front(Msg& msg) {
    if (g_queue.empty()) return false;
    msg = std::move(g_queue.front());
    g_queue.pop_front();
    on_taken(msg);
    return true;
}

std::uint32_t g_last_qt_pass = 0;

void process_qt_events(bool block) {
    if (!QCoreApplication::instance()) return;
    g_last_qt_pass = get_tick_count();
    QCoreApplication::processEvents(block ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
}

// Wait loops peek between every small step of a transfer; letting Qt look at its sockets,
// timers and input once a millisecond is plenty and keeps each step cheap.
void process_qt_events_now_and_then() {
    if (get_tick_count() != g_last_qt_pass) process_qt_events(false);
}

void kill_timers_of(Hwnd hwnd) {
    for (auto it = g_timers.begin(); it != g_timers.end();) {
        if (it->first.first == hwnd) {
            delete it->second.timer;
            it = g_timers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// ---- windows ----

Hwnd create_window(const std::string& class_name, const std::string& text, Hwnd parent, int id,
                   WndProc proc, LParam create_param) {
    Hwnd h = g_next_handle++;
    if (g_next_handle == 0) g_next_handle = 0x100;
    WindowRec rec;
    rec.class_name = class_name;
    rec.text = text;
    rec.parent = parent;
    rec.id = id;
    rec.proc = std::make_shared<WndProc>(std::move(proc));
    g_windows.emplace(h, std::move(rec));
    g_creation_order.push_back(h);
    // The record is already registered here, so the procedure can use its own handle during
    // WM_CREATE. After a veto the normal teardown runs, so the procedure sees WM_DESTROY as well.
    if (send_message(h, WM_CREATE, 0, create_param) == -1) {
        destroy_window(h);
        return 0;
    }
    return h;
}

void destroy_window(Hwnd hwnd) {
    WindowRec* rec = find_rec(hwnd);
    if (!rec || rec->destroying) return;
    // Ends the recursion when a WM_DESTROY handler calls destroy_window for its own window again.
    rec->destroying = true;
    send_message(hwnd, WM_DESTROY, 0, 0);
    // Handles are collected first because destroying a child erases from g_windows, which could
    // invalidate the iterator of a loop over it. A child that is gone by its turn is skipped by
    // the check at the top.
    std::vector<Hwnd> children;
    for (const auto& [h, r] : g_windows)
        if (r.parent == hwnd) children.push_back(h);
    for (Hwnd c : children) destroy_window(c);
    kill_timers_of(hwnd);
    if (g_backend.destroyed) g_backend.destroyed(hwnd);
    if (g_focus == hwnd) g_focus = 0;
    g_windows.erase(hwnd);
    std::erase(g_creation_order, hwnd);
}

bool is_window(Hwnd hwnd) { return hwnd != 0 && find_rec(hwnd) != nullptr; }

Hwnd find_window(const std::string& class_name) {
    for (Hwnd h : g_creation_order) {
        const WindowRec* r = find_rec(h);
        if (r && !r->destroying && r->class_name == class_name) return h;
    }
    return 0;
}

Hwnd get_parent(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r ? r->parent : 0;
}

int get_control_id(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r ? r->id : 0;
}

Hwnd get_child_by_id(Hwnd parent, int id) {
    for (Hwnd h : g_creation_order) {
        const WindowRec* r = find_rec(h);
        if (r && r->parent == parent && r->id == id) return h;
    }
    return 0;
}

std::string get_window_class(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r ? r->class_name : std::string();
}

std::string get_window_text(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r ? r->text : std::string();
}

void set_window_text(Hwnd hwnd, const std::string& text) {
    WindowRec* r = find_rec(hwnd);
    if (!r) return;
    r->text = text;
    if (g_backend.set_text) g_backend.set_text(hwnd, text);
}

void enable_window(Hwnd hwnd, bool enable) {
    WindowRec* r = find_rec(hwnd);
    if (!r) return;
    r->enabled = enable;
    if (g_backend.enable) g_backend.enable(hwnd, enable);
}

bool is_window_enabled(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r && r->enabled;
}

void show_window(Hwnd hwnd, ShowCmd cmd) {
    WindowRec* r = find_rec(hwnd);
    if (!r) return;
    // SW_HIDE and SW_SHOW leave the minimized flag alone: a minimized window that is hidden and
    // shown again is still minimized.
    switch (cmd) {
    case SW_HIDE: r->visible = false; break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE: r->visible = true; r->minimized = true; break;
    case SW_SHOWNORMAL:
    case SW_RESTORE: r->visible = true; r->minimized = false; break;
    case SW_SHOW: r->visible = true; break;
    }
    if (g_backend.show) g_backend.show(hwnd, cmd);
}

bool is_window_visible(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r && r->visible;
}

bool is_minimized(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r && r->minimized;
}

void set_focus(Hwnd hwnd) {
    if (!is_window(hwnd)) return;
    g_focus = hwnd;
    if (g_backend.focus) g_backend.focus(hwnd);
}

Hwnd get_focus() { return is_window(g_focus) ? g_focus : 0; }

void set_window_data(Hwnd hwnd, int index, LParam value) {
    if (WindowRec* r = find_rec(hwnd)) r->data[index] = value;
}

LParam get_window_data(Hwnd hwnd, int index) {
    const WindowRec* r = find_rec(hwnd);
    if (!r) return 0;
    auto it = r->data.find(index);
    return it == r->data.end() ? 0 : it->second;
}

void* get_window_view(Hwnd hwnd) {
    const WindowRec* r = find_rec(hwnd);
    return r ? r->view : nullptr;
}

void set_window_view(Hwnd hwnd, void* view) {
    if (WindowRec* r = find_rec(hwnd)) r->view = view;
}

LResult call_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    return send_message(hwnd, message, wparam, lparam);
}

void set_view_backend(ViewBackend backend) { g_backend = std::move(backend); }

// Records the state without calling g_backend.show, so a change reported by the view layer is not
// sent back to it.
void note_minimized_state(Hwnd hwnd, bool minimized) {
    if (WindowRec* r = find_rec(hwnd)) r->minimized = minimized;
}

// ---- messages ----

bool post_message(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    // Handle 0 is accepted, but dispatch_message calls nothing for it, so the code that takes such
    // a message has to handle it.
    if (hwnd != 0 && !is_window(hwnd)) return false;
    Msg m;
    m.hwnd = hwnd;
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    m.time = get_tick_count();
    g_queue.push_back(std::move(m));
    return true;
}

bool post_message_text(Hwnd hwnd, unsigned message, WParam wparam, const std::string& text) {
    if (hwnd != 0 && !is_window(hwnd)) return false;
    Msg m;
    m.hwnd = hwnd;
    m.message = message;
    m.wparam = wparam;
    m.text = std::make_shared<const std::string>(text);
    // Points into the shared string, not into the caller's text. Copies of the Msg share that
    // string, so the pointer lasts as long as one of them does; a handler that needs the text
    // later must copy it.
    m.lparam = reinterpret_cast<LParam>(m.text->c_str());
    m.time = get_tick_count();
    g_queue.push_back(std::move(m));
    return true;
}

bool post_key_message(Hwnd hwnd, unsigned message, WParam vk, LParam lparam, const std::string& chars) {
    if (!post_message(hwnd, message, vk, lparam)) return false;
    if (!chars.empty()) g_queue.back().text = std::make_shared<const std::string>(chars);
    return true;
}

LResult send_message(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    WindowRec* r = find_rec(hwnd);
    if (!r || !r->proc || !*r->proc) return 0;
    std::shared_ptr<WndProc> proc = r->proc;  // the window may be destroyed inside
    return (*proc)(hwnd, message, wparam, lparam);
}

void post_quit_message(int exit_code) {
    g_quit_posted = true;
    g_quit_code = exit_code;
}

// The quit message comes up once every other message has been handled.
bool take_quit(Msg& msg) {
    if (!g_quit_posted) return false;
    g_quit_posted = false;
    msg = Msg{};
    msg.message = WM_QUIT;
    msg.wparam = static_cast<WParam>(g_quit_code);
    return true;
}

bool get_message(Msg& msg) {
    for (;;) {
        if (take_front(msg)) return true;
        if (take_quit(msg)) return false;
        // Qt may wake for events that post nothing, so the loop checks the queue and the quit flag
        // again before it blocks once more.
        process_qt_events(true);
    }
}

bool peek_message(Msg& msg) {
    process_qt_events_now_and_then();
    // Unlike get_message, this answers true for WM_QUIT, so the caller has to check msg.message.
    return take_front(msg) || take_quit(msg);
}

bool peek_waiting_message(Msg& msg) {
    if (!peek_message(msg)) return false;
    if (msg.message != WM_QUIT) return true;
    post_quit_message(static_cast<int>(msg.wparam));
    return false;
}

bool quit_posted() { return g_quit_posted; }

void translate_message(const Msg& msg) {
    if ((msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) || !msg.text) return;
    const unsigned char_msg = msg.message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    // The characters come next, ahead of anything posted later, as after a real key press.
    std::vector<Msg> chars;
    // Taken as unsigned bytes so that values above 127 do not turn negative: the text bytes 0xC3
    // 0xA9 give two messages with wparam 195 and 169.
    for (unsigned char c : *msg.text) {
        Msg m;
        m.hwnd = msg.hwnd;
        m.message = char_msg;
        m.wparam = c;
        m.lparam = msg.lparam;
        m.time = msg.time;
        chars.push_back(std::move(m));
    }
    // Inserted as one block to keep their order: with X waiting, the text ab makes the queue a, b,
    // X.
    g_queue.insert(g_queue.begin(), chars.begin(), chars.end());
}

namespace {
// Dispatches nest when a procedure runs its own loop, so the key text is a stack with one entry
// per running dispatch_message.
std::vector<std::shared_ptr<const std::string>> g_key_text_stack;
}

LResult dispatch_message(const Msg& msg) {
    if (msg.hwnd == 0 || !is_window(msg.hwnd)) return 0;
    const bool key = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    // Other messages push null, so that a message dispatched from within a key handler reads an
    // empty text instead of the outer key's. The pop brings the outer text back.
    g_key_text_stack.push_back(key ? msg.text : nullptr);
    const LResult r = send_message(msg.hwnd, msg.message, msg.wparam, msg.lparam);
    g_key_text_stack.pop_back();
    return r;
}

const std::string& current_key_text() {
    static const std::string none;
    if (g_key_text_stack.empty() || !g_key_text_stack.back()) return none;
    return *g_key_text_stack.back();
}

std::size_t queued_message_count() { return g_queue.size(); }

void reset_message_queue() {
    g_queue.clear();
    g_quit_posted = false;
    for (auto& [key, t] : g_timers) delete t.timer;
    g_timers.clear();
}

void wait_for_activity(int max_ms) {
    // A pending quit is not a reason to wake: the loop that ends on it is not this one.
    if (!g_queue.empty() || !QCoreApplication::instance()) return;
    // WaitForMoreEvents has no time limit of its own; the timeout of this unconnected timer is the
    // event that ends the wait.
    QTimer cap;
    cap.setSingleShot(true);
    cap.start(max_ms);
    process_qt_events(true);
}

void wait_for_fd(int fd, short events, int max_ms) {
    // Let Qt deliver what is ready first; then sleep in poll() on the one socket. The slice
    // is short so that input and timers are never held up noticeably.
    process_qt_events(false);
    if (!g_queue.empty()) return;
    // A max_ms of 500 sleeps 20 ms at most and 5 sleeps 5. The result of poll is not passed on, so
    // the caller has to look at its socket again and repeat.
    pollfd p{fd, events, 0};
    ::poll(&p, 1, std::min(max_ms, 20));
}

void run_modal_loop(const std::function<bool()>& done) {
    // done() is asked again after a dispatched message, not while get_message blocks, so whatever
    // makes it true needs a message to follow or the loop keeps waiting.
    while (!done()) {
        Msg m;
        if (!get_message(m)) {
            post_quit_message(static_cast<int>(m.wparam));
            return;
        }
        translate_message(m);
        dispatch_message(m);
    }
}

// ---- timers ----

bool set_timer(Hwnd hwnd, unsigned id, unsigned period_ms) {
    if (!is_window(hwnd)) return false;
    auto key = std::make_pair(hwnd, id);
    auto it = g_timers.find(key);
    if (it == g_timers.end()) {
        TimerRec rec;
        rec.timer = new QTimer();
        it = g_timers.emplace(key, rec).first;
        // The lambda captures the key and looks the record up on each timeout, so it holds no
        // iterator that an erase could leave dangling. Five timeouts before the message is taken
        // still queue one WM_TIMER.
        QObject::connect(it->second.timer, &QTimer::timeout, [hwnd, id] {
            auto t = g_timers.find({hwnd, id});
            if (t == g_timers.end() || t->second.pending) return;
            t->second.pending = true;
            post_message(hwnd, WM_TIMER, id, 0);
        });
    }
    it->second.timer->start(static_cast<int>(period_ms));
    return true;
}

bool kill_timer(Hwnd hwnd, unsigned id) {
    auto it = g_timers.find({hwnd, id});
    if (it == g_timers.end()) return false;
    delete it->second.timer;
    // A later set_timer with this id starts a record with pending false, so a message left in the
    // queue would allow two to wait.
    g_timers.erase(it);
    // A timer message already queued is withdrawn, as a killed timer delivers nothing.
    std::erase_if(g_queue, [&](const Msg& m) { return m.hwnd == hwnd && m.message == WM_TIMER && m.wparam == id; });
    return true;
}

bool timer_running(Hwnd hwnd, unsigned id) { return g_timers.count({hwnd, id}) != 0; }

std::size_t active_timer_count() { return g_timers.size(); }

std::uint32_t get_tick_count() { return now_ms(); }

std::size_t live_window_count() { return g_windows.size(); }
