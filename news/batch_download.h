// The batch download: the unread articles of chosen groups into the article files of the
// store, newest first, with the log "newsdl.log" in the save directory, and the merge of
// what came into an off-line session's lists. Also the time of a scheduled start.
//
// The ARTICLE commands of a group are pipelined (RFC 3977 §3.5): a window of them is on
// the wire while the replies are read in order, so the round trip is paid once per window,
// not once per article. The order, the group's limit, the 25 unavailable articles and Skip
// and Cancel still act between two articles exactly as if they went one at a time: replies
// to commands sent ahead of a stop are read and dropped, never stored or logged.
#pragma once

#include "news/news_articles.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class NntpLink;

// More unavailable articles than this give a group up.
inline constexpr long kBatchUnavailableMax = 25;
// ARTICLE commands on the wire at once.
inline constexpr std::size_t kBatchWindow = 64;

// What the download shows and asks of its surroundings while it runs (all may be empty).
struct BatchDownloadView {
    std::function<void(const std::string&)> group_text;  // "%s (%d)" of the group started
    std::function<void(const std::string&)> count_text;  // articles stored so far ("" cleared)
    std::function<void(int percent)> progress;           // -1: the box cleared
    std::function<void(bool)> enable_skip;
    std::function<void()> group_done;                    // the first line of the group list goes
    std::function<void()> route_one;                     // one waiting window message through
    std::function<bool()> connected;                     // the news connection is still up
    std::function<void()> connection_broken;             // out of step (a time-out): close it
    std::function<void()> session_changed;               // a session group took new articles
};

struct BatchDownload {
    bool running = false;
    bool cancel = false;
    bool skip = false;
    bool give_up = false;
    int percent = 0;
    long downloaded = 0;
    long unavailable = 0;
    std::FILE* log = nullptr;
    std::string log_path;

    BatchDownload() = default;
    BatchDownload(const BatchDownload&) = delete;
    BatchDownload& operator=(const BatchDownload&) = delete;
    ~BatchDownload() { close_log(); }
    // Creates (rewrites) newsdl.log in savedir; false when it cannot be created.
    bool open_log(const std::string& savedir);
    void close_log();
};

struct BatchOptions {
    std::string savedir;
    std::int64_t article_limit = 500;
    bool merge = true;  // fold new articles into the session's groups (not for a scheduled run)
};

// Downloads the chosen groups (indices into session, in that order) and ends the log with
// "\nDownload Complete\n". The caller opened the log.
void batch_run(BatchDownload& b, NntpLink& link, std::vector<NewsGroup>& session, const std::vector<std::size_t>& chosen,
               const BatchOptions& options, const BatchDownloadView& view);

// Folds the newly downloaded numbers of copy (the group as the server has it) into the
// session's group s; true when s changed.
bool batch_merge_group(NewsGroup& s, const NewsGroup& copy, const std::string& savedir);

// ---- the scheduled start ----

// "%d:%d" with an hour 0..23 and a minute 0..59.
bool parse_schedule_time(const std::string& text, int& hour, int& minute);
// The set time has come: the same hour, and the minute reached. A time already passed in
// this hour is due at once; one in an earlier hour waits for the next day.
bool schedule_due(int hour, int minute, const std::tm& now);
