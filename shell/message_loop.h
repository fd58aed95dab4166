// Routing of messages and the waits that keep them flowing.
#pragma once

#include "platform/window.h"

#include <cstdint>
#include <functional>

// Translates (except for the FTP window itself) and dispatches one message; 1 when it
// belonged to one of the three main service windows.
int route_message(const Msg& msg);

// Routes one waiting message; false when none waits (or the quit message, left posted).
bool route_waiting_message();

// Routes waiting messages, sleeping in the event loop while there are none, until done()
// or the quit message (posted again for the main loop). With a deadline (tick count, 0 for
// none) it also stops there and never sleeps past it.
void route_messages_until(const std::function<bool()>& done, std::uint32_t deadline = 0);

// Waits count x 250 ms by the tick count, routing every message that arrives meanwhile;
// sleeps in the event loop when nothing is waiting.
void wait_quarter_seconds(unsigned count);
