// The news window (class InetNewsWndClass): the session record, its state machine, the
// commands of the "NNTP" menu, the toolbar and the keys, and the private messages that
// chain the long operations. The panes are models here; the views draw them.
#pragma once

#include "news/article_reader.h"
#include "news/news_articles.h"
#include "news/news_groups.h"
#include "news/nntp_line.h"
#include "platform/window.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum : unsigned {
    WM_NEWS_OPEN_GROUP = 1606,
    WM_NEWS_SHOW_STORED = 1607,
    WM_NEWS_LIST_READY = 1608,
    WM_NEWS_READ = 1609,
    WM_NEWS_NEXT = 1610,
    WM_NEWS_MORE = 1611,
    WM_NEWS_FETCH = 1615,
    WM_NEWS_MORE_DONE = 1616,
    WM_NEWS_FIRST_DONE = 1617,
    WM_NEWS_REFILL = 1618,
    WM_INITMENU = 0x0116,
};

// Menu and toolbar commands.
enum : int {
    NEWS_OPEN = 4011, NEWS_CLOSE = 4012, NEWS_COLOR_FORE = 4014, NEWS_COLOR_BACK = 4015, NEWS_DOWNLOAD = 4017,
    NEWS_EXIT = 4018, NEWS_HELP = 4019, NEWS_COPY = 4021, NEWS_FONT = 4031, NEWS_PRINTER = 4032,
    NEWS_PRINTER_FONT = 4033, NEWS_SHOW_GROUPS = 4041, NEWS_SUBSCRIBE = 4042, NEWS_UNSUBSCRIBE = 4043,
    NEWS_RESET = 4044, NEWS_PURGE_ALL = 4045, NEWS_PURGE_PARTIAL = 4046, NEWS_EDIT_KILLFILE = 4047,
    NEWS_SHOW_ARTICLES = 4051, NEWS_SHOW_THREADS = 4052, NEWS_UNDELETE_LAST = 4053, NEWS_UNDELETE_ALL = 4054,
    NEWS_SEARCH = 4055, NEWS_POST = 4059, NEWS_BATCH_DONE = 4061,
    NEWS_GROUP_PANE = 4080, NEWS_ARTICLE_PANE = 4081, NEWS_READ = 4082, NEWS_NEXT = 4083, NEWS_DELETE = 4084,
    NEWS_MARK_UNREAD = 4085, NEWS_SAVE = 4086, NEWS_FOLLOWUP = 4087, NEWS_PRINT = 4088,
};

enum NewsMode { NEWS_ONLINE = 0, NEWS_BATCH = 1, NEWS_OFFLINE = 2 };
enum NewsStartChoice { START_NONE = 0, START_OFFLINE = 1, START_DOWNLOAD = 2, START_SCHEDULE = 4, START_ONLINE = 5 };

// The panes as the views show them.
struct NewsPanes {
    std::vector<std::string> group_lines;
    int group_selection = -1;
    int group_top = 0;
    std::vector<std::string> article_lines;
    std::vector<ArticleNumber> numbers;  // the hidden number list, line by line
    int article_selection = -1;
    bool article_list_shown = false;     // else the group list pane
    std::string article_text;
    std::string status = "No Session";
};

// Toolbar buttons 0..9, left to right.
struct NewsToolbar {
    std::array<bool, 10> enabled{false, false, false, false, false, false, false, false, false, true};
    bool threads = false;  // button 0 shows threads (4052) instead of articles (4051)
    bool next = false;     // button 3 reads the next article (4083) instead of the selected one
    int command(int button) const;
};

struct NewsSession {
    int slot = -1;
    bool connected = false;
    bool own_close = false;
    bool busy = false;
    std::uint32_t close_grace = 0;  // deadline armed by a close request while busy (0: none)
    bool close_grace_armed = false;
    int mode = NEWS_ONLINE;
    int start_choice = START_NONE;
    int view_state = -1;
    int current_group = -1;
    int selected_group = -1;
    int group_top = 0;
    ArticleNumber last_deleted = 0;
    int post_kind = 0;
    std::size_t header_batch = 50;
    bool display_allocated = false;
    std::vector<NewsGroup> groups;
    ArticleDisplay display;
    NntpLink link;
    ServerFeatures features;
    int shown_line = -1;  // the article list line of the article shown (view state 3)
    bool ever_opened = false;
    std::vector<std::string> temp_files;  // "nws" files of prints and followups, deleted at the end
};

// What the news engine asks of the views. Unset hooks mean: nothing to show, the
// dialog is cancelled (as for a dialog nobody can see).
struct NewsViewHooks {
    std::function<void(Hwnd window, bool minimized)> create_view;
    std::function<void()> panes_changed;
    std::function<void()> toolbar_changed;
    std::function<void(int item, bool enabled)> enable_item;
    std::function<void(const std::string& caption)> caption_changed;
    // Dialog 104 (Newsgroup Selection); true when it ended with OK.
    std::function<bool(Hwnd window)> select_groups;
    // Dialog 13100: the batch size chosen (0: cancelled); remaining = headers not fetched yet.
    std::function<std::size_t(Hwnd window, std::size_t remaining)> header_batch;
    // Dialog 105: n of "Purge all but last" (0: cancelled).
    std::function<long(Hwnd window, const std::string& group, std::size_t slot_count)> purge_partial;
    // The save dialog "Save News Article As": the chosen path, none when cancelled.
    std::function<std::optional<std::string>(Hwnd window, const std::string& default_name)> save_as;
    std::function<bool(const std::string& text)> print_text;
    std::function<bool(const std::string& path)> print_file;
    std::function<void(const std::string& text)> copy_text;
    // The commands the views carry out themselves (font, colours, printer, help).
    std::function<void(Hwnd window, int command)> menu_command;
    // The start dialog of a session: the choice (0 cancelled). Unset: on line when a host is
    // set, else from the stored articles.
    std::function<int(Hwnd window)> start_dialog;
    // The post dialog (kind 1 new, 2 followup, with the quoted source file and subject).
    std::function<void(Hwnd window, int kind, const std::string& source, const std::string& subject)> post;
    std::function<void(int request, const std::string& path)> viewer;
    // The window's place and size when it is not minimized.
    std::function<bool(int& x, int& y, int& width, int& height)> geometry;
};
NewsViewHooks& news_view_hooks();

// ---- the window ----

Hwnd news_open_window(bool minimized);
Hwnd news_window();
bool news_is_connected();
bool news_is_pane(Hwnd hwnd);
NewsSession& news_session();
const NewsPanes& news_panes();
const NewsToolbar& news_toolbar();
// The menu items' state as the engine set it (the views mirror it).
bool news_item_enabled(int item);
LResult news_window_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam);

// ---- pieces the dialogs use ----

// Group table path in the data directory.
std::string news_group_table_path();
// Subscribes to the names (dialog 104's OK): the store, and with a session open the
// group array and its list pane.
void news_subscribe(const std::vector<std::string>& names);
// Opens the news connection for a dialog's download and waits for it (at most 60 s),
// reading the greeting. 1 up, 0 failed (error shown), -1 refused greeting (352 shown).
int news_connect_and_wait(Hwnd owner);
void news_close_connection();
// Tests shorten the 5000 ms after which a second close request ends a busy window.
void news_set_close_grace_for_tests(std::uint32_t ms);
// The view reports a pane selection (platform list box of a pane).
void news_select_group_line(int index);
void news_select_article_line(int index);
