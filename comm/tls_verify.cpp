// The client's certificate check: the system CA store and the host name, then for a
// certificate that fails the user's word (the trust file, or the question).
#include "comm/tls.h"
#include "comm/tls_internal.h"
#include "log/console_log.h"
#include "platform/file_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// A failed certificate check does not end the handshake here: client_context installs
// record_failure, which notes the reasons on the connection and lets OpenSSL carry on.
// comm_tls_connect then looks at those reasons and, unless the session was resumed, calls
// accept_failed_certificate. That compares the fingerprint with the one the control connection
// accepted, then with the trust file's entry for the host and port, and last asks g_question. The
// client context is built at first use and shared by later connections, while the trust file is
// read anew when a decision needs it.
constexpr const char* kTrustFileName = "tls_trusted.txt";

std::string g_data_dir = ".";
std::string g_test_ca_file;
TlsQuestion g_question;
SSL_CTX* g_client_context = nullptr;

std::string reason_text(int error) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "The certificate has expired.";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "The certificate is not yet valid.";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "The certificate is self-signed.";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "The certificate's issuer is unknown.";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "The certificate was issued to another name.";
    default: return std::string("The certificate failed the check: ") + X509_verify_cert_error_string(error) + ".";
    }
}

// Takes over the BIO and frees it. The data pointer leads into the BIO's own buffer, so the text
// is copied out first.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n > 0 ? n : 0));
    BIO_free(bio);
    return text;
}

std::string name_text(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without ESC_MSB, UTF-8 letters in a name stay readable; control characters are still
    // escaped.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    return bio_text(bio);
}

std::string time_text(const ASN1_TIME* time) {
    BIO* bio = BIO_new(BIO_s_mem());
    ASN1_TIME_print(bio, time);
    return bio_text(bio);
}

// Trust covers one port of one host as spelled: myhost:21 and myhost:990 are separate entries.
std::string trust_key(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// host:port -> fingerprint, as the trust file holds them.
std::map<std::string, std::string> read_trust_file() {
    std::map<std::string, std::string> entries;
    std::ifstream in(comm_tls_trust_file());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, print;
        // A line with fewer than two fields is skipped, and for a repeated key the last line wins.
        // A missing file gives an empty map.
        if (fields >> key >> print) entries[key] = print;
    }
    return entries;
}

bool write_trust_file(const std::map<std::string, std::string>& entries) {
    const std::string path = comm_tls_trust_file();
    // The new file sits beside the old one so that rename stays within one directory. A .new file
    // left by an interrupted write is truncated and reused; open applies 0600 only to a file it
    // creates, so fchmod covers that case.
    const std::string temporary = path + ".new";
    // SECURITY: the trust file decides which certificates are taken without a question; only
    // its owner may read or change it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    std::string text;
    for (const auto& [key, print] : entries) text += key + " " + print + "\n";
    const bool written = write_all(fd, text.data(), text.size());
    const bool closed = ::close(fd) == 0;
    // Until the rename succeeds the old trust file stays as it was; rename then swaps in the new
    // one in a single step.
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

TlsCertificateFacts facts_of(X509* certificate, const std::string& host, int port, SSL* ssl) {
    TlsCertificateFacts facts;
    facts.host = host;
    facts.port = port;
    facts.reasons = comm_tls_internal::reasons_of(ssl);
    facts.subject = name_text(X509_get_subject_name(certificate));
    facts.issuer = name_text(X509_get_issuer_name(certificate));
    facts.valid_from = time_text(X509_get0_notBefore(certificate));
    facts.valid_until = time_text(X509_get0_notAfter(certificate));
    facts.fingerprint = comm_tls_internal::fingerprint(certificate);
    return facts;
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string text;
    for (const std::string& r : reasons) text += (text.empty() ? "" : " ") + r;
    return text;
}

}  // namespace

void comm_tls_set_question(TlsQuestion question) { g_question = std::move(question); }

void comm_tls_set_data_dir(const std::string& directory) { g_data_dir = directory.empty() ? "." : directory; }

std::string comm_tls_trust_file() { return g_data_dir + "/" + kTrustFileName; }

void comm_tls_set_ca_file_for_tests(const std::string& pem_file) {
    g_test_ca_file = pem_file;
    // The CA store is chosen while a context is built, so the old context is dropped and the next
    // client_context call makes a new one.
    if (g_client_context) {
        SSL_CTX_free(g_client_context);
        g_client_context = nullptr;
    }
}

namespace comm_tls_internal {

const std::string& data_dir() { return g_data_dir; }

SSL_CTX* client_context() {
    if (g_client_context) return g_client_context;
    ignore_broken_pipes();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    const bool store = g_test_ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(context) == 1
                           : SSL_CTX_load_verify_locations(context, g_test_ca_file.c_str(), nullptr) == 1;
    // A failed load only logs: certificates then fail the check and fall to the trust file or the
    // question.
    if (!store) console_log("TLS: the CA certificates could not be loaded");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, record_failure);
    // Sessions are kept by their connections (for FTP data connections), not in a cache.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keep_session);
    g_client_context = context;
    return context;
}

int record_failure(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // With no connection to record the reason on, the failure stands and the handshake fails.
    if (!ssl) return 0;
    std::vector<std::string>& reasons = reasons_of(ssl);
    const std::string reason = reason_text(X509_STORE_CTX_get_error(store));
    // A leaf with an unknown issuer can raise both UNABLE_TO_GET_ISSUER_CERT_LOCALLY and
    // UNABLE_TO_VERIFY_LEAF_SIGNATURE; reason_text gives them one text, so the user sees it once.
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    return 1;  // SECURITY: not an acceptance; comm_tls_connect refuses unless the user agrees
}

std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!X509_digest(certificate, EVP_sha256(), digest, &length)) return {};
    std::string text;
    // Room for a colon, two hex digits and the NUL. The 32 bytes of SHA-256 become 64 digits and
    // 31 colons, 95 characters. Trust file entries are compared in this form, so another format
    // would no longer match them.
    char pair[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        text += pair;
    }
    return text;
}

bool accept_failed_certificate(SSL* ssl, const std::string& host, int port, const std::string& known_good) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (!certificate) {
        console_logf("TLS: %s sent no certificate", host.c_str());
        return false;
    }
    TlsCertificateFacts facts = facts_of(certificate, host, port, ssl);
    // A data connection of a session whose certificate the user accepted.
    if (!known_good.empty() && facts.fingerprint == known_good) return true;
    std::map<std::string, std::string> trusted = read_trust_file();
    const std::string key = trust_key(host, port);
    const auto it = trusted.find(key);
    if (it != trusted.end() && it->second == facts.fingerprint) return true;
    // An entry with the same fingerprint has returned above, so one found here holds a different
    // fingerprint.
    facts.changed = it != trusted.end();
    if (facts.changed) facts.reasons.insert(facts.reasons.begin(), "The certificate has changed since you trusted it.");
    // With no question installed nobody can agree, so the certificate is refused.
    const TlsAnswer answer = g_question ? g_question(facts) : TlsAnswer::cancel;
    if (answer == TlsAnswer::cancel) {
        console_logf("TLS: certificate of %s refused: %s", key.c_str(), joined(facts.reasons).c_str());
        return false;
    }
    if (answer == TlsAnswer::always_trust) {
        trusted[key] = facts.fingerprint;
        // A failed write loses only the memory of the answer: this connection still goes on.
        if (!write_trust_file(trusted)) console_logf("TLS: cannot write %s", comm_tls_trust_file().c_str());
    }
    return true;
}

}  // namespace comm_tls_internal
