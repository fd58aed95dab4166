// The RCP server of the running program against rsh-client's rcp, as root, both inside a
// private network and mount namespace in which the "shell" service names our port.
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using servers_test::RunResult;

namespace {

constexpr int kShellPort = 2514;

class RcpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "rcp binds a reserved port and the test makes namespaces: run as root";
        dir = fs::canonical(data.path);
        in = dir / "in";
        fs::create_directories(in / "sub");
        trust("127.0.0.1 root\n");
        test::write_file(dir / "inet.ini", "[servers]\nrcp=on\nrcp_port=" + std::to_string(kShellPort) +
                                               "\nrcp_logindir=in\n[localio]\nprinter-warning=0\n");
        program = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(program->start({"RCP: started"}, servers_test::private_network(dir, kShellPort)))
            << program->stderr_text();
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "console.log:\n%s\n", program->log().c_str());
        EXPECT_EQ(program->stop(), 0);
        EXPECT_TRUE(program->log_has(" : RCP: stopped\r\n"));
    }

    void trust(const std::string& text) {
        test::write_file(dir / "rhosts", text);
        fs::permissions(dir / "rhosts", fs::perms::owner_read | fs::perms::owner_write);
    }

    RunResult run(const std::vector<std::string>& argv) {
        EXPECT_TRUE(program->wait_listening(kShellPort));
        return servers_test::run_program(servers_test::inside(program->pid(), dir, argv), {}, 60000, dir);
    }

    RunResult rcp(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"rcp"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    bool logged(const std::string& line) const { return program->log_has(" : " + line + "\r\n"); }

    test::TempDir data;
    fs::path dir, in;
    std::unique_ptr<servers_test::ServerProgram> program;
};

TEST_F(RcpInteropTest, CopiesToIntoAndFromTheServer) {
    const std::string one = servers_test::pattern_bytes(2 * 1024 * 1024 + 5, 21);
    const std::string two = servers_test::pattern_bytes(70000, 22);
    test::write_file(dir / "one.bin", one);
    test::write_file(dir / "two.bin", two);
    fs::permissions(dir / "one.bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    RunResult r = rcp({"one.bin", "127.0.0.1:copy.bin"});
    ASSERT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(test::read_file(in / "copy.bin"), one);
    struct stat st {};
    ASSERT_EQ(::stat((in / "copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the sender's 0755 does not make it executable";

    r = rcp({"one.bin", "two.bin", "127.0.0.1:sub"});  // several files: "rcp -d -t sub"
    ASSERT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(test::read_file(in / "sub" / "one.bin"), one);
    EXPECT_EQ(test::read_file(in / "sub" / "two.bin"), two);

    r = rcp({"127.0.0.1:copy.bin", (dir / "back.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(test::read_file(dir / "back.bin"), one);

    const std::string copy = (in / "copy.bin").string();
    for (const std::string& line :
         {std::string("RCP: request from 127.0.0.1, user 'root' as 'root'"),
          "RCP: copying '" + copy + "' (2097157 bytes) from root", "RCP: '" + copy + "' copied OK",
          "RCP: '" + (in / "sub" / "two.bin").string() + "' copied OK",
          "RCP: copying '" + copy + "' to root (2097157 bytes)"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(RcpInteropTest, RefusesUntrustedHostsUnreservedPortsAndMissingRights) {
    test::write_file(dir / "f.txt", "f\n");
    trust("10.1.1.1 root\n127.0.0.1 alice\n");
    RunResult r = rcp({"f.txt", "127.0.0.1:f.txt"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.all();
    EXPECT_TRUE(logged("RCP: host 127.0.0.1 is not trusted for user 'root'"));

    // A client on an unprivileged port hears the refusal before any set-up string.
    r = run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kShellPort) + " && head -c 21 <&3"});
    EXPECT_EQ(r.out, "\x01 Permission denied \n") << r.all();

    trust("127.0.0.1\n");
    test::write_file(dir / "INET.ACL", in.string() + " root:lr\n");
    r = rcp({"f.txt", "127.0.0.1:f.txt"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.all();
    EXPECT_TRUE(logged("RCP: user 'root' does not have write permission"));
    EXPECT_FALSE(fs::exists(in / "f.txt"));

    fs::remove(dir / "INET.ACL");
    r = rcp({"f.txt", "127.0.0.1:/nonexistent/dir/f.txt"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Cannot open file for write"), std::string::npos) << r.all();
    EXPECT_TRUE(logged("RCP: unable to open local file"));
}

}  // namespace
