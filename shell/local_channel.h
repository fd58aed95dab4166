// The program's local channel: service "inet", topic "tnstart", on a local socket in the
// user's private runtime directory. Other programs of the same user talk to it line by line
// (LF-ended, at most 512 bytes each):
//   initiate inet tnstart   -> ack inet tnstart       (the conversation starts)
//   initiate inet <other>   -> nothing
//   execute <text>          -> ack 0x8000 <text>      (acknowledged, not acted on)
//   terminate               -> terminate, then the channel closes the connection
// Anything else, a longer line or a line before the initiate ends that connection only.
// A second copy of the program finds the first through it (one copy per desktop session).
#pragma once

#include "platform/window.h"

#include <cstddef>
#include <string>

constexpr std::size_t kChannelLineLimit = 512;

// The socket's path, or "" when the user has no private runtime directory.
std::string local_channel_path();
// True when a copy of the program of this same user answers on the channel.
bool another_instance_running();
// Listens on the channel. A socket file in the way that no copy of ours answers on (left by
// a copy that crashed, or someone else's) is replaced, and the console is told. False (with
// one console line) when the program has to run without the channel.
bool start_local_channel(Hwnd console);
void stop_local_channel();
// Connections open on the channel now.
std::size_t local_channel_connections();
