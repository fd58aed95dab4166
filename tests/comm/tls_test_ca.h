// A throwaway certificate authority for TLS tests, made with the openssl program in a
// temporary directory, and the peer programs the tests start (openssl s_server, s_client).
#pragma once

#include "tests/support/test_support.h"

#include <QProcess>

#include <memory>
#include <string>
#include <vector>

namespace test {

struct TlsIdentity {
    std::string cert;  // PEM chain file
    std::string key;   // PEM key file
};

class TestCa {
public:
    TestCa();
    // The CA certificate that clients are told to trust.
    const std::string& ca_file() const { return ca_pem_; }
    // A certificate signed by the CA; alt_names like "IP:127.0.0.1,DNS:localhost".
    // days < 0 gives one that has expired.
    TlsIdentity issue(const std::string& name, const std::string& alt_names, int days = 2);
    // A certificate that signs itself.
    TlsIdentity self_signed(const std::string& name, const std::string& alt_names);
    std::string dir() const { return dir_.str(); }

private:
    TempDir dir_;
    std::string ca_pem_;
    int serial_ = 1;
};

// n bytes of a fixed pseudo-random sequence.
std::string random_bytes(std::size_t n, unsigned seed);
// Runs a program to its end; true when it exits with 0.
bool run_program(const std::vector<std::string>& argv);
// The SHA-256 fingerprint of a PEM certificate as "AB:CD:...".
std::string fingerprint_of(const std::string& pem_file);

// A program started for the test; killed (by its process) at the end.
struct Peer {
    explicit Peer(const std::vector<std::string>& argv, const std::string& stdin_file = {},
                  const std::string& stdout_file = {});
    ~Peer();
    // Waits while messages flow for a line of standard output starting with prefix.
    std::string wait_for_line(const std::string& prefix, int timeout_ms = 10000);
    bool wait_for_exit(int timeout_ms = 10000);
    std::unique_ptr<QProcess> process;
    std::string output_file;
    TempDir scratch;
};

// openssl s_server on 127.0.0.1 at a port it picks; extra options after the identity.
struct SServer {
    SServer(const TlsIdentity& id, const std::vector<std::string>& extra);
    std::unique_ptr<Peer> peer;
    int port = 0;
};

}  // namespace test
