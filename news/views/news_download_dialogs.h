// The dialogs of a session's start and of the batch download: "Start News Session" (125,
// modal, waits on its timer for a scheduled time) and "Download Articles" (124, modeless).
#pragma once

#include "platform/window.h"

#include <ctime>
#include <functional>

// The start choice (5 server, 1 stored articles, 4 scheduled once its time came), 0 cancelled.
int news_start_dialog(Hwnd window);
Hwnd news_open_batch_dialog(Hwnd window);
// The start dialog waiting hidden for its time is shown again.
void news_show_waiting_start_dialog();
void news_download_dialogs_register();

// Tests shorten the minute between two looks at the clock, and set the clock.
void news_set_schedule_tick_for_tests(unsigned ms);
void news_set_schedule_clock_for_tests(std::function<std::time_t()> clock);
