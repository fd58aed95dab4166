// FTP over TLS for the client: [ftp] tls = auto (the default), require, implicit or off.
//
// auto: AUTH TLS when the server lists it in FEAT, else plain; require: AUTH TLS or no
// session (USER and PASS never go out in the clear); implicit: TLS from the first byte
// (port 990); off: plain. An encrypted session asks PBSZ 0 and PROT P, so listings and files
// are encrypted too, and every data connection resumes the control connection's session.
#pragma once

enum class FtpTlsMode { off, automatic, require, implicit };

FtpTlsMode ftp_tls_mode();
// The port "open" uses without one: 990 for implicit TLS, else 21.
int ftp_tls_default_port();
// Right after the connect: the implicit handshake. False: the session cannot go on.
bool ftp_tls_after_connect();
// After the greeting, before the login: AUTH TLS, PBSZ and PROT as the mode asks. False:
// the session cannot go on (the reason was shown).
bool ftp_tls_after_greeting();
// The control connection is encrypted.
bool ftp_tls_control_secure();
// A new data connection: TLS when PROT P is in force. False: the transfer fails.
bool ftp_tls_secure_data();
// The data connection ended without close_notify: what arrived is not the whole file.
bool ftp_tls_data_cut();
// " (TLS)" for the window title of an encrypted session, else "".
const char* ftp_tls_title_mark();
