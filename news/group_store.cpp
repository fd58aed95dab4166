// The newsgroup list store on SQLite.
#include "news/group_store.h"

#include "log/console_log.h"
#include "news/nntp_line.h"
#include "shell/dialog_helpers.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <ctime>

namespace {

// Keeps newsgroup names, each with a YES or NO subscription and a text id, in a SQLite table
// reached through one shared connection. A new server list is loaded in a single transaction:
// begin_list makes a working table, ListWriter fills it, merge_and_sort carries the subscriptions
// over and rebuilds the live table, and finish commits or rolls back. The subscription and listing
// calls work on the live table and need a successful group_store_start first; without it they
// return false or nothing.
sqlite3* g_db = nullptr;
std::string g_path;

constexpr long kBlock = 400;

void report(const char* what) {
    const std::string text = std::string("Database Error:\t") + (g_db ? sqlite3_errmsg(g_db) : what) +
                             "\nCategory:\t" + std::to_string((g_db ? sqlite3_errcode(g_db) : 0) >> 8) +
                             "\nCode:\t" + std::to_string((g_db ? sqlite3_extended_errcode(g_db) : 0) & 0xFF) + "\n";
    console_log(std::string("group_store: ") + what + ": " + (g_db ? sqlite3_errmsg(g_db) : ""));
    show_error(0, false, 0, text);
}

// Runs several statements separated by semicolons and stops at the first that fails. Outside a
// transaction, those before it stay done.
bool exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(g_db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    console_log(std::string("group_store: ") + (err ? err : "error"));
    // The message was allocated by SQLite and must be released with its own function; null is
    // allowed.
    sqlite3_free(err);
    return false;
}

// Owns one prepared statement and finalizes it at the end of its scope. A failed prepare, or no
// open database, leaves it null, so callers test it before they bind or step.
struct Statement {
    sqlite3_stmt* s = nullptr;
    explicit Statement(const char* sql) {
        if (g_db && sqlite3_prepare_v2(g_db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return s != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as the result of
    // group_id may be passed.
    void bind(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    int step() { return sqlite3_step(s); }
    // A statement that has been stepped refuses new bindings until it is reset, so loops call this
    // after each row they write.
    void reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(s, col);
        // Copied because SQLite's pointer is good only until the next step or reset. NULL becomes
        // an empty string.
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
                 : std::string();
    }
};

std::string group_id(unsigned long n) {
    char buf[32];
    // 7 becomes "00000007". Ids are compared as text, so this must keep the same form as the
    // printf('%08d') in set_subscribe.
    std::snprintf(buf, sizeof buf, "%08lu", n);
    return buf;
}

bool table_present() {
    Statement q("SELECT 1 FROM sqlite_master WHERE type='table' AND name='groups'");
    return q && q.step() == SQLITE_ROW;
}

bool set_subscribe(const std::string& name, const char* value) {
    if (!g_db) return false;
    Statement q("UPDATE groups SET subscribe=?1 WHERE groupname=?2");
    if (!q) {
        report("update");
        return false;
    }
    q.bind(1, value);
    q.bind(2, name);
    if (q.step() != SQLITE_DONE) {
        report("update");
        return false;
    }
    // sqlite3_changes counts matched rows even if the value was the same, so 0 means that this
    // exact name is absent. For "NO" that still counts as success.
    if (sqlite3_changes(g_db) == 0 && std::string(value) == "YES") {
        // A name the table does not hold yet (no list downloaded) is still subscribed.
        Statement ins("INSERT INTO groups(groupname, subscribe, groupid) "
                      "VALUES(?1, 'YES', (SELECT printf('%08d', count(*)) FROM groups))");
        if (!ins) return false;
        ins.bind(1, name);
        return ins.step() == SQLITE_DONE;
    }
    return true;
}

// The LIST line's name: up to its first blank.
std::string name_of(const std::string& line) {
    const std::size_t blank = line.find_first_of(" \t");
    return blank == std::string::npos ? line : line.substr(0, blank);
}

// Numbers the names from 0 in the order they come, so counter ends as the first unused id. The
// insert is prepared on construction, so begin_list must have made the table already. progress is
// held by reference and must outlive the writer.
struct ListWriter {
    Statement insert{"INSERT INTO grplist(groupname, subscribe, groupid) VALUES(?1, 'NO', ?2)"};
    unsigned long counter = 0;
    bool failed = false;
    const std::function<void(const std::string&)>& progress;
    explicit ListWriter(const std::function<void(const std::string&)>& p) : progress(p) {}
    void add(const std::string& line) {
        const std::string name = name_of(line);
        // An empty line, or one that starts with a blank, uses up no id.
        if (name.empty()) return;
        // After a failed insert the rest is only counted, so the caller can still read the
        // server's reply to its end and keep the connection in step.
        if (!failed) {
            insert.bind(1, name);
            insert.bind(2, group_id(counter));
            failed = insert.step() != SQLITE_DONE;
            insert.reset();
        }
        ++counter;
        // The mask holds for the counts 48 to 63, 112 to 127 and so on, which is 16 calls in every
        // 64 names.
        if ((counter & 0x30) == 0x30 && progress) progress("Groups retrieved " + std::to_string(counter));
    }
};

bool begin_list() {
    // IMMEDIATE takes the write lock now, so another writer is met here and not halfway through
    // the list.
    return exec("BEGIN IMMEDIATE") &&
           exec("DROP TABLE IF EXISTS grplist;"
                "CREATE TABLE grplist(groupname TEXT, subscribe TEXT, groupid TEXT)");
}

// Subscriptions carry over with their ids; a subscribed group the server no longer lists
// is kept rather than silently dropped. (Its statements end before the tables are swapped.)
bool carry_subscriptions(unsigned long next_id) {
    // Each subscribed group gets its old id back, and the new row that held this id moves to a
    // fresh one. With 100 names listed (ids 0 to 99) and an old id of 7, row 7 moves to 100 and
    // the subscribed name then takes 7.
    Statement old("SELECT groupname, groupid FROM groups WHERE subscribe='YES' ORDER BY rowid");
    Statement move("UPDATE grplist SET groupid=?1 WHERE groupid=?2");
    Statement take("UPDATE grplist SET groupid=?1, subscribe='YES' WHERE groupname=?2");
    Statement keep("INSERT INTO grplist(groupname, subscribe, groupid) VALUES(?1, 'YES', ?2)");
    if (!old || !move || !take || !keep) return false;
    while (old.step() == SQLITE_ROW) {
        const std::string name = old.text(0), id = old.text(1);
        // The old id is freed before it is given out; in the other order this update would also
        // hit the row that had just taken it.
        move.bind(1, group_id(next_id++));
        move.bind(2, id);
        if (move.step() != SQLITE_DONE) return false;
        move.reset();
        take.bind(1, id);
        take.bind(2, name);
        if (take.step() != SQLITE_DONE) return false;
        // Read before another statement runs an update, which would overwrite the count.
        const bool listed = sqlite3_changes(g_db) > 0;
        take.reset();
        if (!listed) {
            keep.bind(1, name);
            keep.bind(2, id);
            if (keep.step() != SQLITE_DONE) return false;
            keep.reset();
        }
    }
    return true;
}

// In the final select, the lone max() makes SQLite take the other columns from the row where it is
// largest. Of "Alt.Test" with NO and "alt.test" with YES, the second row survives with its own
// spelling and id.
bool merge_and_sort(unsigned long next_id, const std::function<void(const std::string&)>& progress) {
    if (progress) progress("Merging group list...");
    // carry_subscriptions looks rows up by name and by id; without these indexes each subscribed
    // group would scan the whole list several times.
    if (!exec("CREATE INDEX grplist_name ON grplist(groupname); CREATE INDEX grplist_id ON grplist(groupid)"))
        return false;
    // On a first download there is no live table yet, and both the select on it and the later DROP
    // need one.
    if (!exec("CREATE TABLE IF NOT EXISTS groups(groupname TEXT, subscribe TEXT, groupid TEXT)")) return false;
    if (!carry_subscriptions(next_id)) return false;
    if (progress) progress("Sorting group list...");
    // One row per name without regard to case; a subscribed row wins over its twins.
    return exec("DROP TABLE groups;"
                "CREATE TABLE groups(groupname TEXT, subscribe TEXT, groupid TEXT);"
                "INSERT INTO groups(groupname, subscribe, groupid) "
                "  SELECT groupname, subscribe, groupid FROM ("
                "    SELECT groupname, subscribe, groupid, max(subscribe='YES') FROM grplist"
                "    GROUP BY groupname COLLATE NOCASE)"
                "  ORDER BY groupname COLLATE NOCASE;"
                "CREATE INDEX groups_name ON groups(groupname);"
                "DROP TABLE grplist");
}

bool finish(bool ok, unsigned long counter, const std::function<void(const std::string&)>& progress) {
    if (ok && merge_and_sort(counter, progress) && exec("COMMIT")) return true;
    // Dropping and creating tables is part of the transaction in SQLite, so this brings the old
    // group table back even after the swap had begun.
    exec("ROLLBACK");
    return false;
}

}  // namespace

bool group_store_start(const std::string& path) {
    group_store_stop();
    g_path = path;
    if (sqlite3_open_v2(path.c_str(), &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        report("open");
        // SQLite usually hands out a handle even when opening fails; it carries the error text for
        // report and still has to be closed.
        sqlite3_close(g_db);
        g_db = nullptr;
        return false;
    }
    // A locked database is retried for up to 2000 milliseconds before a call fails.
    sqlite3_busy_timeout(g_db, 2000);
    return true;
}

void group_store_stop() {
    if (g_db) sqlite3_close(g_db);
    g_db = nullptr;
}

bool group_store_started() { return g_db != nullptr; }

bool group_store_table_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // The open connection is used for its own file; for another path a read-only one is opened
    // briefly, which cannot create a database.
    if (g_db && path == g_path) return table_present();
    sqlite3* db = nullptr;
    bool present = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='groups'", -1, &s,
                               nullptr) == SQLITE_OK)
            present = sqlite3_step(s) == SQLITE_ROW;
        // Must come before the close, which SQLite refuses while a statement is still alive.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return present;
}

std::vector<std::string> group_store_subscribed_names() {
    std::vector<std::string> names;
    if (!g_db || !table_present()) return names;
    // A downloaded list is inserted in name order, so rowid order is alphabetical, with names
    // subscribed later and not in the list at the end.
    Statement q("SELECT groupname FROM groups WHERE subscribe='YES' ORDER BY rowid");
    if (!q) {
        report("select");
        return names;
    }
    while (q.step() == SQLITE_ROW) names.push_back(q.text(0));
    return names;
}

bool group_store_subscribe(const std::string& name) {
    return g_db && exec("CREATE TABLE IF NOT EXISTS groups(groupname TEXT, subscribe TEXT, groupid TEXT)") &&
           set_subscribe(name, "YES");
}

bool group_store_unsubscribe(const std::string& name) { return table_present() && set_subscribe(name, "NO"); }

void group_store_all_names(const std::function<bool(const std::string&)>& sink) {
    if (!g_db || !table_present()) return;
    Statement q("SELECT groupname FROM groups ORDER BY rowid");
    if (!q) {
        report("select");
        return;
    }
    long in_block = 0;
    bool skipping = false;
    while (q.step() == SQLITE_ROW) {
        // A false from sink skips the rest of its block of 400 rows, not the whole listing. If row
        // 10 is refused, rows 11 to 400 are passed over and row 401 is offered again.
        if (in_block++ == kBlock) {
            in_block = 1;
            skipping = false;
        }
        if (!skipping && !sink(q.text(0))) skipping = true;
    }
}

bool group_store_download_list(NntpLink& link, const std::function<void(const std::string&)>& progress) {
    if (!g_db) return false;
    if (!link.send_command("LIST")) return false;
    const int code = link.read_reply();
    if (code < 200 || code > 299) return false;
    if (!begin_list()) {
        // The server sends the list whatever happens here, so its lines are read off to keep the
        // connection usable.
        link.skip_reply();
        return false;
    }
    ListWriter writer(progress);
    if (!writer.insert) {
        link.skip_reply();
        exec("ROLLBACK");
        return false;
    }
    std::string line;
    NntpLine r;
    while ((r = link.read_line(line)) == NntpLine::Data) writer.add(line);
    // A list cut short by a broken connection never replaces the table.
    return finish(r == NntpLine::End && !writer.failed, writer.counter, progress);
}

bool group_store_replace_list(const std::vector<std::string>& lines,
                              const std::function<void(const std::string&)>& progress) {
    if (!g_db || !begin_list()) return false;
    ListWriter writer(progress);
    if (!writer.insert) {
        exec("ROLLBACK");
        return false;
    }
    for (const std::string& l : lines) writer.add(l);
    return finish(!writer.failed, writer.counter, progress);
}

bool group_store_is_old(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // 1209600 seconds are 14 days. When that has passed, the file's time is set to now, so the
    // next true comes 14 days later at the earliest, whether or not the caller fetched a new list.
    if (std::time(nullptr) - st.st_mtime < 1209600) return false;
    ::utime(path.c_str(), nullptr);
    return true;
}
