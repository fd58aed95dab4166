// FTP over TLS for the server: the commands and checks the session calls.
#pragma once

#include <string>

namespace ftpd {

// AUTH, PBSZ and PROT of a logged-in client; false when the command is none of these.
bool tls_command(const std::string& command, const std::string& arg);
// The same before the login, with FEAT and the refusal of a plain USER under
// ftp_tls = require; false when the line is not one of them. Reads the next line itself.
bool tls_login_command(const std::string& command, const std::string& arg);
// A USER that may go on (not a plain login under require).
bool tls_login_allowed(const std::string& user);
// The FEAT reply.
std::string tls_features();
// A new data connection of a PROT P session starts TLS; false when it cannot.
bool start_data_tls();
// Before its command, the TLS handshake of a data connection goes as far as the client's
// bytes allow (clients such as curl finish it before they wait for the command's reply).
void advance_data_tls();
// Whether the data connection may carry the transfer now: plain, or its handshake is done
// and it resumed the control connection's session.
enum class DataTls { ready, waiting, failed, not_resumed };
DataTls data_tls_state();

}  // namespace ftpd
