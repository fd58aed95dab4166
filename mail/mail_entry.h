// One message of a mailbox session's table: a message on the POP3 server or a file of a
// local mailbox. The session, the store and the views share it.
#pragma once

#include "mail/mail_date.h"

#include <functional>
#include <string>
#include <vector>

enum : int { MAIL_UNTOUCHED = 0, MAIL_READ = 1, MAIL_DELETED = 2, MAIL_MOVED = 3 };

struct MailEntry {
    // POP3 message number in the current connection (remote) or running number 1..n
    // (local); 0 when the message is no longer on the server.
    long number = 0;
    std::string uid;  // the server's unique id (UIDL), empty when unknown
    long size = 0;    // octets as LIST gave them
    // The header section as received (TOP n 0, or the head of a stored file): every line
    // followed by CR LF, without the empty line that ends it.
    std::string header;
    // Summary for the list: first From, Subject and Date values.
    std::string from, subject, date;
    MailDate when;
    std::string file;  // the message's file on disk (local mailbox, or local copy), or ""
    int state = MAIL_UNTOUCHED;
};

// Fills from, subject, date and when of an entry from its header: by default the message
// line processor's header scan (encoded words decoded); a caller may install another.
using MailHeaderSummarizer = std::function<void(MailEntry&)>;
void set_mail_header_summarizer(MailHeaderSummarizer summarizer);
void summarize_mail_header(MailEntry& entry);

// The list line of an entry: "%3d  ", the from text and a blank when from is not empty,
// the subject, cut to limit bytes (200 remote, 512 local).
std::string mail_list_line(const MailEntry& entry, std::size_t limit);

// The number a list line starts with ("%3d  ..."), or 0 when it starts with none.
long mail_number_of_line(const std::string& line);
// The entry with that number, or nullptr.
MailEntry* mail_find_message(std::vector<MailEntry>& table, long number);
