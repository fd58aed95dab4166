// The servers' TLS identity: the configured certificate chain and key, or a self-signed
// certificate for this host made in the data directory at first use.
#include "comm/comm.h"
#include "comm/tls.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

namespace {

// Builds and holds the one SSL_CTX behind incoming TLS connections. comm_tls_server_prepare
// settles on a pair of PEM files, has make_own_certificate write them if the pair in the data
// directory is not there yet, and passes them to load_context; the resulting context replaces the
// one in g_server_context. server_context lends that pointer to comm_tls_accept, which refuses
// connections while it is null, so prepare must succeed first, and comm_tls_set_data_dir must come
// before prepare.
constexpr const char* kOwnCertName = "tls_server_cert.pem";
constexpr const char* kOwnKeyName = "tls_server_key.pem";
constexpr long kOwnCertDays = 825;
constexpr unsigned char kSessionContext[] = "tvsuite";

SSL_CTX* g_server_context = nullptr;
std::string g_cert_file, g_key_file;

struct Freer {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

std::string own_path(const char* name) { return comm_tls_internal::data_dir() + "/" + name; }

// The certificate is its own issuer, hence passed twice to the extension context. X509_add_ext
// stores a copy, so ext is still freed here.
bool add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// 127 bits keep the serial positive and within 16 bytes; BN_to_ASN1_INTEGER writes into the
// certificate's own serial field.
bool random_serial(X509* cert) {
    Owned<BIGNUM> serial(BN_new());
    return serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

Owned<X509> self_signed(EVP_PKEY* key, const std::string& host) {
    Owned<X509> cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get())) return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 825 * 24 * 3600 = 71,280,000 seconds from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kOwnCertDays * 24L * 3600L);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    const bool extended = add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                          add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                          add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                          add_extension(cert.get(), NID_subject_alt_name, "DNS:" + host);
    // Signing comes last because the signature covers the fields set above.
    if (!extended || X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// Writes a PEM file with the given mode, replacing nothing that exists.
template <class Write>
bool write_pem(const std::string& path, mode_t mode, Write write) {
    // O_EXCL makes an existing path an error instead of overwriting it. The umask can strip bits
    // from mode at creation (0644 under 077 becomes 0600), so fchmod sets it again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return false;
    }
    const bool ok = write(file);
    // fclose runs first, even after a failed write: it releases the descriptor and reports errors
    // that show only when the buffer is flushed.
    return std::fclose(file) == 0 && ok;
}

bool make_own_certificate(const std::string& cert_path, const std::string& key_path) {
    const std::string host = comm_local_host_name().empty() ? "localhost" : comm_local_host_name();
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert = key ? self_signed(key.get(), host) : nullptr;
    if (!cert) return false;
    // SECURITY: the private key is readable by its owner only.
    const bool key_written = write_pem(key_path, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    const bool cert_written = key_written && write_pem(cert_path, 0644, [&](FILE* f) {
        return PEM_write_X509(f, cert.get()) == 1;
    });
    if (!cert_written) {
        std::filesystem::remove(key_path);
        return false;
    }
    console_logf("TLS: made a self-signed certificate for %s in %s", host.c_str(), cert_path.c_str());
    return true;
}

void log_fingerprint_once(SSL_CTX* context) {
    // Remembers the fingerprints for the life of the process, so switching back to an earlier
    // certificate logs nothing.
    static std::set<std::string> logged;
    X509* cert = SSL_CTX_get0_certificate(context);
    if (!cert) return;
    const std::string print = comm_tls_internal::fingerprint(cert);
    if (logged.insert(print).second) console_logf("TLS: server certificate SHA-256 fingerprint %s", print.c_str());
}

SSL_CTX* load_context(const std::string& cert_file, const std::string& key_file) {
    comm_tls_internal::ignore_broken_pipes();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Data connections resume the control connection's session.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    // Sessions resume only under the same context ID; the - 1 leaves out the terminating NUL,
    // giving 7 bytes.
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    // mark_ticket puts a connection's ticket_mark into its tickets, for comm_tls_resumed_from to
    // compare later.
    SSL_CTX_set_session_ticket_cb(context, comm_tls_internal::mark_ticket, nullptr, nullptr);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Old entries in the error queue could otherwise be reported as the reason for a failure here.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        char text[256];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        console_logf("TLS: cannot use %s and %s: %s", cert_file.c_str(), key_file.c_str(), text);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

bool comm_tls_server_prepare(const std::string& cert_file, const std::string& key_file) {
    std::string cert = cert_file, key = key_file;
    // True when just one of the two is given; both or neither pass.
    if (cert.empty() != key.empty()) {
        console_log("TLS: tls_cert and tls_key name the certificate and its key together");
        return false;
    }
    if (cert.empty()) {
        cert = own_path(kOwnCertName);
        key = own_path(kOwnKeyName);
        const bool have = std::filesystem::exists(cert) && std::filesystem::exists(key);
        if (!have && !make_own_certificate(cert, key)) {
            console_logf("TLS: cannot make a certificate in %s", comm_tls_internal::data_dir().c_str());
            return false;
        }
    }
    // The same paths keep the loaded context, so files changed in place are not read again.
    if (g_server_context && cert == g_cert_file && key == g_key_file) return true;
    SSL_CTX* context = load_context(cert, key);
    if (!context) return false;
    // The new context is loaded before the old one goes, so a failed load keeps the previous
    // identity. Open connections hold their own reference to the old context.
    if (g_server_context) SSL_CTX_free(g_server_context);
    g_server_context = context;
    g_cert_file = cert;
    g_key_file = key;
    log_fingerprint_once(context);
    return true;
}

namespace comm_tls_internal {

SSL_CTX* server_context() { return g_server_context; }

}  // namespace comm_tls_internal
