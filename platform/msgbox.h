// Message boxes with a test hook.
//
// The widget layer installs a presenter that shows a real box (inside a loop that keeps the
// program's queue flowing). Where no one can see it (no presenter, or Qt's offscreen
// platform) a box is answered with its negative choice and its text goes to standard error,
// so a headless program never hangs on a question. Tests install an answerer and read back
// every box that was shown.
#pragma once

#include "platform/window.h"

#include <functional>
#include <string>
#include <vector>

enum : unsigned {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNOCANCEL = 0x03,
    MB_YESNO = 0x04,
    MB_RETRYCANCEL = 0x05,
    MB_ICONSTOP = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

struct BoxRecord {
    Hwnd owner = 0;
    std::string text;
    std::string caption;
    unsigned flags = 0;
    int answer = 0;
};

int message_box(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags);
void message_beep();

// The negative answer of a box: No, Cancel, or OK for a box with only OK.
int negative_answer(unsigned flags);

using BoxPresenter = std::function<int(const BoxRecord&)>;
// Widget layer: shows the box for real. Returns < 0 when it cannot (headless).
void set_box_presenter(BoxPresenter presenter);
// Tests: answer every box by script (the answer is recorded with the box).
void set_box_answerer(BoxPresenter answerer);
const std::vector<BoxRecord>& shown_boxes();
void clear_shown_boxes();
std::size_t beep_count();
// Widget layer: the sound of a beep.
void set_beep_sound(std::function<void()> sound);
