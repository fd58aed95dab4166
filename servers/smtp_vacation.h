// The vacation reply (RFC 3834): who gets one, and how often.
#pragma once

#include <string>

namespace smtpd {

// False for the null sender, MAILER-DAEMON, postmaster, owner-* and *-request, and for a
// message whose header section carries Auto-Submitted other than "no", Precedence bulk,
// list or junk, or a List-Id: such mail comes from programs and lists, and answering it
// makes loops and backscatter.
bool wants_automatic_reply(const std::string& sender, const std::string& headers);

// The recipient folder's vacation.msg (found without regard to case), or "".
std::string vacation_message_of(const std::string& folder);

// At most one reply per sender in 7 days: true (and the sender noted in the folder's list)
// when this sender has had none in that time.
bool note_reply_to(const std::string& folder, const std::string& sender, long now);

constexpr long kVacationInterval = 7L * 24 * 3600;

}  // namespace smtpd
