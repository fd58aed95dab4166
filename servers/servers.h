// The FTP and RCP/RSH servers as the console and the Servers dialog see them: switching
// them on and off, and what they are doing now.
#pragma once

#include <functional>
#include <cstddef>
#include <string>

// ---- FTP server ([servers] ftp_port, default 21) ----

// 0, or -1 when the server already is in that state. On: "FTP: started" (or "Unable to
// start FTP server"); off: "FTP: stopped".
int ftp_server_switch(bool on);
bool ftp_server_running();
// Running with at least one client connected.
bool ftp_server_busy();
// Sessions running now.
std::size_t ftp_server_sessions();
// The connected client's address "a.b.c.d", or "" when none.
std::string ftp_server_client();
// The logged-in user name ("anonymous" for a guest), or "" before a login.
std::string ftp_server_user();

// ---- RCP/RSH server ([servers] rcp_port, default 514) ----

// 0, or -1 when already in that state. "RCP: started" / "Unable to start RCP server" /
// "RCP: stopped".
int rcp_server_switch(bool on);
bool rcp_server_running();
// A client is connected.
bool rcp_server_busy();
std::string rcp_server_client();

// ---- limits of waiting for a silent peer (tests shorten them) ----

// A control connection with no command for this long is ended (FTP 300000 ms); an rsh
// connection that does not finish its set-up in time, likewise (RCP 60000 ms).
void servers_set_idle_limits_for_tests(unsigned ftp_ms, unsigned rcp_ms);

// ---- SMTP server ([servers] smtp_port, default 25) ----

// 0, or -1 when already in that state. "SMTP: started" / "Unable to start SMTP daemon" /
// "SMTP: stopped".
int smtp_server_switch(bool on);
bool smtp_server_running();
// Running with at least one client connected.
bool smtp_server_busy();
int smtp_server_clients();

// A vacation reply to send: to the envelope sender, with the recipient's vacation.msg as
// its text. The sender sends it from the null path with "Auto-Submitted: auto-replied"
// and reports nothing on the screen; true when it was sent.
struct VacationReply {
    std::string to;
    std::string subject;
    std::string text_file;
};
using VacationSender = std::function<bool(const VacationReply&)>;
void smtp_server_set_vacation_sender(VacationSender sender);

// RFC 5321's limits of waiting for a command (5 min) and for the next data (3 min);
// tests shorten them.
void smtp_server_set_time_limits_for_tests(unsigned command_ms, unsigned data_ms);
