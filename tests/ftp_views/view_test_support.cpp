/*
 * Sets up and drives the FTP window for tests. The suite installs the widget platform and
 * registrations once, and each test then gets a fresh environment and an empty message queue.
 * Helpers that act on dialogs drain the queue before they return, so a step's notifications are
 * handled before the next step. Scripted answers run from the dialog hook, which TearDown clears
 * before the window goes away.
 */
#include "tests/ftp_views/view_test_support.h"

#include "ftp/ftp_session.h"
#include "ftp/register.h"
#include "ftp/views/register_views.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/msgbox.h"
#include "platform/qt_views.h"
#include "shell/app.h"
#include "shell/message_loop.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <cctype>

namespace ftpviewstest {

void FtpViewTest::SetUpTestSuite() {
    install_widget_platform();
    ftp_client_register();
    ftp_views_register();
}

void FtpViewTest::SetUp() {
    reset_message_queue();
    clear_shown_boxes();
    env.emplace();
}

// The environment goes first, then a console window that is still open. The drain lets messages
// posted by that destruction run before timers and windows are counted, so a nonzero count means a
// leak.
void FtpViewTest::TearDown() {
    set_dialog_hook(nullptr);
    env.reset();
    if (is_window(app().console)) destroy_window(app().console);
    test::drain_queue();
    EXPECT_EQ(active_timer_count(), 0u);
    EXPECT_EQ(live_window_count(), 0u);
}

// Leaves window as it was; call open_window() again to get the new handle.
void FtpViewTest::restart(const std::string& extra_ini) {
    env.reset();
    env.emplace(extra_ini);
}

Hwnd FtpViewTest::open_window() {
    window = env->open_window();
    test::drain_queue();
    return window;
}

// Each of the two waits gets the full timeout, so the default can take up to 40 seconds. The drain
// between them keeps the second wait from seeing the idle state that preceded the command.
bool FtpViewTest::choose(int command, int timeout_ms) {
    if (!ftptest::wait_idle(timeout_ms)) return false;
    if (!choose_menu_item(window, command)) return false;
    test::drain_queue();
    return ftptest::wait_idle(timeout_ms);
}

DialogAnswers::DialogAnswers() {
    // The hook holds this object's address, which is why the class can't be copied.
    set_dialog_hook([this](Hwnd dlg, int resource) {
        seen.push_back(resource);
        // A dialog out of turn is recorded in seen but gets no answer, and the expected answer
        // stays at the front, so all_used() remains false.
        if (answers_.empty() || answers_.front().first != resource) return;
        // Taken off the queue before it runs: pressing a button may open another dialog and
        // re-enter this hook, which must then find the next answer in front.
        auto answer = std::move(answers_.front().second);
        answers_.pop_front();
        answer(dlg);
    });
}

DialogAnswers::~DialogAnswers() { set_dialog_hook(nullptr); }

DialogAnswers& DialogAnswers::then(int resource, std::function<void(Hwnd)> answer) {
    answers_.emplace_back(resource, std::move(answer));
    return *this;
}

void press(Hwnd dlg, int id) {
    EXPECT_TRUE(is_dlg_item_enabled(dlg, id)) << "button " << id << " is disabled";
    click_dlg_button(dlg, id);
    test::drain_queue();
}

void type_into(Hwnd dlg, int id, const std::string& text) {
    set_dlg_item_text(dlg, id, text);
    // Posts the notification that typing would cause, so the dialog reacts to the new text.
    post_message(dlg, WM_COMMAND, make_command(id, EN_CHANGE), 0);
    test::drain_queue();
}

void select_names(Hwnd dlg, int list, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const int index = list_find(dlg, list, name);
        EXPECT_GE(index, 0) << name << " is not listed";
        if (index >= 0) list_set_selected(dlg, list, index, true);
    }
    test::drain_queue();
}

std::vector<std::string> list_names(Hwnd dlg, int list) {
    std::vector<std::string> names;
    for (int i = 0; i < list_count(dlg, list); ++i) names.push_back(list_text(dlg, list, i));
    return names;
}

std::function<void(Hwnd)> answer_prompt(const std::string& text) {
    // Copies the text, because the script runs the function long after the argument is gone.
    return [text](Hwnd dlg) {
        type_into(dlg, 10102, text);
        press(dlg, 1);
    };
}

namespace {

Qt::Key key_of(char c) {
    // The character functions are undefined for negative char values.
    const unsigned char u = static_cast<unsigned char>(c);
    // Both cases give the same key: 'c' and 'C' are Key_A + 2. The case survives in the event's
    // text.
    if (std::isalpha(u)) return static_cast<Qt::Key>(Qt::Key_A + (std::toupper(u) - 'A'));
    if (std::isdigit(u)) return static_cast<Qt::Key>(Qt::Key_0 + (u - '0'));
    if (c == ' ') return Qt::Key_Space;
    return Qt::Key_unknown;
}

void send_key(QWidget* target, Qt::Key key, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &up);
}

}  // namespace

void press_keys(QWidget* target, const std::string& text) {
    // One key per byte, read as Latin-1, so text should stay within that set.
    for (char c : text) send_key(target, key_of(c), QString(QChar::fromLatin1(c)));
}

void press_enter(QWidget* target) { send_key(target, Qt::Key_Return, QStringLiteral("\r")); }

bool route_until(const std::function<bool()>& cond, int timeout_ms) {
    route_messages_until(cond, get_tick_count() + static_cast<std::uint32_t>(timeout_ms));
    // Asks once more after routing, so cond must bear repeated calls.
    return cond();
}

}  // namespace ftpviewstest
