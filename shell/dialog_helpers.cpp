#include "shell/dialog_helpers.h"

#include "platform/msgbox.h"
#include "platform/strings.h"

namespace {

constexpr int kMessageCaption = 101;
constexpr int kErrorCaption = 102;

// Cuts text to at most max bytes, backing off so no UTF-8 sequence is split.
std::string cut_text(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

std::string compose_message_text(int string_id, const std::string& arg) {
    if (string_id == 0) return cut_text(arg, kMessageTextMax);
    std::string text = cut_text(load_string(string_id), kMessageTextMax);
    // Only the first "%s" is filled in; the entry is never used as a format, so a '%' in
    // the argument (a server's reply, a file name) stays literal.
    const std::size_t slot = text.find("%s");
    if (slot != std::string::npos)
        text.replace(slot, 2, arg.empty() ? std::string("  ") : arg);
    else
        text += arg;
    return cut_text(std::move(text), kMessageTextMax);
}

int show_error(Hwnd owner, bool retry, int string_id, const std::string& arg) {
    const unsigned flags = MB_ICONSTOP | (retry ? MB_RETRYCANCEL : MB_OK);
    const int answer = message_box(owner, compose_message_text(string_id, arg),
                                   load_string(kErrorCaption), flags);
    return retry && answer == IDRETRY ? 1 : 0;
}

int show_message(Hwnd owner, int kind, int string_id, const std::string& arg) {
    const bool question = kind == MESSAGE_QUESTION;
    const unsigned flags = question ? (MB_YESNO | MB_ICONQUESTION) : (MB_OK | MB_ICONINFORMATION);
    const int answer = message_box(owner, compose_message_text(string_id, arg),
                                   load_string(kMessageCaption), flags);
    return question && answer == IDYES ? 1 : 0;
}
