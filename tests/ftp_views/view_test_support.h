// Driving the FTP window's view in tests: the widget platform and both FTP registrations,
// the test environment of the engine tests, scripted dialog answers and real key events.
#pragma once

#include "ftp/views/ftp_console_view.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ftpviewstest {

class FtpViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A fresh environment with these inet.ini lines (the one made by SetUp has none).
    void restart(const std::string& extra_ini);
    Hwnd open_window();
    FtpConsoleView* view() const { return ftp_console_view(); }
    // Chooses a menu item and waits until the window is back at its idle prompt.
    bool choose(int command, int timeout_ms = 20000);

    std::optional<ftptest::FtpEnv> env;
    Hwnd window = 0;
};

// Answers the dialogs as they come up: one scripted answer per dialog, in order, each for
// the resource it names. The answer must end the dialog (press a button).
class DialogAnswers {
public:
    DialogAnswers();
    ~DialogAnswers();
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;
    DialogAnswers& then(int resource, std::function<void(Hwnd)> answer);
    std::vector<int> seen;  // every dialog shown, by resource
    bool all_used() const { return answers_.empty(); }

private:
    std::deque<std::pair<int, std::function<void(Hwnd)>>> answers_;
};

// What a person does in a dialog: each step is handled (its notifications delivered)
// before the next.
void press(Hwnd dlg, int id);
void type_into(Hwnd dlg, int id, const std::string& text);
void select_names(Hwnd dlg, int list, const std::vector<std::string>& names);
std::vector<std::string> list_names(Hwnd dlg, int list);
// The prompt dialog (1010) answered with text and OK.
std::function<void(Hwnd)> answer_prompt(const std::string& text);

// Key presses on the FTP screen widget, as the desktop delivers them.
void press_keys(QWidget* target, const std::string& text);
void press_enter(QWidget* target);

// Routes messages as the program's main loop does until cond() or the time runs out.
bool route_until(const std::function<bool()>& cond, int timeout_ms = 10000);

}  // namespace ftpviewstest
