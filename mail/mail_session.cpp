/*
 * Carries a remote mailbox session from login to QUIT and keeps each mailbox's message count in
 * the settings between sessions. Opening reads the stored count to tell new messages from old
 * ones; ending stores the count after the clean-up, for the next opening or background check to
 * compare with.
 */
#include "mail/mail_session.h"

#include "log/console_log.h"
#include "mail/seen_ids.h"
#include "shell/config.h"

#include <cstdlib>

long mail_previous_count(const std::string& mailbox) {
    const std::string v = read_setting("msgs", mailbox, "-1");
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Text without a leading number and values below -1 count as unknown: "abc" and "-7" both give
    // -1.
    return end == v.c_str() || n < -1 ? -1 : n;
}

bool mail_remember_count(const std::string& mailbox, long count) {
    return write_setting("msgs", mailbox, std::to_string(count));
}

std::string mail_count_status(long count, long new_count, bool new_only) {
    if (count == 0) return "Mailbox is empty";
    if (new_only && new_count >= 0) {
        if (new_count < 1) return "No new messages";
        return new_count == 1 ? "1 new message" : std::to_string(new_count) + " new messages";
    }
    return count == 1 ? "1 message" : std::to_string(count) + " messages";
}

MailOpenResult mail_open_remote(Pop3Session& s, const std::string& savedir, bool new_only, const SeenIds* seen) {
    MailOpenResult r;
    r.result = pop_connect(s);
    if (r.result != POP_OK) return r;
    r.user_folder = make_mail_user_folders(savedir, s.account.user);
    if (r.user_folder.empty()) console_log("mail: no folder for user '" + s.account.user + "'");
    const long previous = mail_previous_count(s.account.name);
    Pop3ListOptions o;
    // Messages with a unique id are judged by the seen ids, others by the classic count.
    o.new_only = new_only && (previous >= 0 || seen);
    o.previous_count = previous;
    o.seen = seen;
    r.result = pop_list(s, o);
    if (r.result != POP_OK) return r;
    const long count = s.message_count;
    // With new-only the table's size is taken as the number of new messages; otherwise -1 says
    // that this number is unknown.
    const long fresh = o.new_only ? static_cast<long>(s.table.size()) : -1;
    r.status = mail_count_status(count, fresh, o.new_only);
    r.listed = !s.table.empty();
    return r;
}

MailEndResult mail_end_remote(Pop3Session& s, const std::string& user_folder, int retain_mode, bool bulk) {
    MailEndResult r;
    CleanupPlan plan;
    plan.remote = true;
    plan.retain_mode = retain_mode;
    plan.bulk = bulk;
    plan.user_folder = user_folder;
    // The store decides what leaves the server; the DELE commands then go out together.
    std::vector<MailEntry*> doomed;
    // The callback just collects and answers true. The collected pointers refer to the entries
    // handed in, so the table must keep its storage until pop_delete_all has used them.
    r.cleanup = mailbox_cleanup(s.table, plan, [&](MailEntry& e) {
        doomed.push_back(&e);
        return true;
    });
    r.cleanup.deleted_on_server = static_cast<int>(pop_delete_all(s, doomed));
    for (const std::string& line : r.cleanup.errors) console_log(line);
    // A negative count means unknown and must not replace the stored one.
    if (s.message_count >= 0 && !s.account.name.empty()) mail_remember_count(s.account.name, s.message_count);
    if (retain_mode > 0 && r.cleanup.moved > 0)
        r.status = "Saved " + std::to_string(r.cleanup.moved) + " message(s) in 'mbox'";
    pop_quit(s);
    return r;
}

Pop3Channel pop3_channel(Pop3Session& s) {
    Pop3Channel c;
    // Both functions hold the session by reference, so it must outlive the channel.
    c.send = [&s](const std::string& command) { return pop_send(s, command); };
    c.reply = [&s] { return pop_reply(s); };
    c.slot = s.slot;
    return c;
}
