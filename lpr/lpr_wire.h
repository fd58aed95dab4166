// The acknowledgements of an RFC 1179 print server and the commands that ask for them.
// Every wait keeps the program's messages flowing.
#pragma once

#include "platform/window.h"

#include <cstdint>
#include <string>

// Answers of lpr_reply; only kLprAccepted counts as accepted.
enum : int { kLprAccepted = 1, kLprRefused = 0, kLprTimedOut = -7 };

// The longest server text kept.
inline constexpr std::size_t kLprReplyTextMax = 511;

// Waits for one acknowledgement on slot: a zero byte accepts; a line feed refuses, and
// `reply` then holds the printable characters the server sent before it; other bytes are
// ignored. A broken connection logs "lpr_reply: connection broken", posts WM_COMM_CLOSED
// to owner and refuses; silence until the time-out logs "lpr_reply: timeout".
int lpr_reply(Hwnd owner, int slot, std::string& reply);

// Writes the command and a line feed; the acknowledgement, or kLprRefused when a write failed.
int lpr_send_command(Hwnd owner, int slot, const std::string& command, std::string& reply);

// Reads and discards whatever the server has sent.
void lpr_drain(int slot);

// The acknowledgement time-out, 30000 ms unless a test sets a shorter one (0 restores it).
void lpr_set_reply_timeout_for_tests(std::uint32_t ms);
