// Dialogs answered by script in window tests: each answer, in turn, gets its dialog once the
// dialog's opening is done; the dialogs that came are recorded.
#pragma once

#include "platform/dialog.h"
#include "tests/support/test_support.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace test {

class DialogScript {
public:
    // What becomes of a dialog no answer waits for; true when it counts as seen.
    using Unanswered = std::function<bool(Hwnd dlg, int resource)>;

    static bool cancel(Hwnd dlg, int) {
        end_dialog(dlg, 0);
        return true;
    }
    static bool leave_open(Hwnd, int) { return true; }

    // after: the hook put back when the script ends.
    explicit DialogScript(Unanswered unanswered = cancel, DialogHook after = nullptr)
        : after_(std::move(after)) {
        set_dialog_hook([this, unanswered = std::move(unanswered)](Hwnd dlg, int resource) {
            opened[resource] = dlg;
            if (answers_.empty() || answers_.front().first != resource) {
                if (unanswered(dlg, resource)) seen.push_back(resource);
                return;
            }
            seen.push_back(resource);
            auto answer = std::move(answers_.front().second);
            answers_.erase(answers_.begin());
            answer(dlg);
            drain_queue();  // the clicks are messages of the dialog's own loop
        });
    }
    ~DialogScript() { set_dialog_hook(after_); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    DialogScript& then(int resource, std::function<void(Hwnd)> answer) {
        answers_.emplace_back(resource, std::move(answer));
        return *this;
    }
    // Every answer has been given.
    bool done() const { return answers_.empty(); }

    std::vector<int> seen;
    std::map<int, Hwnd> opened;  // the last dialog of each resource

private:
    std::vector<std::pair<int, std::function<void(Hwnd)>>> answers_;
    DialogHook after_;
};

}  // namespace test
