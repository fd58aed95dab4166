// Shared state and steps of the news window's files (not for other subsystems).
#pragma once

#include "news/news_window.h"

#include <map>
#include <string>

namespace news_internal {

// The files that include this header share one object of each kind, so a step that changes the
// session changes it for the others too. A NewsGroup pointer into g_s.groups dangles once that
// vector reallocates, so look the group up again after adding groups.
extern NewsSession g_s;
// article_lines and numbers are matched by index: a line added to or removed from one needs the
// same change in the other, or a selection yields the wrong article number.
extern NewsPanes g_p;
// Starts with only button 9 enabled.
extern NewsToolbar g_tb;
// Indexing with an id the map lacks inserts it as false, so a lookup that must not add an item
// needs find.
extern std::map<int, bool> g_items;
extern Hwnd g_window;

NewsViewHooks& hooks();
void panes_changed();
void toolbar_changed();
void enable(int item, bool on);
void set_button(int button, bool on);
void set_status(const std::string& text);
void set_caption(const std::string& text);
void set_busy(bool busy);
bool online();
NewsGroup* group_at(int index);
std::string count_status(const NewsGroup& g);
void fill_group_list();
std::int64_t article_limit();
const std::string& savedir();

// news_list_commands.cpp
void reset_toolbar();
void show_group_list();
void subscribe_command();
void unsubscribe_command();
void reset_command();
void purge_all_command();
void purge_partial_command();
void show_articles_command();
void undelete_last_command();
void undelete_all_command();
void group_pane_notify(unsigned code);
void article_pane_notify(unsigned code);
void delete_command();
void mark_unread_command();
void open_group_message(std::size_t batch);
void fetch_message(std::size_t n, unsigned follow_up);
void first_done_message();
void more_done_message();
void show_stored_message();
void list_ready_message();
void rebuild_article_list(NewsGroup& g);
int line_of_number(ArticleNumber number);
long selected_entry(const NewsGroup& g);

// news_reading.cpp
void read_message();
void next_command();
void save_command(bool printing);
void followup_command();
void print_command();

// news_tool_commands.cpp
void edit_kill_command();
void search_command();
void show_threads_command();
void thread_read_command();
void threads_removed_command();
void threads_close_command();
void destroy_thread_dialog();
void refresh_thread_dialog();
bool thread_dialog_visible();

}  // namespace news_internal
