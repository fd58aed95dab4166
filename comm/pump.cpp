// The message pump of wait loops. A top-level pump hands out one message per call so the
// waiting operation checks its socket often; a pump nested inside a handler that the
// top-level pump dispatched empties the queue, so the inner wait cannot starve.
#include "comm/comm.h"

namespace {

bool g_pumping = false;

// False when the queue is empty or the quit message came up (posted again for the main loop).
bool dispatch_one() {
    Msg m;
    if (!peek_waiting_message(m)) return false;
    translate_message(m);
    dispatch_message(m);
    return true;
}

}  // namespace

void pump_messages() {
    if (g_pumping) {
        while (dispatch_one()) {
        }
        return;
    }
    g_pumping = true;
    dispatch_one();
    g_pumping = false;
}
