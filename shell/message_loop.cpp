/*
 * Passes waiting messages to their windows and offers nested loops that keep doing so until a
 * condition, a deadline or a posted quit ends them.
 */
#include "shell/message_loop.h"

#include "shell/app.h"

#include <vector>

namespace {

bool addressed_to(const Msg& msg, ServiceKind kind) {
    // Without the zero test, a service that has no window would claim messages whose hwnd is 0.
    const Hwnd w = service_window(kind);
    return w != 0 && msg.hwnd == w;
}

}  // namespace

int route_message(const Msg& msg) {
    if (addressed_to(msg, ServiceKind::Ftp)) {
        // The FTP console reads raw key-downs; no character messages are made for it.
        dispatch_message(msg);
        return 1;
    }
    translate_message(msg);
    dispatch_message(msg);
    return addressed_to(msg, ServiceKind::Mail) || addressed_to(msg, ServiceKind::News) ? 1 : 0;
}

bool route_waiting_message() {
    Msg m;
    if (!peek_waiting_message(m)) return false;
    route_message(m);
    return true;
}

void route_messages_until(const std::function<bool()>& done, std::uint32_t deadline) {
    // The signed difference survives the counter's wrap: deadline 5 at tick 0xFFFFFFFB leaves 10.
    auto left = [deadline] { return static_cast<std::int32_t>(deadline - get_tick_count()); };
    while (!done() && (deadline == 0 || left() > 0)) {
        // Goes back to test done after each message, and looks for a quit only when none is
        // waiting.
        if (route_waiting_message()) continue;
        if (quit_posted()) return;
        wait_for_activity(deadline == 0 ? 100 : left());
    }
}

void wait_quarter_seconds(unsigned count) {
    std::uint32_t deadline = get_tick_count() + count * 250u;
    if (deadline == 0) deadline = 1;  // 0 means "no deadline"
    route_messages_until([] { return false; }, deadline);
}
