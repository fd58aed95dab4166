// The running program's servers under abuse: clients that vanish mid-transfer, say nothing,
// flood junk, send a 100 KB line or binary garbage, and 200 connections one after the
// other. Afterwards the next client is served, completed files are intact and the program
// holds no file of the data directory and no stray socket.
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <vector>
#include <chrono>

namespace fs = std::filesystem;
using servers_test::RunResult;

namespace {

constexpr int kWaitMs = 20000;

using test::loopback;

int port_of(int fd) { return test::local_port_of(fd); }

// A blocking client socket whose every wait is bounded by poll.
class Raw {
public:
    Raw() = default;
    explicit Raw(int fd) : fd_(fd) {}
    ~Raw() { close(); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // errno of a failed connect in error().
    bool connect_to(int port, int local_port = 0) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (local_port) {
            const sockaddr_in local = loopback(local_port);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
        }
        const sockaddr_in to = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail();
        return true;
    }
    int error() const { return error_; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, kWaitMs) != 1) return false;
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // More bytes into the buffer; false at the end of the stream or after the wait.
    bool receive_more() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // The next reply line that begins with three digits and a blank (earlier lines go).
    std::string reply() {
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = in_.find("\r\n", start)) != std::string::npos; start = end + 2) {
                if (end - start >= 4 && std::isdigit(static_cast<unsigned char>(in_[start])) && in_[start + 3] == ' ') {
                    std::string line = in_.substr(start, end + 2 - start);
                    in_.erase(0, end + 2);
                    return line;
                }
            }
            if (!receive_more()) return {};
        }
    }

    std::string take(std::size_t n) {
        while (in_.size() < n && receive_more()) {
        }
        std::string got = in_.substr(0, std::min(n, in_.size()));
        in_.erase(0, got.size());
        return got;
    }

    std::string command(const std::string& line) {
        send(line + "\r\n");
        return reply();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }
    int fd() const { return fd_; }

private:
    bool fail() {
        error_ = errno;
        close();
        return false;
    }
    int fd_ = -1;
    int error_ = 0;
    std::string in_;
};

// The client's side of active-mode data connections.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(fd_, 2);
    }
    ~Listener() { ::close(fd_); }
    std::string port_command() const {
        const int p = port_of(fd_);
        return "PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256);
    }
    int accept_one() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_;
};

class ServerLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::canonical(data.path);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "in");
        const RunResult pw =
            servers_test::run_program({servers_test::tvpasswd_path(), (dir / "passwd").string(), "bob"}, "secret\n");
        ASSERT_EQ(pw.exit_code, 0) << pw.all();
        test::write_file(dir / "rhosts", "127.0.0.1 alice\n");
        fs::permissions(dir / "rhosts", fs::perms::owner_read | fs::perms::owner_write);
        ftp_port = servers_test::unused_port();
        rcp_port = servers_test::unused_port();
        test::write_file(dir / "inet.ini", "[servers]\nftp=on\nrcp=on\nftp_port=" + std::to_string(ftp_port) +
                                               "\nrcp_port=" + std::to_string(rcp_port) +
                                               "\npassfile=passwd\nftp_logindir=home\nrcp_logindir=in\n"
                                               "[localio]\nprinter-warning=0\n");
        program = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(program->start({"FTP: started", "RCP: started"})) << program->stderr_text();
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "console.log:\n%s\n", program->log().c_str());
        EXPECT_EQ(program->stop(), 0);
    }

    void connect_ftp(Raw& c) {
        ASSERT_TRUE(program->wait_listening(ftp_port));
        ASSERT_TRUE(c.connect_to(ftp_port)) << c.error();
        ASSERT_EQ(c.reply().substr(0, 4), "220 ");
    }

    void login(Raw& c) {
        connect_ftp(c);
        ASSERT_EQ(c.command("USER bob"), "331 Password required for bob.\r\n");
        ASSERT_EQ(c.command("PASS secret"), "230 bob logged in.\r\n");
        ASSERT_EQ(c.command("TYPE I"), "200 Type set to I, binary transfer mode.\r\n");
    }

    // A complete upload and download; the bytes that came back.
    std::string round_trip(const std::string& name, const std::string& bytes) {
        Raw c;
        login(c);
        Listener up;
        c.command(up.port_command());
        c.send("STOR " + name + "\r\n");
        EXPECT_EQ(c.reply().substr(0, 4), "150 ");
        {
            Raw data_conn(up.accept_one());
            EXPECT_TRUE(data_conn.send(bytes));
        }
        EXPECT_EQ(c.reply(), "226 Transfer complete.\r\n");
        Listener down;
        c.command(down.port_command());
        c.send("RETR " + name + "\r\n");
        EXPECT_EQ(c.reply().substr(0, 4), "150 ");
        Raw data_conn(down.accept_one());
        while (data_conn.receive_more()) {
        }
        EXPECT_EQ(c.reply(), "226 Transfer complete.\r\n");
        c.command("QUIT");
        return data_conn.take(bytes.size() + 1);
    }

    // An rsh connection from a reserved port (each one takes another: TIME_WAIT).
    bool connect_rcp(Raw& c) {
        if (!program->wait_listening(rcp_port)) return false;
        for (; next_reserved_ >= 512; --next_reserved_)
            if (c.connect_to(rcp_port, next_reserved_)) {
                --next_reserved_;
                return true;
            }
        return false;
    }

    void expect_clean_after_faults(std::size_t sockets_before) {
        ASSERT_TRUE(program->wait_listening(ftp_port));
        ASSERT_TRUE(program->wait_listening(rcp_port));
        EXPECT_EQ(program->open_data_files(), std::vector<std::string>{}) << "files left open";
        // The server closes a session once it has seen the client go.
        test::pump_until([&] { return program->open_sockets() == sockets_before; });
        EXPECT_EQ(program->open_sockets(), sockets_before) << "sockets left open";
    }

    test::TempDir data;
    fs::path dir;
    int ftp_port = 0;
    int rcp_port = 0;
    int next_reserved_ = 1023;
    std::unique_ptr<servers_test::ServerProgram> program;
};

TEST_F(ServerLoadTest, FtpClientsThatMisbehaveDoNotStopTheServer) {
    ASSERT_TRUE(program->wait_listening(ftp_port));
    const std::size_t sockets = program->open_sockets();
    const std::string kept = servers_test::pattern_bytes(2 * 1024 * 1024, 7);
    ASSERT_EQ(round_trip("kept.bin", kept), kept);

    {  // vanishes in the middle of an upload
        Raw c;
        login(c);
        Listener l;
        c.command(l.port_command());
        c.send("STOR half.bin\r\n");
        EXPECT_EQ(c.reply().substr(0, 4), "150 ");
        Raw data_conn(l.accept_one());
        EXPECT_TRUE(data_conn.send(servers_test::pattern_bytes(3 * 1024 * 1024, 8)));
    }
    {  // vanishes in the middle of a download
        test::write_file(dir / "home" / "big.bin", std::string(40 * 1024 * 1024, 'b'));
        Raw c;
        login(c);
        Listener l;
        c.command(l.port_command());
        c.send("RETR big.bin\r\n");
        EXPECT_EQ(c.reply().substr(0, 4), "150 ");
        Raw data_conn(l.accept_one());
        EXPECT_EQ(data_conn.take(1024 * 1024).size(), 1024u * 1024u);
    }
    EXPECT_TRUE(program->wait_for_log("FTP: data connection lost!"));
    {  // says nothing: the others are served meanwhile
        Raw silent;
        connect_ftp(silent);
        Raw other;
        connect_ftp(other);
        EXPECT_EQ(other.command("QUIT"), "221 Goodbye. \r\n");
    }
    {  // 10000 junk lines, answered one by one, then a proper login
        Raw c;
        connect_ftp(c);
        std::string junk;
        for (int i = 0; i < 10000; ++i) junk += "JUNK line " + std::to_string(i) + "\r\n";
        auto writer = std::async(std::launch::async, [&c, &junk] { return c.send(junk); });
        int answered = 0;
        while (answered < 10000 && c.reply() == "530 USER and PASS required.\r\n") ++answered;
        EXPECT_TRUE(writer.get());
        EXPECT_EQ(answered, 10000);
        EXPECT_EQ(c.command("USER bob"), "331 Password required for bob.\r\n");
        EXPECT_EQ(c.command("PASS secret"), "230 bob logged in.\r\n");
        // a 100 KB line is cut to what a line can hold
        EXPECT_EQ(c.command("RETR " + std::string(100 * 1024, 'r')), "550 File unavailable.\r\n");
        EXPECT_EQ(c.command("USER " + std::string(100 * 1024, 'u')),
                  "331 Password required for " + std::string(63, 'u') + ".\r\n");
        EXPECT_EQ(c.command("QUIT"), "221 Goodbye. \r\n");
    }
    {  // binary garbage, then a line the server still understands
        Raw c;
        connect_ftp(c);
        auto writer =
            std::async(std::launch::async, [&c] { return c.send(servers_test::pattern_bytes(64 * 1024, 9)); });
        EXPECT_TRUE(writer.get());
        c.send("\r\nUSER bob\r\n");
        std::string r;
        while (!(r = c.reply()).empty() && r != "331 Password required for bob.\r\n") {
        }
        EXPECT_EQ(r, "331 Password required for bob.\r\n");
    }
    expect_clean_after_faults(sockets);
    EXPECT_EQ(test::read_file(dir / "home" / "kept.bin"), kept) << "a completed file is untouched";
    const std::string after = servers_test::pattern_bytes(1024 * 1024, 10);
    EXPECT_EQ(round_trip("after.bin", after), after);
    EXPECT_TRUE(program->log_has("FTP: connection lost"));
}

TEST_F(ServerLoadTest, RcpClientsThatMisbehaveDoNotStopTheServer) {
    ASSERT_TRUE(program->wait_listening(rcp_port));
    const std::size_t sockets = program->open_sockets();
    const std::string setup = std::string("0\0alice\0alice\0rcp -t .\0", 23);
    {  // vanishes in the middle of a file
        Raw c;
        ASSERT_TRUE(connect_rcp(c));
        c.send(setup);
        EXPECT_EQ(c.take(2), std::string(2, '\0'));
        c.send("C0644 5000000 cut.bin\n");
        EXPECT_EQ(c.take(1), std::string(1, '\0'));
        c.send(std::string(1000000, 'c'));
    }
    EXPECT_TRUE(program->wait_for_log("RCP: lost connection"));
    {  // set-up strings that never end: a 100 KB one, then garbage
        Raw c;
        ASSERT_TRUE(connect_rcp(c));
        c.send(std::string("0\0", 2) + std::string(100 * 1024, 'u'));
        c.send(servers_test::pattern_bytes(64 * 1024, 11));
    }
    EXPECT_TRUE(program->wait_for_log("not trusted for user '" + std::string(63, 'u') + "'"));
    {  // 200 connections, one after the other, each a complete copy
        for (int i = 0; i < 200; ++i) {
            Raw c;
            ASSERT_TRUE(connect_rcp(c)) << "connection " << i;
            c.send(setup);
            ASSERT_EQ(c.take(2), std::string(2, '\0')) << "connection " << i;
            c.send("C0644 2 n.txt\n");
            c.take(1);
            c.send(std::string("ok\0", 3));
            ASSERT_EQ(c.take(1), std::string(1, '\0'));
        }
    }
    expect_clean_after_faults(sockets);
    EXPECT_EQ(test::read_file(dir / "in" / "n.txt"), "ok");
}

// Ten clients are served at once; the eleventh is told to come back and closed, the ten
// go on, and once they have gone the program holds what it held before.
TEST_F(ServerLoadTest, ElevenClientsAtOnceTenServed) {
    ASSERT_TRUE(program->wait_listening(ftp_port));
    const std::size_t sockets = program->open_sockets();
    {
        std::vector<std::unique_ptr<Raw>> served;
        for (int i = 0; i < 10; ++i) {
            served.push_back(std::make_unique<Raw>());
            login(*served.back());
        }
        Raw eleventh;
        ASSERT_TRUE(eleventh.connect_to(ftp_port));
        EXPECT_EQ(eleventh.reply(), "421 Too many users, try again later.\r\n");
        EXPECT_FALSE(eleventh.receive_more()) << "the eleventh is closed";
        for (auto& c : served) EXPECT_EQ(c->command("NOOP"), "200 Okay.\r\n");
    }
    EXPECT_TRUE(program->log_has("FTP: too many users, 127.0.0.1 refused"));
    expect_clean_after_faults(sockets);
    Raw next;
    login(next);
    EXPECT_EQ(next.command("QUIT"), "221 Goodbye. \r\n");
}

// While a 1 GiB download runs, another client's listing and the console log answer at once.
TEST_F(ServerLoadTest, ListingAnswersWithinASecondDuringABigTransfer) {
    const fs::path big = dir / "home" / "big.bin";
    { std::ofstream(big).close(); }
    fs::resize_file(big, std::uint64_t{1} << 30);
    ASSERT_TRUE(program->wait_listening(ftp_port));
    // A bounded rate keeps the transfer running while the listing is asked for.
    auto download = std::async(std::launch::async, [this] {
        return servers_test::run_program({"curl", "-sS", "--max-time", "120", "--limit-rate", "300M", "-o", "/dev/null",
                                          "-w", "%{size_download}", "ftp://bob:secret@127.0.0.1:" +
                                                                        std::to_string(ftp_port) + "/big.bin"},
                                         {}, 120000);
    });
    ASSERT_TRUE(program->wait_for_log("FTP: sending 'big.bin'"));
    const auto started = std::chrono::steady_clock::now();
    Raw c;
    login(c);
    const std::string pasv = c.command("PASV");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pasv, m, std::regex("\\(127,0,0,1,(\\d+),(\\d+)\\)"))) << pasv;
    Raw data_conn;
    ASSERT_TRUE(data_conn.connect_to(std::stoi(m[1]) * 256 + std::stoi(m[2])));
    c.send("NLST\r\n");
    EXPECT_EQ(c.reply().substr(0, 4), "150 ");
    while (data_conn.receive_more()) {
    }
    EXPECT_EQ(c.reply(), "226 Transfer complete.\r\n");
    EXPECT_EQ(data_conn.take(9), "big.bin\r\n");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the download still runs";
    EXPECT_TRUE(program->log_has("FTP: 'bob' logged in."));
    const RunResult r = download.get();
    EXPECT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(r.out, "1073741824");
}

TEST_F(ServerLoadTest, TwoHundredFtpConnectionsOneAfterTheOther) {
    ASSERT_TRUE(program->wait_listening(ftp_port));
    const std::size_t sockets = program->open_sockets();
    for (int i = 0; i < 200; ++i) {
        Raw c;
        connect_ftp(c);
        ASSERT_EQ(c.command("QUIT"), "221 Goodbye. \r\n") << "connection " << i;
    }
    expect_clean_after_faults(sockets);
}

}  // namespace
