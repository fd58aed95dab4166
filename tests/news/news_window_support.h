// Window tests of the news reader: dialogs answered by script, the session start dialog
// answered unless a test answers it itself.
#pragma once

#include "news/news_window.h"
#include "platform/dialog.h"
#include "shell/config.h"
#include "tests/support/test_support.h"

#include <functional>
#include <utility>
#include <vector>

namespace newstest {

// Start News Session (125) unless a test answers it: from the server when a host is set,
// else from the stored articles.
inline void start_from_host_or_store(Hwnd dlg) {
    click_dlg_button(dlg, settings().news.host.empty() ? 12504 : 12501);
    click_dlg_button(dlg, IDOK);
    test::drain_queue();
}

inline void start_dialog_only(Hwnd dlg, int resource) {
    if (resource == 125) start_from_host_or_store(dlg);
}

// Answers the dialogs in turn: each answer gets the dialog once its opening is done.
struct Dialogs {
    std::vector<std::pair<int, std::function<void(Hwnd)>>> answers;
    std::vector<int> seen;
    Dialogs() {
        set_dialog_hook([this](Hwnd dlg, int resource) {
            if (resource == 125 && (answers.empty() || answers.front().first != resource)) {
                start_from_host_or_store(dlg);
                return;
            }
            seen.push_back(resource);
            if (answers.empty() || answers.front().first != resource) {
                end_dialog(dlg, 0);
                return;
            }
            auto answer = answers.front().second;
            answers.erase(answers.begin());
            answer(dlg);
            test::drain_queue();  // the clicks are messages of the dialog's own loop
        });
    }
    ~Dialogs() { set_dialog_hook(start_dialog_only); }
    Dialogs& then(int resource, std::function<void(Hwnd)> f) {
        answers.emplace_back(resource, std::move(f));
        return *this;
    }
};

// Posts a command to the news window and waits until until() holds and it is not busy.
inline bool news_command_done(int id, const std::function<bool()>& until) {
    post_message(news_window(), WM_COMMAND, static_cast<WParam>(id), 0);
    test::drain_queue();
    return test::pump_until([&] { return until() && !news_session().busy; }, 20000);
}

// Closes the news window, when one is open, and waits until it has gone.
inline void close_news_window() {
    if (Hwnd w = news_window()) {
        post_message(w, WM_CLOSE, 0, 0);
        test::pump_until([] { return news_window() == 0; });
    }
}

}  // namespace newstest
