// TLS on the communications layer's connections (OpenSSL 3).
//
// A connected slot starts TLS in place: at once after the connect (implicit ports) or after
// the protocol's own upgrade command was answered. From then on comm_read, comm_peek,
// comm_write_*, comm_close and both dispatch modes work on the decrypted stream exactly as on
// a plain connection. Bytes received before the upgrade and not yet read are dropped when it
// starts: they did not come through TLS.
//
// Client certificates are checked against the system CA store and the host name. A failed
// check asks the question hook (the certificate dialog); without one the answer is cancel.
// The user's "always trust" answers are kept in the trust file of the data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- client ----

struct TlsClientOptions {
    std::string host;            // the name sent (SNI) and checked against the certificate
    int port = 0;                // with host, the key of a trusted certificate
    int resume_slot = -1;        // a TLS slot whose session this connection resumes (FTP data)
    std::uint32_t timeout_ms = 60000;  // the handshake and the question together
};

// Runs the client handshake on a connected slot and checks the certificate. Messages keep
// flowing while it waits; a peer that goes silent ends it at the time-out. 0 when the
// connection is encrypted and trusted, -1 after a logged failure (the slot stays open, but
// nothing more may be sent on it: close it).
int comm_tls_connect(int slot, const TlsClientOptions& options);

// What the certificate dialog shows.
struct TlsCertificateFacts {
    std::string host;
    int port = 0;
    std::vector<std::string> reasons;  // why the check failed, one sentence each
    bool changed = false;              // another certificate is trusted for host:port
    std::string subject;
    std::string issuer;
    std::string valid_from;
    std::string valid_until;
    std::string fingerprint;  // SHA-256, hex pairs separated by ':'
};
enum class TlsAnswer { cancel, connect_once, always_trust };
using TlsQuestion = std::function<TlsAnswer(const TlsCertificateFacts&)>;
// The view installs the dialog; an empty function restores "cancel".
void comm_tls_set_question(TlsQuestion question);

// The data directory, home of the trust file and the server's own certificate ("." unless set).
void comm_tls_set_data_dir(const std::string& directory);
std::string comm_tls_trust_file();
// Tests only: certificates are checked against this CA file instead of the system store.
void comm_tls_set_ca_file_for_tests(const std::string& pem_file);

// ---- server ----

// The certificate chain and key the server side presents. Both empty: a self-signed
// certificate for this host, made in the data directory at first use. True when ready.
bool comm_tls_server_prepare(const std::string& cert_file, const std::string& key_file);
// Starts the server handshake on a connected slot; it completes during the following reads
// and writes (a failure makes them report the end of the connection). Waiting bytes are kept:
// they are the client's hello. A data connection that resumes a session gets no new session
// tickets (issue_tickets false): a client that only sends on it would leave them unread, and
// its close would then be a reset that costs the last bytes of an upload. 0, or -1.
int comm_tls_accept(int slot, bool issue_tickets = true);
// Moves a started server handshake on as far as the bytes that came allow, without waiting
// and without data: a client that waits for the server's hello before it goes on is answered
// at once, not when data first moves. 1 when complete, 0 while waiting for the peer, -1 failed.
int comm_tls_handshake_step(int slot);
// Drops the bytes waiting on the slot; a server upgrading a plain connection calls it before
// its go-ahead reply, so nothing sent ahead of the handshake is read as if encrypted. The count.
int comm_discard_unread(int slot);

// ---- state ----

// True while the slot carries TLS (after comm_tls_connect / comm_tls_accept).
bool comm_tls_active(int slot);
// True when the slot's TLS stream ended without the peer's close_notify (a cut connection,
// a truncated transfer) or with a TLS error: the end that comm_read reported is a failure.
bool comm_tls_truncated(int slot);
// True when the handshake resumed an earlier session.
bool comm_tls_resumed(int slot);
// Server side: true when the slot's handshake resumed a session that home_slot's connection
// issued (an FTP data connection and its control connection), not merely any session.
bool comm_tls_resumed_from(int slot, int home_slot);
// "TLSv1.3 TLS_AES_256_GCM_SHA384", or "" on a plain slot.
std::string comm_tls_description(int slot);
