/*
 * Secures an FTP session with TLS, either straight after the connect or through AUTH TLS after the
 * greeting. Both ways share one handshake on the control connection and then ask for PBSZ 0 and
 * PROT P. Whether PROT P was accepted is kept in a flag that ftp_tls_secure_data reads for a new
 * data connection. ftp_tls_after_connect has to run first for a new session, because it clears the
 * flag left by the previous one.
 */
#include "ftp/ftp_tls.h"

#include "comm/comm.h"
#include "comm/tls.h"
#include "ftp/ftp_command_helpers.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_session.h"
#include "log/console_log.h"
#include "platform/ascii.h"
#include "shell/config.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool g_data_private = false;  // PROT P accepted for this session

// The port is put together from two of the endpoint numbers, high byte first: 3 and 222 give 3 *
// 256 + 222 = 990.
int control_port() {
    int ends[8] = {};
    if (!comm_get_endpoints(ftp_session().control, ends)) return 21;
    return ends[4] * 256 + ends[5];
}

// ftp_tls_secure_data starts from these options too, so a data handshake carries the control
// connection's host and port.
TlsClientOptions options_for_control() {
    TlsClientOptions o;
    o.host = ftp_session().host;
    o.port = control_port();
    o.timeout_ms = kFtpConnectTimeoutMs;
    return o;
}

bool handshake_control() {
    FtpSession& s = ftp_session();
    if (comm_tls_connect(s.control, options_for_control()) != 0) {
        ftp_println("TLS negotiation with " + s.host + " failed.");
        return false;
    }
    ftp_println("Encrypted session (" + comm_tls_description(s.control) + ").");
    console_logf("FTP: TLS session with %s (%s)", s.host.c_str(), comm_tls_description(s.control).c_str());
    return true;
}

// FEAT lists AUTH TLS (RFC 4217) on a line of its own, indented.
bool feat_offers_tls() {
    std::vector<std::string> lines;
    ftp_capture_reply_lines(&lines);
    const int r = ftp_send_and_wait("FEAT");
    ftp_capture_reply_lines(nullptr);
    if (r != 1) return false;
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
        const auto first = l.find_first_not_of(' ');
        // The indent is required: " AUTH TLS" matches, while "AUTH TLS" at the start of a line or
        // with more text behind it does not.
        return first != std::string_view::npos && first > 0 && equals_nocase(l.substr(first), "auth tls");
    });
}

// PBSZ 0 and PROT P; without PROT P listings and files would cross the network in the clear.
bool protect_data(FtpTlsMode mode) {
    FtpSession& s = ftp_session();
    // PROT P is sent only after PBSZ succeeded, so reply_code here belongs to PROT P and must be
    // exactly 200.
    if (ftp_send_and_wait("PBSZ 0") == 1 && ftp_send_and_wait("PROT P") == 1 && s.reply_code == 200) {
        g_data_private = true;
        return true;
    }
    // Only automatic goes on with plain data; the flag stays false, so ftp_tls_secure_data skips
    // the handshake.
    if (mode == FtpTlsMode::automatic) {
        ftp_println("The server refused PROT P: listings and files are not encrypted.");
        return true;
    }
    ftp_println("The server refused PROT P: listings and files would not be encrypted.");
    return false;
}

}  // namespace

FtpTlsMode ftp_tls_mode() {
    const std::string value = ascii_lower(read_setting("ftp", "tls", "auto"));
    if (value == "off") return FtpTlsMode::off;
    if (value == "require") return FtpTlsMode::require;
    if (value == "implicit") return FtpTlsMode::implicit;
    return FtpTlsMode::automatic;
}

int ftp_tls_default_port() { return ftp_tls_mode() == FtpTlsMode::implicit ? 990 : 21; }

bool ftp_tls_after_connect() {
    g_data_private = false;
    // An implicit server sends its greeting through TLS, so the handshake comes before anything is
    // read.
    if (ftp_tls_mode() != FtpTlsMode::implicit) return true;
    return handshake_control();
}

bool ftp_tls_after_greeting() {
    FtpSession& s = ftp_session();
    const FtpTlsMode mode = ftp_tls_mode();
    if (mode == FtpTlsMode::off) return true;
    if (mode == FtpTlsMode::implicit) return protect_data(mode);
    // The require mode skips FEAT and tries AUTH TLS even on a server that does not list it.
    if (mode == FtpTlsMode::automatic && !feat_offers_tls()) {
        ftp_println("The server offers no TLS: the session is not encrypted.");
        return true;
    }
    ftp_send_and_wait("AUTH TLS");
    if (s.reply_code != 234) {
        if (mode == FtpTlsMode::require) {
            // SECURITY: [ftp] tls = require: no user name or password goes out in the clear.
            ftp_println("The server refused TLS, and [ftp] tls = require: disconnecting.");
            return false;
        }
        ftp_println("The server refused TLS: the session is not encrypted.");
        return true;
    }
    // SECURITY: what came behind the 234 reply did not come through TLS: it is dropped, never
    // read as a reply of the encrypted session.
    if (const std::size_t dropped = ftp_drop_control_input())
        console_logf("FTP: %zu bytes behind the AUTH TLS reply were discarded", dropped);
    // After 234 the server expects a handshake, so a failed one ends the session in automatic mode
    // too.
    return handshake_control() && protect_data(mode);
}

bool ftp_tls_control_secure() {
    const int control = ftp_session().control;
    return control >= 0 && comm_tls_active(control);
}

bool ftp_tls_secure_data() {
    FtpSession& s = ftp_session();
    // True means that the transfer may go on, not that the data is encrypted.
    if (!g_data_private || !ftp_tls_control_secure()) return true;
    TlsClientOptions o = options_for_control();
    o.resume_slot = s.control;
    if (comm_tls_connect(s.data, o) == 0) return true;
    ftp_println("TLS negotiation of the data connection failed.");
    return false;
}

bool ftp_tls_data_cut() {
    const int data = ftp_session().data;
    return data >= 0 && comm_tls_truncated(data);
}

const char* ftp_tls_title_mark() { return ftp_tls_control_secure() ? " (TLS)" : ""; }
