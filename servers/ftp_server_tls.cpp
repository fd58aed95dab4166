// FTP over TLS for the server (RFC 4217): FEAT lines, AUTH TLS, PBSZ and PROT, and the
// [servers] keys ftp_tls (off, the default, as vsftpd's; on; require), ftp_tls_anonymous
// (a guest may stay in the clear under require) and tls_cert / tls_key.
#include "servers/ftp_server_tls.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "log/console_log.h"
#include "platform/ascii.h"
#include "servers/ftp_server_internal.h"
#include "shell/config.h"

#include <string>

namespace ftpd {

namespace {

enum class TlsSetting { off, on, require };

TlsSetting tls_setting() {
    const std::string value = read_setting("servers", "ftp_tls", "off");
    if (equals_nocase(value, "require")) return TlsSetting::require;
    if (equals_nocase(value, "on")) return TlsSetting::on;
    return TlsSetting::off;
}

bool yes(const std::string& value) {
    return equals_nocase(value, "yes") || equals_nocase(value, "on") || equals_nocase(value, "true");
}

// The certificate is made or loaded at the first use; a failure leaves TLS unavailable.
bool tls_ready() {
    if (tls_setting() == TlsSetting::off) return false;
    return comm_tls_server_prepare(read_setting("servers", "tls_cert", ""), read_setting("servers", "tls_key", ""));
}

bool control_encrypted() { return comm_tls_active(session().control_slot); }

void auth_command(const std::string& arg) {
    Session& s = session();
    if (!equals_nocase(arg, "TLS") && !equals_nocase(arg, "TLS-C")) {
        reply_text("504 AUTH TLS only.\r\n");
    } else if (control_encrypted()) {
        reply_text("503 The session is encrypted already.\r\n");
    } else if (!tls_ready()) {
        reply_text("431 TLS is not available.\r\n");
    } else {
        // SECURITY: commands the client (or a man in the middle) put behind AUTH TLS came in
        // the clear; they are dropped before the go-ahead, never read as if encrypted.
        s.reader.reset();
        comm_discard_unread(s.control_slot);
        if (!reply_text("234 AUTH TLS successful.\r\n")) return;
        if (!s.control_out.empty() || comm_tls_accept(s.control_slot) != 0) {
            console_logf("FTP: TLS could not start with %s", client_text().c_str());
            end_session();
            return;
        }
        console_logf("FTP: TLS requested by %s", client_text().c_str());
    }
}

void pbsz_command() {
    if (!control_encrypted()) reply_text("503 PBSZ needs AUTH TLS first.\r\n");
    else reply_text("200 PBSZ=0\r\n");
}

void prot_command(const std::string& arg) {
    Session& s = session();
    if (!control_encrypted()) {
        reply_text("503 PROT needs AUTH TLS first.\r\n");
    } else if (equals_nocase(arg, "P")) {
        s.data_private = true;
        reply_text("200 Protection level set to Private.\r\n");
    } else if (equals_nocase(arg, "C")) {
        s.data_private = false;
        reply_text("200 Protection level set to Clear.\r\n");
    } else {
        reply_text("536 Only the levels C and P are offered.\r\n");
    }
}

}  // namespace

bool tls_command(const std::string& command, const std::string& arg) {
    if (command == "AUTH") auth_command(arg);
    else if (command == "PBSZ") pbsz_command();
    else if (command == "PROT") prot_command(arg);
    else return false;
    return true;
}

bool tls_login_command(const std::string& command, const std::string& arg) {
    if (command == "FEAT") {
        reply_text(tls_features());
    } else if (command == "USER" && !tls_login_allowed(arg)) {
        reply_text("530 Send AUTH TLS first: this server takes logins over TLS only.\r\n");
    } else if (!tls_command(command, arg)) {
        return false;
    }
    if (session_alive(session())) read_next_line(State::AwaitUser);
    return true;
}

bool tls_login_allowed(const std::string& user) {
    if (tls_setting() != TlsSetting::require || control_encrypted()) return true;
    // SECURITY: under require no password crosses the network in the clear; a guest has none
    // worth the name and may stay plain only when ftp_tls_anonymous says so.
    const bool guest = equals_nocase(user_name_from(user), "anonymous");
    return guest && yes(read_setting("servers", "ftp_tls_anonymous", "no"));
}

std::string tls_features() {
    std::string text = "211-Features:\r\n EPSV\r\n";
    if (tls_setting() != TlsSetting::off) text += " AUTH TLS\r\n PBSZ\r\n PROT\r\n";
    return text + "211 End\r\n";
}

bool start_data_tls() {
    Session& s = session();
    s.data_tls_checked = false;
    if (!s.data_private || !control_encrypted()) return true;
    return comm_tls_accept(s.data_slot, false) == 0;
}

DataTls data_tls_state() {
    Session& s = session();
    if (s.data_tls_checked || !comm_tls_active(s.data_slot)) return DataTls::ready;
    const int step = comm_tls_handshake_step(s.data_slot);
    if (step == 0) return DataTls::waiting;
    if (step < 0) {
        console_logf("FTP: TLS handshake of the data connection from %s failed", client_text().c_str());
        return DataTls::failed;
    }
    // SECURITY: the data connection must resume a session of this client's own control
    // connection; that, beyond the address, ties it to the logged-in user (as vsftpd's
    // require_ssl_reuse does), so nobody else's connection to the passive port is served.
    if (!comm_tls_resumed_from(s.data_slot, s.control_slot)) {
        console_logf("FTP: data connection from %s refused: it did not resume the control connection's TLS session",
                     client_text().c_str());
        return DataTls::not_resumed;
    }
    s.data_tls_checked = true;
    console_logf("FTP: data connection encrypted (%s, session resumed)", comm_tls_description(s.data_slot).c_str());
    return DataTls::ready;
}

void advance_data_tls() {
    Session& s = session();
    if (s.data_slot >= 0 && comm_tls_active(s.data_slot)) comm_tls_handshake_step(s.data_slot);
}

}  // namespace ftpd
