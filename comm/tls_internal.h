// What the plain read, write and close paths of the layer call on an encrypted slot, and what
// the files of the TLS layer share. Not for the layer's users.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace comm_tls_internal {

// True when the slot carries TLS.
bool on(int slot);
// comm_read / comm_peek on the decrypted stream, with their results.
int read(int slot, char* buffer, int length);
int peek(int slot, char* buffer, int length);
// Bytes taken (> 0), or -1 with errno: EAGAIN when blocked (wait says for what), else the error.
long send(int slot, const char* buffer, int length, short& wait);
// The server side's moves that never wait (comm_read_some, comm_write_some, comm_send_file,
// comm_receive_to_file), with their results.
int read_some(int slot, char* buffer, int length);
int write_some(int slot, const char* buffer, int length);
int send_file(int slot, int file, std::uint64_t& offset, std::size_t count);
int receive_to_file(int slot, int file, std::size_t count);
// Decrypted bytes waiting (after taking what the socket holds), for comm_bytes_ready.
int pending(int slot);
// Sends close_notify and forgets the slot's TLS state; before the socket is closed.
void close(int slot);

// The client context's new-session callback: the connection keeps its latest session.
int keep_session(SSL* ssl, SSL_SESSION* session);
// The server context's ticket callback: each session ticket carries the mark of the
// connection that issued it (comm_tls_resumed_from).
int mark_ticket(SSL* ssl, void* unused);

// OpenSSL writes with write(2): a peer that closed must give EPIPE, as MSG_NOSIGNAL does on
// the plain paths, not end the program with SIGPIPE.
void ignore_broken_pipes();

// ---- certificate checks (tls_verify.cpp) ----

// The client context: system store (or the tests' CA file), TLS 1.2 at least.
SSL_CTX* client_context();
// Collects why the chain or the name failed, without stopping the handshake: the decision is
// taken when it is complete and before any data moves.
int record_failure(int preverify_ok, X509_STORE_CTX* store);
// The reasons recorded for an SSL.
std::vector<std::string>& reasons_of(SSL* ssl);
// The leaf certificate's SHA-256 fingerprint, "AB:CD:...".
std::string fingerprint(X509* certificate);
// Asks about a certificate that failed the check (trust file, then the question hook).
// True when the connection may go on.
bool accept_failed_certificate(SSL* ssl, const std::string& host, int port, const std::string& known_good);

// ---- server identity (tls_server.cpp) ----

SSL_CTX* server_context();

// The data directory set for the layer.
const std::string& data_dir();

}  // namespace comm_tls_internal
