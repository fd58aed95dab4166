// The steps of a remote mailbox session around the POP3 engine, without any window: the
// [msgs] counters, opening (login, the user's folders, the list with the new-only choice
// and its status text) and ending (the store's clean-up, the counter, QUIT). The mail
// window and the background check call these and show what they return.
#pragma once

#include "mail/mailbox_store.h"
#include "mail/pop3_session.h"
#include "mail/send/smtp_client.h"

#include <string>

struct SeenIds;

// [msgs] <mailbox>: the count at the end of the last session or check, -1 when unknown.
long mail_previous_count(const std::string& mailbox);
bool mail_remember_count(const std::string& mailbox, long count);

// The status line after STAT: "1 message" / "%d messages", with new_only "No new
// messages" / "1 new message" / "%d new messages"; new_count < 0 means unknown.
std::string mail_count_status(long count, long new_count, bool new_only);

struct MailOpenResult {
    int result = POP_OK;      // of the engine; error_id of the session says what failed
    std::string user_folder;  // the user's folder below the save directory
    std::string status;       // "Mailbox is empty", "3 new messages", ...
    bool listed = false;      // false: nothing to show (empty, or no new messages)
};
// Logs in, creates the user's folders, lists the mailbox. With new_only, new messages are
// those whose id is not in seen when the server has UIDL, else those numbered above the
// previous count; an unknown previous count lists everything.
MailOpenResult mail_open_remote(Pop3Session& s, const std::string& savedir, bool new_only, const SeenIds* seen);

struct MailEndResult {
    CleanupResult cleanup;
    std::string status;  // "Saved %d message(s) in 'mbox'" when copies were kept, else ""
};
// The clean-up of the table (moves, DELE), the counter in [msgs], QUIT.
MailEndResult mail_end_remote(Pop3Session& s, const std::string& user_folder, int retain_mode, bool bulk);

// The open POP3 connection as the sender's channel for XTND XMIT.
Pop3Channel pop3_channel(Pop3Session& s);
