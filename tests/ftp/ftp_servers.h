// Real FTP servers from Debian for the tests, each in the foreground on 127.0.0.1 and a
// free high port with a configuration made here: vsftpd (anonymous, or a local user in a
// mount namespace of its own with a private passwd, shadow and PAM file) and pyftpdlib.
// A server that cannot be started fails the test that asked for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ftptest {

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool running() const { return pid_ > 0 && ready_; }
    int port() const { return port_; }
    const std::string& error() const { return error_; }

protected:
    // Starts argv and waits until the port accepts connections.
    void start(const std::vector<std::string>& argv, int port);
    void stop();
    std::string error_;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

// A port nothing listens on now.
int free_tcp_port();

class Vsftpd : public ServerProcess {
public:
    enum class Mode { Anonymous, LocalUser };
    // dir: a fresh directory of the test. Anonymous: the anonymous root is dir/root (not
    // writable, as vsftpd wants) with a writable dir/root/pub; a ".message" there makes the
    // login reply a multi-line 230. LocalUser: user "tvftp" with password "secret" and home
    // dir/home. extra: more -o options.
    Vsftpd(const std::string& dir, Mode mode, const std::vector<std::string>& extra = {});
    ~Vsftpd();
    // Where uploads land: dir/root/pub, or the user's home.
    std::string files;
    std::string user = "anonymous";
    std::string password = "guest@example.org";
};

struct PyftpdlibOptions {
    std::string masquerade_address;  // named in PASV replies instead of the real one
    bool without_epsv = false;       // EPSV answered as an unknown command
};

class Pyftpdlib : public ServerProcess {
public:
    // A writable root dir/root for user "tvuser" with password "tvpass".
    explicit Pyftpdlib(const std::string& dir, const PyftpdlibOptions& options = PyftpdlibOptions());
    std::string files;
    std::string user = "tvuser";
    std::string password = "tvpass";
};

}  // namespace ftptest
