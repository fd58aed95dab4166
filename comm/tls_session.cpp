// TLS state of the slots: the handshakes, and reads, peeks, writes and closes on the
// decrypted stream. OpenSSL runs on the slot's own non-blocking socket; read-ahead stays off,
// so bytes the kernel holds still make the socket readable and the plain event paths work
// unchanged. Only decrypted bytes left over from a record need a nudge of their own.
#include "comm/tls.h"
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"
#include "platform/event_watch.h"
#include "platform/file_io.h"
#include "socktbl/socktbl.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace {

struct TlsLink {
    SSL* ssl = nullptr;
    int fd = -1;
    bool client_waiting = false;  // comm_tls_connect is running: no data moves yet
    bool ended = false;           // the stream ended (cleanly or not)
    bool truncated = false;       // ... without close_notify, or with a TLS error
    bool bare_eof = false;        // ... truncated by an orderly TCP close, without a TLS error
    bool nudge_queued = false;
    // Resumable sessions the server gave this connection and the data connections that
    // resumed it, newest last (client side). A TLS 1.3 ticket may be good for one use only.
    std::deque<SSL_SESSION*> sessions;
    int session_home = -1;  // the slot whose sessions this connection resumed
    std::string accepted_fingerprint;
    // Server side: the mark its session tickets carry, by which a resuming connection is
    // known to have resumed a session of this one.
    std::array<unsigned char, 16> ticket_mark{};
    std::vector<std::string> reasons;  // why the certificate check failed
    FdWatch wake_writer;  // a write that waits for the peer's handshake bytes
    // File bytes read ahead for comm_send_file: a write takes one record at a time.
    std::vector<char> file_bytes;
    int file_bytes_of = -1;
    std::uint64_t file_bytes_at = 0;
};

constexpr std::uint32_t kHandshakeWriteWaitMs = 30000;
constexpr std::size_t kSessionsKept = 8;
constexpr std::size_t kFileChunk = 256 * 1024;  // file bytes encrypted per call

std::map<int, TlsLink> g_links;

TlsLink* link_of(int slot) {
    auto it = g_links.find(slot);
    if (it == g_links.end()) return nullptr;
    if (it->second.fd != SGETSOCKETSD(slot)) return nullptr;  // not the socket TLS started on
    return &it->second;
}

void free_link(TlsLink& link) {
    for (SSL_SESSION* session : link.sessions) SSL_SESSION_free(session);
    link.sessions.clear();
    if (link.ssl) SSL_free(link.ssl);
    link.ssl = nullptr;
}

void forget(int slot) {
    auto it = g_links.find(slot);
    if (it == g_links.end()) return;
    free_link(it->second);
    g_links.erase(it);
}

// Reads and drops what the kernel holds for the socket, up to `limit` bytes; the count.
std::size_t drop_kernel_bytes(int fd, std::size_t limit) {
    std::size_t dropped = 0;
    char sink[4096];
    while (dropped < limit) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    return dropped;
}

std::string last_error_text() {
    const unsigned long e = ERR_peek_last_error();
    if (e == 0) return errno ? std::strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The client keeps each new session for the data connections that resume it; a data
// connection hands its own new sessions to the control connection it resumed.
int keep_session(SSL* ssl, SSL_SESSION* session) {
    auto* link = static_cast<TlsLink*>(SSL_get_app_data(ssl));
    if (!link) return 0;
    TlsLink* home = link->session_home >= 0 ? link_of(link->session_home) : nullptr;
    std::deque<SSL_SESSION*>& pool = (home ? home : link)->sessions;
    pool.push_back(session);
    if (pool.size() > kSessionsKept) {
        SSL_SESSION_free(pool.front());
        pool.pop_front();
    }
    return 1;  // the reference is ours now
}

// The newest session of the control connection; a TLS 1.3 one is used up unless it is the last.
// The last is offered as a copy: OpenSSL marks a TLS 1.3 session it has resumed as used, and
// a server that issues no tickets on data connections must see that ticket again next time.
SSL_SESSION* take_session(TlsLink& control) {
    if (control.sessions.empty()) return nullptr;
    SSL_SESSION* session = control.sessions.back();
    if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
        SSL_SESSION_up_ref(session);
        return session;
    }
    if (control.sessions.size() > 1) {
        control.sessions.pop_back();
        return session;  // the caller frees it once set
    }
    return SSL_SESSION_dup(session);
}

// Decrypted bytes left in OpenSSL after a short read do not make the socket readable: the
// owner hears of them once the event loop comes round, as it would of bytes in the kernel.
void nudge_if_pending(int slot) {
    TlsLink* link = link_of(slot);
    if (!link || link->nudge_queued || SSL_pending(link->ssl) <= 0) return;
    link->nudge_queued = true;
    const int fd = link->fd;
    call_later(0, [slot, fd] {
        TlsLink* l = link_of(slot);
        if (!l || l->fd != fd) return;
        l->nudge_queued = false;
        if (SSL_pending(l->ssl) <= 0 || l->client_waiting) return;
        if (comm_async_mode()) {
            comm_internal::notify_post_read(fd);
        } else if (is_window(SGETSOCKETWINDOW(slot))) {
            SSETSOCKETDPFLAG(slot, 1);
            post_message(SGETSOCKETWINDOW(slot), WM_COMM_READABLE, static_cast<WParam>(slot), 0);
        }
    });
}

// The end of the stream: clean with the peer's close_notify, a failure otherwise.
int end_stream(TlsLink& link, int ssl_error, const char* who) {
    link.ended = true;
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return -1;
    link.truncated = true;
    const unsigned long e = ERR_peek_last_error();
    const bool plain_eof = ssl_error == SSL_ERROR_SYSCALL ||
                           (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (!plain_eof) console_logf("%s: TLS error: %s", who, last_error_text().c_str());
    link.bare_eof = plain_eof && ssl_error != SSL_ERROR_SYSCALL;
    return -1;
}

bool starts_tls(int slot, const char* who) {
    if (!ISSOCKET(slot) || SGETSOCKETSTATUS(slot) != SLOT_CONNECTED || SGETSOCKETSD(slot) < 0) {
        console_logf("%s: not a connected slot", who);
        return false;
    }
    if (link_of(slot)) {
        console_logf("%s: TLS already started", who);
        return false;
    }
    return true;
}

TlsLink* new_link(int slot, SSL_CTX* context) {
    forget(slot);
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) return nullptr;
    TlsLink& link = g_links[slot];
    link.ssl = ssl;
    link.fd = SGETSOCKETSD(slot);
    SSL_set_fd(ssl, link.fd);
    SSL_set_app_data(ssl, &link);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return &link;
}

bool is_address(const std::string& host) {
    unsigned char parts[4];
    return PARSE_IPADDR(host.c_str(), parts) == 4;
}

void name_the_peer(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        return;
    }
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
}

// Drives the client handshake to its end; messages keep flowing while the socket is quiet.
bool run_handshake(int slot, TlsLink& link, const TlsClientOptions& options) {
    const std::uint32_t deadline = get_tick_count() + options.timeout_ms;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(link.ssl);
        if (rc == 1) return true;
        const int error = SSL_get_error(link.ssl, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            console_logf("TLS handshake with %s failed: %s", options.host.c_str(), last_error_text().c_str());
            return false;
        }
        if (tick_reached(deadline)) {
            console_logf("TLS handshake with %s: timeout", options.host.c_str());
            return false;
        }
        pump_messages();
        if (link_of(slot) != &link) {
            console_logf("TLS handshake with %s: connection closed", options.host.c_str());
            return false;
        }
        const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        wait_for_fd(link.fd, events, static_cast<int>(deadline - get_tick_count()));
    }
}

int fail_client(int slot, TlsLink& link) {
    if (link_of(slot) == &link) {
        link.client_waiting = false;
        link.ended = true;
        link.truncated = true;
    }
    return -1;
}

}  // namespace

int comm_discard_unread(int slot) {
    const int fd = SGETSOCKETSD(slot);
    if (!ISSOCKET(slot) || fd < 0) return 0;
    const int dropped = static_cast<int>(drop_kernel_bytes(fd, INT_MAX));
    // SECURITY: bytes that came before the handshake were not protected by it; a line a man
    // in the middle put behind the go-ahead must not be read as if it came through TLS.
    if (dropped > 0) console_logf("TLS: %d bytes received before the handshake were discarded", dropped);
    return dropped;
}

int comm_tls_connect(int slot, const TlsClientOptions& options) {
    if (!starts_tls(slot, "comm_tls_connect")) return -1;
    comm_discard_unread(slot);
    SSL_CTX* context = comm_tls_internal::client_context();
    TlsLink* link = new_link(slot, context);
    if (!link) {
        console_logf("comm_tls_connect: TLS set-up failed: %s", last_error_text().c_str());
        return -1;
    }
    SSL_set_connect_state(link->ssl);
    name_the_peer(link->ssl, options.host);
    std::string known_good;
    if (TlsLink* control = options.resume_slot >= 0 ? link_of(options.resume_slot) : nullptr) {
        if (SSL_SESSION* session = take_session(*control)) {
            SSL_set_session(link->ssl, session);
            SSL_SESSION_free(session);
        }
        link->session_home = options.resume_slot;
        known_good = control->accepted_fingerprint;
    }
    link->client_waiting = true;
    if (!run_handshake(slot, *link, options)) return fail_client(slot, *link);
    const bool resumed = SSL_session_reused(link->ssl) == 1;
    const bool failed_check = !comm_tls_internal::reasons_of(link->ssl).empty();
    // SECURITY: a certificate that failed the check is used only when the user accepted it,
    // now or before (the trust file); the decision comes before any data is sent or read.
    if (failed_check && !resumed &&
        !comm_tls_internal::accept_failed_certificate(link->ssl, options.host, options.port, known_good))
        return fail_client(slot, *link);
    if (link_of(slot) != link) return -1;
    if (X509* peer = SSL_get0_peer_certificate(link->ssl)) link->accepted_fingerprint = comm_tls_internal::fingerprint(peer);
    else link->accepted_fingerprint = known_good;
    link->client_waiting = false;
    comm_internal::notify_after_recv(link->fd);
    nudge_if_pending(slot);
    return 0;
}

int comm_tls_accept(int slot, bool issue_tickets) {
    if (!starts_tls(slot, "comm_tls_accept")) return -1;
    SSL_CTX* context = comm_tls_internal::server_context();
    if (!context) {
        console_log("comm_tls_accept: no server certificate");
        return -1;
    }
    TlsLink* link = new_link(slot, context);
    if (!link) {
        console_logf("comm_tls_accept: TLS set-up failed: %s", last_error_text().c_str());
        return -1;
    }
    SSL_set_accept_state(link->ssl);
    if (!issue_tickets) SSL_set_num_tickets(link->ssl, 0);
    if (RAND_bytes(link->ticket_mark.data(), static_cast<int>(link->ticket_mark.size())) != 1) {
        console_log("comm_tls_accept: no random bytes for the session mark");
        forget(slot);
        return -1;
    }
    return 0;
}

int comm_tls_handshake_step(int slot) {
    TlsLink* link = link_of(slot);
    if (!link || link->client_waiting || link->ended) return -1;
    if (SSL_is_init_finished(link->ssl)) return 1;
    ERR_clear_error();
    const int rc = SSL_do_handshake(link->ssl);
    if (rc == 1) {
        comm_internal::notify_after_recv(link->fd);
        nudge_if_pending(slot);
        return 1;
    }
    const int error = SSL_get_error(link->ssl, rc);
    if (error == SSL_ERROR_WANT_READ) {
        comm_internal::notify_after_recv(link->fd);
        return 0;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        comm_internal::notify_after_blocked_send(link->fd);
        return 0;
    }
    return end_stream(*link, error, "comm_tls_handshake");
}

bool comm_tls_active(int slot) { return link_of(slot) != nullptr; }

bool comm_tls_truncated(int slot) {
    const TlsLink* link = link_of(slot);
    return link && link->truncated;
}

bool comm_tls_resumed(int slot) {
    const TlsLink* link = link_of(slot);
    return link && SSL_session_reused(link->ssl) == 1;
}

bool comm_tls_resumed_from(int slot, int home_slot) {
    const TlsLink* link = link_of(slot);
    const TlsLink* home = link_of(home_slot);
    if (!link || !home || link == home || SSL_session_reused(link->ssl) != 1) return false;
    void* mark = nullptr;
    std::size_t length = 0;
    SSL_SESSION* session = SSL_get0_session(link->ssl);
    if (!session) return false;
    if (session == SSL_get0_session(home->ssl)) return true;  // by session ID, from the cache
    if (SSL_SESSION_get0_ticket_appdata(session, &mark, &length) != 1) return false;
    return length == home->ticket_mark.size() && std::memcmp(mark, home->ticket_mark.data(), length) == 0;
}

std::string comm_tls_description(int slot) {
    const TlsLink* link = link_of(slot);
    if (!link || !SSL_is_init_finished(link->ssl)) return {};
    return std::string(SSL_get_version(link->ssl)) + " " + SSL_get_cipher_name(link->ssl);
}

namespace comm_tls_internal {

int keep_session(SSL* ssl, SSL_SESSION* session) { return ::keep_session(ssl, session); }

int mark_ticket(SSL* ssl, void*) {
    const auto* link = static_cast<TlsLink*>(SSL_get_app_data(ssl));
    SSL_SESSION* session = SSL_get_session(ssl);
    if (!link || !session) return 1;
    return SSL_SESSION_set1_ticket_appdata(session, link->ticket_mark.data(), link->ticket_mark.size());
}

std::vector<std::string>& reasons_of(SSL* ssl) {
    static std::vector<std::string> none;
    auto* link = static_cast<TlsLink*>(SSL_get_app_data(ssl));
    return link ? link->reasons : none;
}

bool on(int slot) { return link_of(slot) != nullptr; }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

int read(int slot, char* buffer, int length) {
    TlsLink* link = link_of(slot);
    // While the handshake and the certificate question run, nothing is delivered; the read
    // side stays quiet so the socket's bytes do not raise a storm of notifications.
    if (link->client_waiting) return 0;
    if (link->ended) return -1;
    const std::uint32_t deadline = get_tick_count() + kHandshakeWriteWaitMs;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(link->ssl, buffer, length);
        if (n > 0) {
            comm_internal::notify_after_recv(link->fd);
            nudge_if_pending(slot);
            return n;
        }
        const int error = SSL_get_error(link->ssl, n);
        if (error == SSL_ERROR_WANT_READ) {
            comm_internal::notify_after_recv(link->fd);
            return 0;
        }
        if (error != SSL_ERROR_WANT_WRITE || tick_reached(deadline)) return end_stream(*link, error, "comm_read");
        // The handshake has more to send than the socket takes: let it drain, then go on.
        pump_messages();
        if (link_of(slot) != link) return -1;
        wait_for_fd(link->fd, POLLOUT, static_cast<int>(deadline - get_tick_count()));
    }
}

int peek(int slot, char* buffer, int length) {
    TlsLink* link = link_of(slot);
    if (link->client_waiting || link->ended) return 0;
    ERR_clear_error();
    const int n = SSL_peek(link->ssl, buffer, length);
    comm_internal::notify_after_recv(link->fd);
    if (n > 0) return n;
    const int error = SSL_get_error(link->ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
    end_stream(*link, error, "comm_peek");
    return link->truncated && error != SSL_ERROR_SYSCALL ? -1 : 0;
}

long send(int slot, const char* buffer, int length, short& wait) {
    TlsLink* link = link_of(slot);
    if (link->client_waiting || link->ended) {
        errno = link->client_waiting ? EPROTO : EPIPE;
        return -1;
    }
    ERR_clear_error();
    const int n = SSL_write(link->ssl, buffer, length);
    if (n > 0) return n;
    const int error = SSL_get_error(link->ssl, n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
        return -1;
    }
    end_stream(*link, error, "comm_write");
    errno = errno ? errno : ECONNRESET;
    return -1;
}

int pending(int slot) {
    TlsLink* link = link_of(slot);
    if (link->client_waiting || link->ended) return 0;
    if (SSL_pending(link->ssl) == 0) {
        char byte;
        ERR_clear_error();
        if (SSL_peek(link->ssl, &byte, 1) <= 0) ERR_clear_error();
    }
    return SSL_pending(link->ssl);
}

void close(int slot) {
    TlsLink* link = link_of(slot);
    if (!link) {
        forget(slot);
        return;
    }
    if (SSL_is_init_finished(link->ssl) && !link->truncated) {
        // Records that came unread (a session ticket behind an upload) still count: a
        // ticket is what the next data connection resumes with.
        char sink[4096];
        for (int taken = 0; !link->ended && taken < (1 << 20);) {
            ERR_clear_error();
            const int n = SSL_read(link->ssl, sink, sizeof sink);
            if (n <= 0) break;
            taken += n;
        }
        ERR_clear_error();
        SSL_shutdown(link->ssl);  // our close_notify; the peer's is not waited for
    }
    // Unread bytes (the peer's own close_notify) would turn the close into a reset, which
    // can cost the peer the last data it has not read yet.
    drop_kernel_bytes(link->fd, 1 << 20);
    forget(slot);
}

}  // namespace comm_tls_internal

namespace {

// A write that needs the peer's bytes first (the handshake): the owner's FD_WRITE comes
// when they have arrived, not while the socket is merely writable.
void write_when_readable(int slot, TlsLink& link) {
    if (link.wake_writer) return;
    const int fd = link.fd;
    link.wake_writer = FdWatch(fd, FdReady::readable, [slot, fd] {
        TlsLink* l = link_of(slot);
        if (!l || l->fd != fd) return;
        FdWatch done = std::move(l->wake_writer);  // ends with this call
        comm_internal::notify_after_blocked_send(fd);
    });
}

}  // namespace

namespace comm_tls_internal {

int read_some(int slot, char* buffer, int length) {
    const int n = read(slot, buffer, length);
    if (n >= 0) return n;
    // A client that ends its upload with a bare TCP close (curl does) has still ended it in
    // order, as FTP's stream mode defines the end; a TLS error or a reset has not.
    const TlsLink* link = link_of(slot);
    return link && link->truncated && !link->bare_eof ? -2 : -1;
}

int write_some(int slot, const char* buffer, int length) {
    TlsLink* link = link_of(slot);
    short wait = POLLOUT;
    const long n = send(slot, buffer, length, wait);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN) return -1;
    if (wait == POLLIN) write_when_readable(slot, *link);
    else comm_internal::notify_after_blocked_send(link->fd);
    return 0;
}

int send_file(int slot, int file, std::uint64_t& offset, std::size_t count) {
    // A retried write passes the same bytes again, from the bytes read ahead.
    TlsLink* link = link_of(slot);
    std::vector<char>& bytes = link->file_bytes;
    const bool cached = link->file_bytes_of == file && offset >= link->file_bytes_at &&
                        offset < link->file_bytes_at + bytes.size();
    if (!cached) {
        bytes.resize(kFileChunk);
        const ssize_t got = ::pread(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        if (got <= 0) return got == 0 ? 0 : -1;
        link->file_bytes_of = file;
        link->file_bytes_at = offset;
    }
    const std::size_t skip = static_cast<std::size_t>(offset - link->file_bytes_at);
    const std::size_t take = std::min(count, bytes.size() - skip);
    const int sent = write_some(slot, bytes.data() + skip, static_cast<int>(take));
    if (sent > 0) offset += static_cast<std::uint64_t>(sent);
    return sent;
}

int receive_to_file(int slot, int file, std::size_t count) {
    char chunk[65536];
    const int n = read_some(slot, chunk, static_cast<int>(std::min(count, sizeof chunk)));
    if (n <= 0) return n;
    return write_all(file, chunk, static_cast<std::size_t>(n)) ? n : kReceiveFailedWrite;
}

}  // namespace comm_tls_internal
