// Window tests of the news reader: dialogs answered by script.
#pragma once

#include "platform/dialog.h"
#include "tests/support/test_support.h"

#include <functional>
#include <utility>
#include <vector>

namespace newstest {

// Answers the dialogs in turn: each answer gets the dialog once its opening is done.
struct Dialogs {
    std::vector<std::pair<int, std::function<void(Hwnd)>>> answers;
    std::vector<int> seen;
    Dialogs() {
        set_dialog_hook([this](Hwnd dlg, int resource) {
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
    ~Dialogs() { set_dialog_hook(nullptr); }
    Dialogs& then(int resource, std::function<void(Hwnd)> f) {
        answers.emplace_back(resource, std::move(f));
        return *this;
    }
};

}  // namespace newstest
