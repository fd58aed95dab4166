// Message boxes whose text is a string-table entry with an optional argument.
#pragma once

#include "platform/window.h"

#include <cstddef>
#include <string>

// Kinds of show_message.
enum : int { MESSAGE_INFORMATION = 0, MESSAGE_QUESTION = 2 };

// Longest text a box shows (and longest string-table entry used).
inline constexpr std::size_t kMessageTextMax = 255;

// The text of entry string_id with arg: the first "%s" becomes arg ("  " when arg is
// empty); an entry without "%s" gets a non-empty arg appended; id 0 is arg alone.
// At most kMessageTextMax bytes, never cutting a UTF-8 sequence.
std::string compose_message_text(int string_id, const std::string& arg);

// Error box, caption string 102, stop icon; Retry/Cancel when retry. 1 only when retry is
// set and the user chose Retry, else 0.
int show_error(Hwnd owner, bool retry, int string_id, const std::string& arg = "");

// Caption string 101. MESSAGE_QUESTION: question icon with Yes/No, 1 on Yes, else 0.
// Any other kind: information icon with OK, result 0.
int show_message(Hwnd owner, int kind, int string_id, const std::string& arg = "");
