// What the SMTP server's parts share.
#pragma once

#include "servers/servers.h"
#include "servers/smtp_session.h"

namespace smtpd {

extern unsigned g_command_limit_ms;
extern unsigned g_data_limit_ms;
extern VacationSender g_vacation_sender;

}  // namespace smtpd
