// Window tests of the news reader: dialogs answered by script, the session start dialog
// answered unless a test answers it itself.
#pragma once

#include "news/news_window.h"
#include "news/views/news_view.h"
#include "platform/dialog.h"
#include "shell/config.h"
#include "tests/support/dialog_script.h"
#include "tests/support/test_support.h"

#include <QListWidget>

#include <functional>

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

// The window's dialogs by script; Start News Session is answered unless the script waits
// for it, and then not counted as seen.
struct Dialogs : test::DialogScript {
    Dialogs()
        : DialogScript(
              [](Hwnd dlg, int resource) {
                  if (resource == 125) {
                      start_from_host_or_store(dlg);
                      return false;
                  }
                  return cancel(dlg, resource);
              },
              start_dialog_only) {}
};

// Posts a command to the news window and waits until until() holds and it is not busy.
inline bool news_command_done(int id, const std::function<bool()>& until) {
    post_message(news_window(), WM_COMMAND, static_cast<WParam>(id), 0);
    test::drain_queue();
    return test::pump_until([&] { return until() && !news_session().busy; }, 20000);
}

// Opens the window on-line and lists the articles of the first group, asking Retrieve
// Headers (13100) for all of them; dialogs stays the test's for what follows.
inline bool show_first_group_in_full(Dialogs& dialogs) {
    news_open_window(false);
    if (!news_command_done(NEWS_OPEN, [] { return news_session().view_state == 0; })) return false;
    news_view()->group_pane()->setCurrentRow(0);
    test::drain_queue();
    dialogs.then(13100, [](Hwnd dlg) {
        check_dlg_button(dlg, 13102, false);
        check_dlg_button(dlg, 13103, true);
        click_dlg_button(dlg, IDOK);
    });
    return news_command_done(NEWS_SHOW_ARTICLES, [] { return news_session().view_state == 1; });
}

// Closes the news window, when one is open, and waits until it has gone.
inline void close_news_window() {
    if (Hwnd w = news_window()) {
        post_message(w, WM_CLOSE, 0, 0);
        test::pump_until([] { return news_window() == 0; });
    }
}

}  // namespace newstest
