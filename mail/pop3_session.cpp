#include "mail/pop3_session.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "log/console_log.h"
#include "mail/mailbox_store.h"
#include "mail/seen_ids.h"
#include "shell/config.h"
#include "shell/file_helpers.h"
#include "socktbl/socktbl.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kPipelineWindow = 64;       // commands in flight (each a few bytes)
constexpr std::size_t kHeaderMax = 256 * 1024;    // bytes of a TOP answer kept
constexpr std::size_t kCommandMax = 510;

bool reached(std::uint32_t deadline) { return static_cast<std::int32_t>(get_tick_count() - deadline) >= 0; }
int left_ms(std::uint32_t deadline) {
    const auto left = static_cast<std::int32_t>(deadline - get_tick_count());
    return left > 0 ? left : 0;
}

bool debug_on() { return settings().console.debug; }

void fail(Pop3Session& s, int id, const std::string& arg) {
    s.error_id = id;
    s.error_arg = arg;
}

// A handler run while waiting may have closed the slot (and another connection may use
// the number now).
bool slot_alive(const Pop3Session& s, int fd) { return s.slot >= 0 && ISSOCKET(s.slot) && SGETSOCKETSD(s.slot) == fd; }

void lose_connection(Pop3Session& s) {
    if (s.slot >= 0) comm_close(s.slot);
    s.slot = -1;
    s.connected = false;
    s.busy = false;
    s.outstanding = 0;
    s.reader.clear();
}

LResult session_proc(Hwnd hwnd, unsigned message, WParam wparam, LParam lparam) {
    auto* s = reinterpret_cast<Pop3Session*>(get_window_data(hwnd, 0));
    if (!s || s->slot < 0) return 0;
    unsigned event = message;
    if (message == WM_SOCKET_NOTIFY) {
        if (SGETSOCKETSD(s->slot) != static_cast<int>(wparam)) return 0;
        event = comm_translate_notify(s->slot, lparam);
    } else if (static_cast<int>(wparam) != s->slot) {
        return 0;
    }
    // Reads happen in the waits themselves; between commands the owner may look.
    if ((event == WM_COMM_READABLE || event == WM_COMM_CLOSED) && s->on_notice) s->on_notice();
    return 0;
}

// Reads what has arrived into the line reader. 1 bytes came, 0 nothing now, -1 gone.
int read_some(Pop3Session& s) {
    char block[kReadBlock];
    const int n = comm_read(s.slot, block, static_cast<int>(sizeof block));
    if (n > 0) s.reader.feed(block, static_cast<std::size_t>(n));
    return n > 0 ? 1 : n;
}

// The next line into line. POP_OK, POP_GONE, POP_TIMEOUT, or POP_NEGATIVE for a line
// longer than any mail line.
int next_line(Pop3Session& s, std::string& line) {
    std::uint32_t deadline = get_tick_count() + s.reply_timeout_ms;
    for (;;) {
        if (s.reader.next(line)) return POP_OK;
        if (s.reader.overlong()) {
            console_log("pop_receive: line too long, connection closed");
            lose_connection(s);
            return POP_NEGATIVE;
        }
        if (!s.connected || s.slot < 0) return POP_GONE;
        const int fd = SGETSOCKETSD(s.slot);
        const int r = read_some(s);
        if (r > 0) {
            deadline = get_tick_count() + s.reply_timeout_ms;  // the answer is moving
            continue;
        }
        if (r < 0) {
            lose_connection(s);
            return POP_GONE;
        }
        pump_messages();
        if (s.close_requested) return POP_GONE;
        if (!slot_alive(s, fd)) {
            lose_connection(s);
            return POP_GONE;
        }
        if (reached(deadline)) return POP_TIMEOUT;
        if (queued_message_count() == 0) wait_for_fd(fd, POLLIN, left_ms(deadline));
    }
}

std::string folded_command(const std::string& command) {
    // SECURITY: a user name or password holding CR or LF would smuggle further commands
    // into the session; a command ends at the first line break or NUL.
    std::string line = command.substr(0, std::min(command.find_first_of(std::string("\r\n\0", 3)), kCommandMax));
    for (std::size_t i = 0; i < line.size() && i < 4; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0 || c >= 128) break;
        if (c >= 'a' && c <= 'z') line[i] = static_cast<char>(c - 'a' + 'A');
    }
    return line;
}

void log_command(const std::string& line) {
    if (!debug_on()) return;
    // SECURITY: the password never reaches a log.
    if (line.size() >= 4 && line.compare(0, 4, "PASS") == 0) console_log("PASS");
    else console_log(line);
}

// Bytes that wait before a command are stale (an answer nobody read); a read that finds
// the connection gone tells us so before we write into it.
void discard_waiting(Pop3Session& s) {
    if (s.outstanding > 0 || s.slot < 0) return;
    s.reader.clear();
    char block[4096];
    int n;
    while ((n = comm_read(s.slot, block, static_cast<int>(sizeof block))) > 0) {
    }
    if (n < 0) lose_connection(s);
}

bool write_line(Pop3Session& s, const std::string& line) {
    log_command(line);
    const std::string wire = line + "\r\n";
    if (comm_write_blk(s.slot, wire.data(), static_cast<int>(wire.size())) < 0) {
        lose_connection(s);
        return false;
    }
    s.busy = true;
    return true;
}

bool reconnect(Pop3Session& s);

// Makes sure a connection is up before a command, reconnecting when it was lost.
bool ensure_connection(Pop3Session& s) {
    if (s.connected && s.slot >= 0) discard_waiting(s);
    if (s.connected && s.slot >= 0) return true;
    if (s.quitting) return false;
    return reconnect(s);
}

// The numbers of the table in the new connection: by unique id when the server has UIDL;
// otherwise only a LIST equal to the old one keeps them usable.
void renumber_after_reconnect(Pop3Session& s) {
    if (s.table.empty()) return;
    std::unordered_map<std::string, std::pair<long, long>> by_uid;  // uid -> number, size
    std::vector<std::pair<long, long>> listing;
    bool have_uids = false;
    if (pop_command(s, "UIDL") == POP_OK) {
        have_uids = true;
        pop_receive(s, [&](std::string_view l) {
            long n;
            std::string uid;
            if (pop3_uidl_line(l, n, uid)) by_uid[uid] = {n, 0};
        });
    }
    bool all_have_uid = true;
    for (const MailEntry& e : s.table) all_have_uid = all_have_uid && !e.uid.empty();
    if (have_uids && all_have_uid) {
        for (MailEntry& e : s.table) {
            const auto it = by_uid.find(e.uid);
            e.number = it == by_uid.end() ? 0 : it->second.first;
        }
        s.numbers_valid = true;
        return;
    }
    if (pop_command(s, "LIST") == POP_OK) {
        pop_receive(s, [&](std::string_view l) {
            long n, size;
            if (pop3_list_line(l, n, size)) listing.emplace_back(n, size);
        });
    }
    // Without ids only an unchanged listing keeps the numbers meaningful.
    std::unordered_map<long, long> size_of(listing.begin(), listing.end());
    bool same = static_cast<long>(listing.size()) == s.listed_total;
    for (const MailEntry& e : s.table) {
        const auto it = size_of.find(e.number);
        same = same && it != size_of.end() && it->second == e.size;
    }
    s.numbers_valid = same;
    if (!same) console_log("Mail: the mailbox changed on the server while disconnected; list it again");
}

bool reconnect(Pop3Session& s) {
    lose_connection(s);
    if (pop_connect(s) != POP_OK) return false;
    renumber_after_reconnect(s);
    return s.connected;
}

int wait_connected(Pop3Session& s) {
    const std::uint32_t deadline = get_tick_count() + s.connect_timeout_ms;
    while (!reached(deadline)) {
        if (s.slot < 0 || !ISSOCKET(s.slot)) return POP_GONE;
        const int fd = SGETSOCKETSD(s.slot);
        if (fd < 0) return POP_GONE;  // the connect failed (comm closed the socket)
        if (SGETSOCKETSTATUS(s.slot) == SLOT_CONNECTED) return POP_OK;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0 || (p.revents & (POLLERR | POLLHUP))) return POP_GONE;
            comm_connected(s.slot);
            return POP_OK;
        }
        pump_messages();
        if (s.close_requested) return POP_GONE;
        if (queued_message_count() == 0) wait_for_fd(fd, POLLOUT, left_ms(deadline));
    }
    return POP_TIMEOUT;
}

// A command naming a message: built after the connection is known to be up, so a
// reconnection's renumbering is taken into account.
int send_message_command(Pop3Session& s, const char* verb, const MailEntry& e) {
    if (!ensure_connection(s)) return 0;
    if (!s.numbers_valid || e.number <= 0) {
        fail(s, 0, "the message is no longer on the server");
        return 0;
    }
    return pop_send(s, std::string(verb) + " " + std::to_string(e.number));
}

// Sends the commands for items 0..count-1 (send(i) gives each line), reading each answer
// with read(i) as it comes; with PIPELINING up to kPipelineWindow are in flight. False at
// the first failure.
template <typename Send, typename Read>
bool run_pipelined(Pop3Session& s, std::size_t count, Send send, Read read) {
    const std::size_t window = s.caps.pipelining ? kPipelineWindow : 1;
    std::size_t sent = 0, done = 0;
    if (count == 0) return true;
    // A reconnection may happen here, before any number is put into a command.
    if (!ensure_connection(s) || !s.numbers_valid) return false;
    while (done < count) {
        std::string batch;
        while (sent < count && sent - done < window) {
            batch += send(sent);
            ++sent;
        }
        if (!batch.empty()) {
            if (!s.connected || s.slot < 0) return false;
            if (comm_write_blk(s.slot, batch.data(), static_cast<int>(batch.size())) < 0) {
                lose_connection(s);
                return false;
            }
            s.outstanding += static_cast<std::size_t>(std::count(batch.begin(), batch.end(), '\n'));
            s.busy = true;
        }
        // Read half the window before sending more, so the server always has work.
        const std::size_t until = sent == count ? count : done + (window + 1) / 2;
        while (done < until) {
            const bool ok = read(done);
            if (s.outstanding > 0) --s.outstanding;
            ++done;
            if (!ok) {
                // The rest of the batch is still answered; drop the connection's state.
                if (s.outstanding > 0) lose_connection(s);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Pop3Session::Pop3Session() {
    window = create_window("Pop3Connection", "", 0, 0, session_proc);
    set_window_data(window, 0, reinterpret_cast<LParam>(this));
}

Pop3Session::~Pop3Session() {
    pop_close(*this);
    if (window) {
        set_window_data(window, 0, 0);
        destroy_window(window);
    }
}

namespace {

enum class Security { None, Stls, Tls, Unknown };

Security security_of(const std::string& text) {
    if (text.empty() || strcasecmp(text.c_str(), "none") == 0) return Security::None;
    if (strcasecmp(text.c_str(), "starttls") == 0 || strcasecmp(text.c_str(), "stls") == 0) return Security::Stls;
    if (strcasecmp(text.c_str(), "tls") == 0) return Security::Tls;
    return Security::Unknown;
}

// The TLS handshake on the connected slot; the certificate is checked for the host.
bool start_tls(Pop3Session& s) {
    s.reader.clear();  // nothing received before the handshake is trusted
    TlsClientOptions o;
    o.host = s.account.host;
    o.port = s.account.port;
    o.timeout_ms = s.connect_timeout_ms;
    return comm_tls_connect(s.slot, o) == 0;
}

int read_capabilities(Pop3Session& s) {
    s.caps = {};
    if (pop_command(s, "CAPA") != POP_OK) return s.connected ? POP_OK : POP_GONE;
    s.caps.known = true;
    return pop_receive(s, [&](std::string_view l) { pop3_capability_line(l, s.caps); }) ? POP_OK : POP_GONE;
}

}  // namespace

int pop_connect(Pop3Session& s) {
    s.error_id = 0;
    s.error_arg.clear();
    lose_connection(s);
    s.quitting = false;
    const Security security = security_of(s.account.security);
    if (security == Security::Unknown) {
        console_log("Mail: unknown [pop] security '" + s.account.security + "' (none, starttls or tls)");
        fail(s, 307, s.account.host);
        return POP_NEGATIVE;
    }
    s.slot = comm_open(s.window, s.account.host, s.account.port, 0);
    if (s.slot < 0) {
        fail(s, 307, s.account.host);
        return POP_NEGATIVE;
    }
    s.busy = true;
    int r = wait_connected(s);
    if (r != POP_OK) {
        lose_connection(s);
        fail(s, 307, s.account.host);
        return r;
    }
    s.connected = true;
    // Read notices too: the server's last words before it closes must be read away for
    // its close to be told between commands.
    if (comm_async_mode()) comm_async_select(s.slot, s.window, FD_READ | FD_CLOSE);
    // SECURITY: with TLS asked for, nothing (least of all the password) goes out in the
    // clear, and a server without STLS is refused rather than used unencrypted.
    if (security == Security::Tls && !start_tls(s)) {
        lose_connection(s);
        fail(s, 307, s.account.host);
        return POP_NEGATIVE;
    }
    r = pop_reply(s);
    if (r == POP_OK) r = read_capabilities(s);
    if (r == POP_OK && security == Security::Stls) {
        if (!s.caps.stls) console_log("Mail: " + s.account.host + " offers no STLS");
        r = s.caps.stls ? pop_command(s, "STLS") : POP_NEGATIVE;
        if (r == POP_OK) r = start_tls(s) ? read_capabilities(s) : POP_NEGATIVE;
    }
    if (r != POP_OK) {
        lose_connection(s);
        fail(s, 307, s.account.host);
        return r;
    }
    for (const std::string& cmd : {"USER " + s.account.user, "PASS " + s.account.password}) {
        r = pop_command(s, cmd);
        if (r != POP_OK) {
            fail(s, 308, pop3_reply_text(s.reply_line));
            lose_connection(s);
            return r;
        }
    }
    ++s.logins;
    console_log("Mail: connected OK");
    return POP_OK;
}

int pop_send(Pop3Session& s, const std::string& command) {
    if (!ensure_connection(s)) return 0;
    return write_line(s, folded_command(command)) ? 1 : 0;
}

int pop_reply(Pop3Session& s) {
    s.reply_line.clear();
    std::string line;
    const int r = next_line(s, line);
    if (r == POP_TIMEOUT) s.busy = false;
    if (r != POP_OK) return r;
    s.busy = s.outstanding > 1;
    s.reply_line = line.substr(0, kPop3ReplyLineMax);
    if (debug_on()) console_log(s.reply_line);
    return pop3_positive(line) ? POP_OK : POP_NEGATIVE;
}

int pop_command(Pop3Session& s, const std::string& command) {
    if (!pop_send(s, command)) return s.connected ? POP_NEGATIVE : POP_GONE;
    return pop_reply(s);
}

int pop_receive(Pop3Session& s, const Pop3LineSink& sink) {
    std::string line;
    for (;;) {
        if (next_line(s, line) != POP_OK) return 0;
        if (!pop3_unstuff(line)) return 1;
        if (sink) sink(line);
    }
}

int pop_list(Pop3Session& s, const Pop3ListOptions& o) {
    s.table.clear();
    s.numbers_valid = true;
    s.message_count = -1;
    if (pop_command(s, "STAT") != POP_OK) {
        fail(s, 309, s.reply_line);
        return POP_NEGATIVE;
    }
    s.message_count = pop3_stat_count(s.reply_line).value_or(0);
    if (s.message_count == 0) return POP_OK;
    // The table grows with the LIST lines that really come, whatever STAT claimed.
    if (pop_command(s, "LIST") != POP_OK || !pop_receive(s, [&](std::string_view l) {
            long n, size;
            if (static_cast<long>(s.table.size()) < s.message_count && pop3_list_line(l, n, size)) {
                MailEntry e;
                e.number = n;
                e.size = size;
                s.table.push_back(std::move(e));
            }
        })) {
        fail(s, 310, "");
        s.table.clear();
        return POP_NEGATIVE;
    }
    s.listed_total = static_cast<long>(s.table.size());
    if (s.caps.uidl || !s.caps.known) {
        std::unordered_map<long, std::string> uids;
        if (pop_command(s, "UIDL") == POP_OK) {
            if (!pop_receive(s, [&](std::string_view l) {
                    long n;
                    std::string uid;
                    if (pop3_uidl_line(l, n, uid)) uids[n] = uid;
                })) {
                fail(s, 310, "");
                s.table.clear();
                return POP_NEGATIVE;
            }
            for (MailEntry& e : s.table)
                if (auto it = uids.find(e.number); it != uids.end()) e.uid = it->second;
        }
    }
    // Which messages are listed.
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < s.table.size(); ++i) {
        const MailEntry& e = s.table[i];
        if (o.new_only && o.seen && !e.uid.empty()) {
            if (o.seen->contains(e.uid)) continue;
        } else if (o.new_only && o.previous_count >= 0 && e.number <= o.previous_count) {
            continue;
        }
        wanted.push_back(i);
    }
    if (o.new_only) {
        std::vector<MailEntry> kept;
        for (std::size_t i : wanted) kept.push_back(std::move(s.table[i]));
        s.table.swap(kept);
    }
    if (!o.summaries) return POP_OK;
    bool refused = false;
    const bool ok = run_pipelined(
        s, s.table.size(),
        [&](std::size_t i) {
            const std::string line = "TOP " + std::to_string(s.table[i].number) + " 0";
            log_command(line);
            return line + "\r\n";
        },
        [&](std::size_t i) {
            const int r = pop_reply(s);
            if (r != POP_OK) {
                refused = r == POP_NEGATIVE;
                return false;
            }
            MailEntry& e = s.table[i];
            e.header.clear();
            if (!pop_receive(s, [&](std::string_view l) {
                    if (e.header.size() < kHeaderMax) {
                        e.header.append(l);
                        e.header.append("\r\n");
                    }
                }))
                return false;
            summarize_mail_header(e);
            return true;
        });
    if (!ok) {
        if (refused) fail(s, 311, s.reply_line);
        else fail(s, 312, "");
        s.table.clear();
        return POP_NEGATIVE;
    }
    return POP_OK;
}

int pop_retrieve(Pop3Session& s, MailEntry& e, const Pop3LineSink& sink, const std::string& copy_folder) {
    if (!send_message_command(s, "RETR", e)) {
        fail(s, 314, s.error_arg.empty() ? s.reply_line : s.error_arg);
        return POP_NEGATIVE;
    }
    if (pop_reply(s) != POP_OK) {
        fail(s, 314, s.reply_line);
        return POP_NEGATIVE;
    }
    MessageFileWriter copy;
    const bool want_copy = !copy_folder.empty() && e.file.empty();
    if (want_copy && !copy.open(copy_folder)) console_log("Mail: no local copy: " + copy.error());
    const int complete = pop_receive(s, [&](std::string_view line) {
        if (sink) sink(line);
        if (copy.is_open()) copy.write_line(line);
    });
    if (!complete) {
        // Nothing of a partial message stays, and it stays untouched (never deleted).
        copy.discard();
        fail(s, 314, "the connection ended during the message");
        return POP_GONE;
    }
    if (want_copy) {
        const std::string path = copy.is_open() ? copy.publish(false) : "";
        if (path.empty()) {
            if (!copy.error().empty()) console_log("Mail: local copy failed: " + copy.error());
            return POP_OK;  // shown, but kept on the server: there is no safe copy
        }
        e.file = path;
    }
    e.state = MAIL_READ;
    return POP_OK;
}

long pop_download(Pop3Session& s, const std::string& folder, SeenIds* seen) {
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < s.table.size(); ++i) {
        const MailEntry& e = s.table[i];
        if (e.state != MAIL_UNTOUCHED || e.number <= 0) continue;
        if (seen && !e.uid.empty() && seen->contains(e.uid)) continue;
        todo.push_back(i);
    }
    long stored = 0;
    MessageFileWriter out;
    run_pipelined(
        s, todo.size(),
        [&](std::size_t k) {
            const std::string line = "RETR " + std::to_string(s.table[todo[k]].number);
            log_command(line);
            return line + "\r\n";
        },
        [&](std::size_t k) {
            MailEntry& e = s.table[todo[k]];
            const int r = pop_reply(s);
            if (r != POP_OK) {
                fail(s, 314, s.reply_line);
                return false;
            }
            if (!out.open(folder)) {
                console_log("Mail: cannot store a message: " + out.error());
                pop_receive(s, nullptr);
                fail(s, 313, folder);
                return false;
            }
            if (!pop_receive(s, [&](std::string_view line) { out.write_line(line); })) {
                out.discard();
                fail(s, 314, "the connection ended during the message");
                return false;
            }
            const std::string path = out.publish(false);
            if (path.empty()) {
                console_log("Mail: cannot store a message: " + out.error());
                fail(s, 313, folder);
                return false;
            }
            e.file = path;
            e.state = MAIL_READ;
            if (seen && !e.uid.empty()) seen->add(e.uid);
            ++stored;
            return true;
        });
    return stored;
}

bool pop_delete(Pop3Session& s, MailEntry& e) {
    if (!send_message_command(s, "DELE", e)) return false;
    if (pop_reply(s) != POP_OK) return false;
    if (s.message_count > 0) --s.message_count;
    return true;
}

long pop_delete_all(Pop3Session& s, const std::vector<MailEntry*>& entries) {
    std::vector<MailEntry*> todo;
    for (MailEntry* e : entries)
        if (e && e->number > 0) todo.push_back(e);
    long deleted = 0;
    run_pipelined(
        s, todo.size(),
        [&](std::size_t k) {
            const std::string line = "DELE " + std::to_string(todo[k]->number);
            log_command(line);
            return line + "\r\n";
        },
        [&](std::size_t) {
            const int r = pop_reply(s);
            if (r == POP_OK) {
                ++deleted;
                if (s.message_count > 0) --s.message_count;
            }
            return r == POP_OK || r == POP_NEGATIVE;  // a refused DELE does not stop the others
        });
    return deleted;
}

int pop_reset(Pop3Session& s, bool drop_copies) {
    if (pop_command(s, "RSET") != POP_OK) {
        fail(s, 316, s.reply_line);
        return POP_NEGATIVE;
    }
    for (MailEntry& e : s.table) {
        if (drop_copies && e.state == MAIL_READ && !e.file.empty()) {
            delete_file(e.file);
            e.file.clear();
        }
        if (e.state != MAIL_MOVED) e.state = MAIL_UNTOUCHED;
    }
    return POP_OK;
}

void pop_quit(Pop3Session& s) {
    if (s.connected && s.slot >= 0) {
        s.quitting = true;
        if (write_line(s, "QUIT")) pop_reply(s);
    }
    pop_close(s);
}

void pop_close(Pop3Session& s) {
    s.quitting = true;
    lose_connection(s);
}

bool pop_idle_check(Pop3Session& s) {
    if (!s.connected || s.slot < 0) return false;
    if (s.busy || s.quitting || s.outstanding > 0) return true;  // a wait reads what comes
    discard_waiting(s);
    return s.connected;
}

void pop_set_timeouts_for_tests(Pop3Session& s, std::uint32_t reply_ms, std::uint32_t connect_ms) {
    s.reply_timeout_ms = reply_ms ? reply_ms : 60000;
    s.connect_timeout_ms = connect_ms ? connect_ms : 60000;
}
