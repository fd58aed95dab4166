// Routing of messages and the waits that keep them flowing.
#pragma once

#include "platform/window.h"

#include <cstdint>

// Translates (except for the FTP window itself) and dispatches one message; 1 when it
// belonged to one of the three main service windows.
int route_message(const Msg& msg);

// Waits count x 250 ms by the tick count, routing every message that arrives meanwhile;
// sleeps in the event loop when nothing is waiting.
void wait_quarter_seconds(unsigned count);
