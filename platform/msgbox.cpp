/*
 * Answers each box from the first source that can: the scripted answerer, else the presenter, else
 * the negative choice; every box is then recorded with its answer.
 */
#include "platform/msgbox.h"

#include <cstdio>

namespace {
BoxPresenter g_presenter;
BoxPresenter g_answerer;
std::vector<BoxRecord> g_shown;
std::size_t g_beeps = 0;
std::function<void()> g_beep_sound;
}  // namespace

// The low four bits choose the buttons and the icon lies above them: MB_YESNO | MB_ICONQUESTION is
// 0x24, masked to 4, which gives IDNO.
int negative_answer(unsigned flags) {
    switch (flags & 0x0F) {
    case MB_YESNO: return IDNO;
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    default: return IDOK;
    }
}

int message_box(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) {
    BoxRecord box{owner, text, caption, flags, 0};
    int answer = -1;
    if (g_answerer) {
        answer = g_answerer(box);
    } else if (g_presenter) {
        answer = g_presenter(box);
    }
    if (answer < 0) {
        // Nobody can see the box: say what it said and take its negative choice.
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        answer = negative_answer(flags);
    }
    box.answer = answer;
    // Recorded after the answer, so a box opened while this one waits comes earlier in the list.
    g_shown.push_back(box);
    return answer;
}

void message_beep() {
    ++g_beeps;
    if (g_beep_sound) g_beep_sound();
}

void set_beep_sound(std::function<void()> sound) { g_beep_sound = std::move(sound); }
void set_box_presenter(BoxPresenter presenter) { g_presenter = std::move(presenter); }
void set_box_answerer(BoxPresenter answerer) { g_answerer = std::move(answerer); }
const std::vector<BoxRecord>& shown_boxes() { return g_shown; }
void clear_shown_boxes() { g_shown.clear(); }
std::size_t beep_count() { return g_beeps; }
