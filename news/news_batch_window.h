// The news window's side of the batch download: the modeless dialog "Download Articles"
// opened after the greeting of a scheduled or Download... session, its end (command 4061),
// and a close of the session or the window while the download loop runs.
#pragma once

#include "news/batch_download.h"
#include "platform/window.h"

#include <functional>

// What the views provide: the dialog (0 when it cannot be made), and a restored window
// showing a start dialog that waits hidden for its time.
struct NewsBatchHooks {
    std::function<Hwnd(Hwnd window)> open_dialog;
    std::function<void()> window_restored;
    std::function<void()> window_closing;  // a start dialog still open is cancelled
};
NewsBatchHooks& news_batch_hooks();

// The state of the download of the open dialog.
BatchDownload& news_batch_state();
Hwnd news_batch_dialog();
bool news_batch_running();

// The download as the dialog runs it over the session's groups and connection; the dialog
// passes what it shows.
void news_batch_run(const std::vector<std::size_t>& chosen, BatchDownloadView view);

// Window steps (news_window.cpp calls them).
void news_batch_start();      // the greeting of a batch or Download... session came
void news_batch_done();       // command 4061
void news_download_command(); // File Download... (4017)
// A close of the session (NEWS_CLOSE) or the window (WM_CLOSE) with the dialog open: a
// running download is cancelled and the close is made again once it has ended (true:
// wait for that); an idle dialog is cancelled at once (false: go on closing).
bool news_batch_defer_close(unsigned message);
void news_batch_window_restored();
