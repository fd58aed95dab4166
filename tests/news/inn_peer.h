// A private INN on a free loopback port for the interoperability tests and the benches,
// started from tests/news/inn/inn-peer.sh in a throwaway directory and stopped at the end.
#pragma once

#include <string>
#include <vector>

namespace newstest {

// Runs argv (no shell); the exit status (-1 when it could not start), its output in out.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

struct FedArticle {
    std::string message_id;
    std::string subject;
};

class InnPeer {
public:
    InnPeer() = default;
    ~InnPeer();
    InnPeer(const InnPeer&) = delete;
    InnPeer& operator=(const InnPeer&) = delete;

    // Starts innd with these groups; false (with the reason in error()) when it cannot.
    bool start(const std::vector<std::string>& groups);
    // Feeds n generated articles (see inn/feed_articles.py); empty on failure.
    std::vector<FedArticle> feed(const std::string& group, int n, bool special);
    bool require_login(const std::string& user, const std::string& password);
    bool open_to_loopback();
    // STARTTLS for readers and TLS from the first byte on tls_port(); the certificate file
    // to trust, empty on failure.
    std::string enable_tls();
    int tls_port() const { return tls_port_; }
    void stop();

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    const std::string& error() const { return error_; }

private:
    std::string script(const char* name) const;
    std::string dir_;
    int port_ = 0;
    int tls_port_ = 0;
    bool running_ = false;
    std::string error_;
};

// A port nothing listens on now.
int free_port();

}  // namespace newstest
