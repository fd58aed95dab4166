// The kill file editor, the thread dialog and the article search on the news window's open
// group: the window's side of their commands, and what the dialogs (views) ask of it.
#pragma once

#include "news/news_articles.h"
#include "news/threads.h"
#include "platform/window.h"

#include <functional>
#include <string>
#include <vector>

// Commands the thread dialog sends to the news window.
enum : int { NEWS_THREAD_READ = 4056, NEWS_THREADS_REMOVED = 4057, NEWS_THREADS_CLOSE = 4058 };
// The thread dialog's refresh command (the window sends it when the article list is rebuilt).
enum : int { THREADS_REFRESH = 12307 };

struct NewsToolHooks {
    // Dialog 120 for group, its new-subject and new-user fields preset; true when OK wrote the file.
    std::function<bool(Hwnd window, const std::string& group, const std::string& subject, const std::string& from)>
        edit_kill;
    // Creates the modeless thread dialog 123; 0 when it could not be made.
    std::function<Hwnd(Hwnd window)> create_threads;
    // Dialog 127, Article Search over the open group's stored articles.
    std::function<void(Hwnd window)> search;
};
NewsToolHooks& news_tool_hooks();

// The open group of the news window, nullptr when none.
const NewsGroup* news_open_group();
// Its threads over the fetched entries in state unread or read.
std::vector<NewsThread> news_open_threads();
// The fetched entries in state unread or read whose subject contains text (ASCII case ignored).
std::vector<std::size_t> news_entries_containing(const std::string& text);
// The entry of the selected article line (article list) or of the shown article; -1 when none.
long news_focus_entry();
// The thread dialog, 0 when there is none.
Hwnd news_thread_dialog();

// What the thread dialog hands over with its commands: the entries of the chosen thread
// (4056 reads the first; 4057 takes out every one) and the thread lines left (4057).
struct NewsThreadRequest {
    std::vector<std::size_t> entries;
    int lines_left = 0;
};
NewsThreadRequest& news_thread_request();
