// The batch download loop, its log, the merge into the session and the scheduled time.
#include "news/batch_download.h"

#include "news/article_reader.h"
#include "news/news_groups.h"
#include "news/news_store_paths.h"
#include "news/nntp_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

// Downloads the unread articles of the chosen groups one group at a time, reporting through
// optional callbacks and a log that may be closed. batch_run sets up a private copy of each group
// from the server and hands it to a GroupRun, which sends ARTICLE commands ahead and reads their
// replies in the same order. The flags and counters in BatchDownload are shared with the
// surroundings, which can set cancel or skip while a callback runs. Afterwards batch_merge_group
// may fold the new entries of the copy into the session's group.
template <class F, class... Args>
void call(const F& f, Args&&... args) {
    if (f) f(std::forward<Args>(args)...);
}

void log_text(BatchDownload& b, const std::string& text) {
    if (b.log) std::fputs(text.c_str(), b.log);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link under an article's name counts as a
    // file and the article is not fetched.
    return ::lstat(path.c_str(), &st) == 0;
}

// The reply to one ARTICLE command on the wire, stored under path. 0 stored, -1 the
// connection failed (or timed out), another value: not stored, the connection in step.
int receive_article(NntpLink& link, const std::string& path) {
    const int code = link.read_reply();
    if (code == -3) return -1;
    // Any other status has no text lines after it, so nothing must be skipped here and the next
    // read starts at the next reply.
    if (code != 220) return 358;
    return store_article_lines(link, path);
}

// Reads and drops the replies still on the wire after the loop stopped; false when the
// connection failed meanwhile.
bool drain(NntpLink& link, std::size_t in_flight) {
    for (; in_flight > 0; --in_flight) {
        const int code = link.read_reply();
        if (code == -3) return false;
        // Only 220 is followed by an article, whose lines must be read off before the next status
        // line can be found.
        if (code == 220 && !link.skip_reply()) return false;
    }
    return true;
}

// The decision for one table slot, made once before anything is sent. Sending and receiving both
// go by this flag; testing for the file again later could give another answer and pair replies
// with the wrong articles.
struct PlanItem {
    std::size_t entry;
    bool fetch;  // unread, and no file of that number yet
};

class GroupRun {
public:
    GroupRun(BatchDownload& b, NntpLink& link, NewsGroup& copy, std::string dir, const BatchDownloadView& view,
             bool& broken)
        : b_(b), link_(link), copy_(copy), dir_(std::move(dir)), view_(view), broken_(broken) {}

    // Builds the plan from the end of the table to its start, then handles it item by item. sent_
    // runs ahead of k in the same plan, so the next reply on the wire belongs to the next item
    // marked for fetching.
    void run() {
        const std::size_t slots = copy_.table.size();
        for (std::size_t j = slots; j-- > 0;) {
            const NewsArticle& a = copy_.table[j];
            plan_.push_back({j, a.state == ARTICLE_UNREAD && !file_exists(article_file_path(dir_, a.number))});
        }
        for (std::size_t k = 0; k < plan_.size(); ++k) {
            // Comes before the flags are tested, so a Skip or Cancel set by the message let
            // through acts before the next article.
            call(view_.route_one);
            if (b_.cancel || b_.skip || b_.give_up) {
                if (b_.skip) log_text(b_, "  Remaining articles skipped at user request\n");
                else if (b_.give_up) log_text(b_, "  Remaining articles unavailable\n");
                break;
            }
            // With 200 slots, entry 199 gives 1 * 100 / 200 = 0, entry 99 gives 50 and entry 0
            // gives 100. Items that need no fetch move the percentage too.
            b_.percent = static_cast<int>(std::min<std::size_t>(100, (slots - plan_[k].entry) * 100 / slots));
            if (!plan_[k].fetch) {
                redraw();
                continue;
            }
            if (!fetch(plan_[k].entry)) break;
        }
        // A stop by flag can leave replies on the wire, and the next group would read them as
        // answers to its own commands. Reaching the article limit leaves none, because the window
        // never exceeds the number still wanted.
        if (!broken_ && !drain(link_, in_flight_)) lose_connection();
        in_flight_ = 0;
    }

private:
    // One article; false when the group's count is reached.
    bool fetch(std::size_t entry) {
        top_up();
        const ArticleNumber number = copy_.table[entry].number;
        const int result = broken_ ? -1 : receive_article(link_, article_file_path(dir_, number));
        // The count is already 0 when top_up has just lost the connection, and an unsigned count
        // must not go below that.
        if (in_flight_ > 0) --in_flight_;
        if (result == -1 && !broken_) lose_connection();
        if (result == 0) {
            log_text(b_, "  Article " + std::to_string(number) + " downloaded\n");
            redraw();
            ++b_.downloaded;
            call(view_.count_text, std::to_string(b_.downloaded));
            return b_.downloaded < copy_.count;
        }
        log_text(b_, "  Article " + std::to_string(number) + " skipped - unavailable from server\n");
        // The 26th unavailable article sets give_up, which the loop in run sees before the next
        // item. After a lost connection the remaining fetches also end here, without touching the
        // link.
        if (++b_.unavailable > kBatchUnavailableMax) b_.give_up = true;
        return true;
    }

    // Sends the next commands of the plan while fewer than the window (and no more than
    // the articles still wanted) are on the wire.
    void top_up() {
        if (broken_) return;
        // With 3 articles wanted, 3 commands go out. If the first is stored, 2 are wanted and 2
        // are on the wire, so none is sent; if it was unavailable, 3 are still wanted and one more
        // goes out. The floor of 1 ensures that the current article's command is sent before its
        // reply is awaited.
        const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(copy_.count - b_.downloaded, 1));
        const std::size_t limit = std::min(kBatchWindow, wanted);
        std::vector<std::string> commands;
        while (in_flight_ + commands.size() < limit && sent_ < plan_.size()) {
            if (plan_[sent_].fetch) commands.push_back("ARTICLE " + std::to_string(copy_.table[plan_[sent_].entry].number));
            // Items without a fetch are stepped over as well, so no item is considered twice.
            ++sent_;
        }
        if (commands.empty()) return;
        if (!link_.send_pipelined(commands)) {
            lose_connection();
            return;
        }
        in_flight_ += commands.size();
    }

    void redraw() {
        // shown_ starts at -1, which no percentage equals, so the first value is always drawn and
        // repeats are dropped.
        if (b_.percent == shown_) return;
        shown_ = b_.percent;
        call(view_.progress, b_.percent);
    }

    void lose_connection() {
        // This is batch_run's own flag by reference, so it outlives the group and ends the batch
        // before the next one.
        broken_ = true;
        in_flight_ = 0;
        call(view_.connection_broken);
    }

    BatchDownload& b_;
    NntpLink& link_;
    NewsGroup& copy_;
    std::string dir_;
    const BatchDownloadView& view_;
    bool& broken_;
    std::vector<PlanItem> plan_;
    std::size_t sent_ = 0;
    std::size_t in_flight_ = 0;
    int shown_ = -1;
};

}  // namespace

bool BatchDownload::open_log(const std::string& savedir) {
    close_log();
    log_path = savedir + "/newsdl.log";
    // "w" empties an existing log, and "e" closes the descriptor in programs started by exec.
    log = std::fopen(log_path.c_str(), "we");
    return log != nullptr;
}

void BatchDownload::close_log() {
    if (log) std::fclose(log);
    log = nullptr;
}

// Each group that is reached calls group_done once, whether it was skipped or run, so the view's
// list stays in step. cancel is not cleared here: if it is already set, no group is started.
void batch_run(BatchDownload& b, NntpLink& link, std::vector<NewsGroup>& session, const std::vector<std::size_t>& chosen,
               const BatchOptions& options, const BatchDownloadView& view) {
    b.running = true;
    bool broken = false;
    for (const std::size_t index : chosen) {
        if (index >= session.size()) continue;
        if (b.cancel) {
            log_text(b, "Download cancelled\n");
            break;
        }
        if (broken || (view.connected && !view.connected())) {
            log_text(b, "Download aborted - Connection lost\n");
            break;
        }
        call(view.enable_skip, false);
        // These two belong to one group, so a skip does not carry over to the next.
        b.skip = b.give_up = false;
        NewsGroup copy;
        copy.name = session[index].name;
        if (!init_newsgroup_online(link, copy, options.article_limit)) {
            // A negative slot is treated as a lost connection and ends the batch at the next
            // group; otherwise only this group is passed over.
            if (link.slot() < 0) broken = true;
            log_text(b, "Newsgroup '" + copy.name + "' skipped on 'init_newsgroup' failure\n\n");
            call(view.group_done);
            continue;
        }
        const std::optional<std::string> dir = make_newsgroup_path(options.savedir, copy.name, true);
        if (copy.unread < 1 || !dir) {
            log_text(b, "Newsgroup '" + copy.name +
                            (copy.unread < 1 ? "' skipped - no unread articles\n\n"
                                             : "' skipped on 'make_newsgroup_path' failure\n\n"));
            call(view.group_done);
            continue;
        }
        log_text(b, "Newsgroup: " + copy.name + " - " + std::to_string(copy.unread) + " articles\n");
        call(view.group_text, copy.name + " (" + std::to_string(copy.unread) + ")");
        call(view.count_text, std::string());
        call(view.progress, -1);
        b.downloaded = b.unavailable = 0;
        b.percent = 0;
        call(view.enable_skip, true);
        GroupRun(b, link, copy, *dir, view, broken).run();
        log_text(b, "\n");
        call(view.group_done);
        // Messages let through meanwhile may have changed the session's array.
        if (!b.cancel && !b.skip && options.merge && index < session.size() && session[index].name == copy.name &&
            batch_merge_group(session[index], copy, options.savedir))
            call(view.session_changed);
    }
    log_text(b, "\nDownload Complete\n");
    b.close_log();
    b.running = false;
}

bool batch_merge_group(NewsGroup& s, const NewsGroup& copy, const std::string& savedir) {
    if (s.fetched == 0) {
        init_newsgroup_offline(savedir, s);
        return true;
    }
    if (!copy.has_table) return false;
    // Relies on ascending numbers: everything from the first number above s.last to the end counts
    // as new. With s.last 10 and a table of 8, 9, 11, 12, n is 2.
    const auto newer = std::find_if(copy.table.begin(), copy.table.end(),
                                    [&](const NewsArticle& a) { return a.number > s.last; });
    const auto n = static_cast<std::size_t>(copy.table.end() - newer);
    if (n == 0) return false;
    std::vector<NewsArticle> entries;
    if (s.has_table) {
        entries = s.table;
    } else {
        // A purged group keeps only its count of fetched entries, all read, up to its last.
        for (std::size_t i = s.fetched; i > 0; --i) {
            NewsArticle a;
            // With 3 fetched and last 10, i runs 3, 2, 1 and gives the numbers 8, 9, 10.
            a.number = s.last - static_cast<ArticleNumber>(i) + 1;
            a.state = ARTICLE_READ;
            entries.push_back(a);
        }
        if (!entries.empty()) s.first = entries.front().number;
        s.slot_count = entries.size();
    }
    entries.insert(entries.end(), newer, copy.table.end());
    s.table = std::move(entries);
    s.has_table = true;
    s.count = copy.count;
    s.last = copy.last;
    s.slot_count += n;
    s.unread += static_cast<std::int64_t>(n);
    s.all_fetched = false;
    s.sorted = false;
    // The table was replaced as a whole, so the index is rebuilt once table and counts are final.
    reindex(s);
    return true;
}

bool parse_schedule_time(const std::string& text, int& hour, int& minute) {
    int h = -1, m = -1;
    if (std::sscanf(text.c_str(), "%d:%d", &h, &m) != 2) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59) return false;
    // Written only after both numbers passed, so a refused text such as "24:00" leaves the
    // caller's time as it was.
    hour = h;
    minute = m;
    return true;
}

bool schedule_due(int hour, int minute, const std::tm& now) { return now.tm_hour == hour && now.tm_min >= minute; }
