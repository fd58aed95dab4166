// The program's local channel: one copy per desktop session. A second copy finds the first
// through a local socket in the user's runtime directory.
#pragma once

#include "platform/window.h"

#include <string>

std::string local_channel_path();
// True when another copy answers on the channel.
bool another_instance_running();
// Listens on the channel (replacing a stale socket left by a copy that crashed).
bool start_local_channel(Hwnd console);
void stop_local_channel();
