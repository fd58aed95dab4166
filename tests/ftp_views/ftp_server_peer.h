// Real FTP servers from Debian on 127.0.0.1 and a free high port, each with a throwaway
// configuration: pyftpdlib (one user with a password, writable root) and vsftpd (anonymous,
// read-only root; its NLST understands -F).
#pragma once

#include "tests/support/test_support.h"

#include <string>
#include <sys/types.h>

namespace ftpviewstest {

class FtpServerPeer {
public:
    enum class Kind { Pyftpdlib, Vsftpd };
    // Serves root; user and password for pyftpdlib (vsftpd takes "anonymous").
    FtpServerPeer(Kind kind, const std::string& root, const std::string& user = "tester",
                  const std::string& password = "secret");
    ~FtpServerPeer();
    FtpServerPeer(const FtpServerPeer&) = delete;
    FtpServerPeer& operator=(const FtpServerPeer&) = delete;

    // Empty when the server runs and listens; else what went wrong.
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    std::string log() const;

private:
    void start(Kind kind, const std::string& root);
    test::TempDir dir_;
    std::string user_;
    std::string password_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace ftpviewstest
