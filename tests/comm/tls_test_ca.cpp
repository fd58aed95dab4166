/*
 * Makes P-256 certificates by running the openssl command line, and runs peer processes whose
 * standard output goes to a file that is polled. TestCa builds its key and certificate in the
 * constructor, and issue signs with them, while self_signed needs neither. Both draw on one serial
 * counter, which keeps their file names apart. The paths in a TlsIdentity go to SServer, which
 * starts openssl through Peer and takes its port from the ACCEPT line.
 */
#include "tests/comm/tls_test_ca.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>

#include <fstream>
#include <random>

namespace test {

// Keeps the low eight bits of each generator output. The C++ standard fixes the mt19937 sequence,
// so a given n and seed yield the same bytes on every platform.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// argv[0] is the program, so argv must not be empty. A program that cannot start, crashes or runs
// past 60 seconds counts as failed, just like a non-zero exit code.
bool run_program(const std::vector<std::string>& argv) {
    QProcess p;
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QString::fromStdString(argv[0]), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

namespace {

// -nodes leaves the key file unencrypted, so neither openssl nor a server loading the key stops to
// ask for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

// The first list is taken by value, so shared lists such as kNewKey are not changed by appending.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TestCa::TestCa() {
    ca_pem_ = dir_.str() + "/ca.pem";
    const bool made = run_program(with(with({"openssl", "req", "-x509"}, kNewKey),
                                       {"-keyout", dir_.str() + "/ca.key", "-out", ca_pem_, "-days", "2", "-subj",
                                        "/CN=tvsuite throwaway test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                        "-addext", "keyUsage=critical,keyCertSign"}));
    // An empty ca_file() is how a caller can tell that the CA could not be made.
    if (!made) ca_pem_.clear();
}

TlsIdentity TestCa::issue(const std::string& name, const std::string& alt_names, int days) {
    const std::string base = dir_.str() + "/leaf" + std::to_string(serial_);
    TlsIdentity id{base + ".pem", base + ".key"};
    // The extensions go in a file of their own because the request carries only the subject; the
    // signing step adds them through -extfile.
    write_file(base + ".ext", "subjectAltName=" + alt_names +
                                  "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_program(with(with({"openssl", "req"}, kNewKey),
                     {"-keyout", id.key, "-out", base + ".csr", "-subj", "/CN=" + name}));
    // The file name used the counter before this increment: the first certificate is leaf1 with
    // serial number 2.
    run_program({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_pem_, "-CAkey", dir_.str() + "/ca.key",
                 "-set_serial", std::to_string(++serial_), "-days", std::to_string(days), "-out", id.cert,
                 "-extfile", base + ".ext"});
    return id;
}

TlsIdentity TestCa::self_signed(const std::string& name, const std::string& alt_names) {
    const std::string base = dir_.str() + "/self" + std::to_string(++serial_);
    TlsIdentity id{base + ".pem", base + ".key"};
    run_program(with(with({"openssl", "req", "-x509"}, kNewKey),
                     {"-keyout", id.key, "-out", id.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
                      "subjectAltName=" + alt_names}));
    return id;
}

std::string fingerprint_of(const std::string& pem_file) {
    QProcess p;
    p.start("openssl", {"x509", "-in", QString::fromStdString(pem_file), "-noout", "-fingerprint", "-sha256"});
    p.waitForFinished(30000);
    const std::string out = p.readAllStandardOutput().trimmed().toStdString();
    // openssl prints a label, an equals sign and then the hex pairs; output without an equals sign
    // gives an empty string.
    const auto eq = out.find('=');
    return eq == std::string::npos ? std::string() : out.substr(eq + 1);
}

Peer::Peer(const std::vector<std::string>& argv, const std::string& stdin_file, const std::string& stdout_file)
    : process(std::make_unique<QProcess>()) {
    output_file = stdout_file.empty() ? scratch.str() + "/stdout" : stdout_file;
    QStringList args;
    for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    process->setStandardOutputFile(QString::fromStdString(output_file));
    process->setStandardErrorFile(QString::fromStdString(scratch.str() + "/stderr"));
    process->setStandardInputFile(stdin_file.empty() ? QProcess::nullDevice() : QString::fromStdString(stdin_file));
    process->start(QString::fromStdString(argv[0]), args);
    process->waitForStarted(10000);
}

Peer::~Peer() {
    // The process is ended here because scratch is declared after process and so is destroyed
    // before it; the child should not outlive the directory it writes to.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
}

std::string Peer::wait_for_line(const std::string& prefix, int timeout_ms) {
    std::string found;
    pump_until(
        [&] {
            // Each poll opens the file afresh and scans from the top, so a line printed before the
            // call is found too.
            std::ifstream in(output_file);
            std::string line;
            while (std::getline(in, line))
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    found = line;
                    return true;
                }
            // An ended process also stops the wait, and found then stays empty, as it does on a
            // timeout.
            return process->state() == QProcess::NotRunning;
        },
        timeout_ms);
    return found;
}

bool Peer::wait_for_exit(int timeout_ms) {
    return pump_until([&] { return process->state() == QProcess::NotRunning; }, timeout_ms) &&
           process->exitStatus() == QProcess::NormalExit;
}

SServer::SServer(const TlsIdentity& id, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", id.cert, "-key", id.key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<Peer>(argv);
    const std::string line = peer->wait_for_line("ACCEPT");
    const auto colon = line.rfind(':');
    if (colon != std::string::npos) port = std::stoi(line.substr(colon + 1));
}

}  // namespace test
