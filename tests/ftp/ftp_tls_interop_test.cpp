// The FTP client over TLS: against vsftpd (ssl_enable, require_ssl_reuse) with certificates
// from a throwaway CA trusted through the tests' CA file, with the certificate dialog answered
// by script, and against a scripted server that misbehaves around the handshake.
#include "comm/tls.h"
#include "comm/views/certificate_dialog.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "platform/dialog.h"
#include "resources/dialogs/dialog_table.h"
#include "tests/comm/tls_test_ca.h"
#include "tests/ftp/ftp_servers.h"
#include "tests/ftp/ftp_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;
using ftptest::FtpEnv;
using ftptest::Script;
using test::random_bytes;

// The force options make vsftpd refuse logins and data in the clear. With require_ssl_reuse it
// also rejects a data connection that does not resume the control connection's TLS session, so
// each listing or transfer tests resumption as well.
std::vector<std::string> vsftpd_tls(const test::TlsIdentity& id) {
    return {"-ossl_enable=YES",          "-oallow_anon_ssl=YES",
            "-oforce_anon_logins_ssl=YES", "-oforce_anon_data_ssl=YES",
            "-orequire_ssl_reuse=YES",   "-ossl_ciphers=HIGH",
            "-orsa_cert_file=" + id.cert, "-orsa_private_key_file=" + id.key,
            "-opasv_enable=YES"};
}

// A test calls start() first, then login(), then run() for each command. start() leaves the window
// open but not connected.
class FtpTls : public ::testing::Test {
protected:
    void SetUp() override { set_dialog_layouts(build_dialog_layout); }
    void TearDown() override {
        // The hook is cleared before anything pumps messages: it may hold references to locals of
        // the test body, which are gone by now.
        set_dialog_hook({});
        comm_tls_set_question({});
        if (HasFailure() && env)
            for (const std::string& line : env->log_lines) std::fprintf(stderr, "log: %s\n", line.c_str());
        // The client closes while its server still runs. Only after that can the timer and window
        // counts be expected to be zero.
        env.reset();
        server.reset();
        EXPECT_EQ(active_timer_count(), 0u);
        EXPECT_EQ(live_window_count(), 0u);
    }
    void start(const test::TlsIdentity& id, const std::string& ini, std::vector<std::string> extra = {}) {
        // vsftpd 3.0.3 breaks off uploads over TLS 1.3 ("426 Failure reading network stream",
        // curl alike): its process alone is held to TLS 1.2 through its OpenSSL configuration.
        const std::string conf = server_dir.str() + "/openssl.cnf";
        // The sections lead from one to the next: openssl_conf names conf, ssl_conf names ssl, and
        // system_default names limits, which holds the cap.
        test::write_file(conf, "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = limits\n"
                               "[limits]\nMaxProtocol = TLSv1.2\n");
        ::setenv("OPENSSL_CONF", conf.c_str(), 1);
        std::vector<std::string> options = vsftpd_tls(id);
        options.insert(options.end(), extra.begin(), extra.end());
        // The child inherits OPENSSL_CONF at the fork inside this constructor. The constructor
        // returns only once the server listens or has failed, so the variable can be removed right
        // afterwards.
        server = std::make_unique<ftptest::Vsftpd>(server_dir.str(), ftptest::Vsftpd::Mode::Anonymous, options);
        ::unsetenv("OPENSSL_CONF");
        ASSERT_TRUE(server->running()) << server->error();
        // The environment has to exist before the TLS calls below, because it creates the data
        // directory they are given.
        env.emplace(ini);
        comm_tls_set_ca_file_for_tests(ca.ca_file());
        comm_tls_set_data_dir(env->data_dir);
        tls_certificate_dialog_register();
        window = env->open_window();
    }
    // The automatic login; false when the session did not get that far.
    bool login() {
        // Steps are appended to the member script. A test that logs in again first assigns a fresh
        // Script, or steps left from a failed login would keep done() false.
        script.at_prompt("Username: ", server->user);
        script.at_prompt("Password: ", server->password);
        ftptest::set_script(&script);
        if (!ftptest::run(window, "open 127.0.0.1 " + std::to_string(server->port()))) return false;
        // Logged in, or the session was dropped before the login.
        test::pump_until([&] {
            // done() turns true as soon as the password step fires, before the reply is handled,
            // so the idle prompt is required too. A negative control covers a session that ended
            // with steps still left.
            return ftptest::at_command_prompt() && (script.done() || ftp_session().control < 0);
        }, 60000);
        ftptest::set_script(nullptr);
        // Both parts are needed: a connection alone could still be waiting for its user name.
        return ftp_is_connected() && script.done();
    }
    bool run(const std::string& line) { return ftptest::run(window, line, 60000); }

    test::TestCa ca;
    test::TempDir server_dir;
    std::optional<FtpEnv> env;
    std::unique_ptr<ftptest::Vsftpd> server;
    Script script;
    Hwnd window = 0;
};

// Passive mode with TLS required: binary and text files go both ways, with results read from the
// disk on each side rather than from the screen.
TEST_F(FtpTls, RequireAgainstVsftpdMovesEveryByteEncrypted) {
    ASSERT_FALSE(ca.ca_file().empty());
    start(ca.issue("127.0.0.1", "IP:127.0.0.1"), "tls=require\npassive=on\n");
    const std::string binary = random_bytes(400000, 3);
    test::write_file(env->work_dir + "/data.bin", binary);
    test::write_file(env->work_dir + "/text.txt", "line one\nline two\n");
    test::write_file(server->files + "/plain.txt", "unix\nlines\n");
    ASSERT_TRUE(login()) << ftptest::screen_all();
    // The version is 1.2 because of the cap that start() puts on the server.
    EXPECT_TRUE(ftptest::screen_has("Encrypted session (TLSv1.2 ")) << ftptest::screen_all();
    EXPECT_NE(get_window_text(window).find("(TLS)"), std::string::npos) << get_window_text(window);
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("binary"));
    ASSERT_TRUE(run("put data.bin"));
    // Comparing checksums keeps a failure message to two short hex strings instead of 400000 raw
    // bytes.
    EXPECT_EQ(ftptest::checksum(test::read_file(server->files + "/data.bin")), ftptest::checksum(binary))
        << test::read_file(server->files + "/data.bin").size() << ftptest::screen_all();
    ASSERT_TRUE(run("get data.bin back.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/back.bin")), ftptest::checksum(binary));
    ASSERT_TRUE(run("ls"));
    // The line breaks on both sides demand a row holding just the name, so the echoed "put
    // data.bin" cannot satisfy the check.
    EXPECT_TRUE(ftptest::screen_has("\ndata.bin\n")) << ftptest::screen_all();
    ASSERT_TRUE(run("ascii"));
    ASSERT_TRUE(run("put text.txt"));
    // The client sends CR LF in ASCII mode, and vsftpd stores the bytes as they come since
    // ascii_upload_enable is not switched on.
    EXPECT_EQ(test::read_file(server->files + "/text.txt"), "line one\r\nline two\r\n");
    ASSERT_TRUE(run("get plain.txt"));
    // vsftpd likewise sends the file's bare LFs unchanged, and the client must keep them as line
    // ends.
    EXPECT_EQ(test::read_file(env->save_dir + "/plain.txt"), "unix\nlines\n");
    EXPECT_TRUE(run("close"));
    EXPECT_FALSE(ftp_is_connected());
}

TEST_F(FtpTls, AutoFindsTlsInFeatAndActiveDataConnectionsAreEncryptedToo) {
    // No passive= is given, so FtpEnv adds passive=off and the server connects back to the client.
    // A transfer in the clear would be refused by force_anon_data_ssl.
    start(ca.issue("127.0.0.1", "IP:127.0.0.1"), "tls=auto\n");  // the program's default; active mode
    test::write_file(server->files + "/f.txt", "abc\n");
    ASSERT_TRUE(login()) << ftptest::screen_all();
    EXPECT_TRUE(ftptest::screen_has("Encrypted session (TLSv1.2 ")) << ftptest::screen_all();
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("get f.txt"));
    EXPECT_EQ(test::read_file(env->save_dir + "/f.txt"), "abc\n") << ftptest::screen_all();
}

// Port 990 style: vsftpd speaks TLS from the first byte of the control connection.
TEST_F(FtpTls, ImplicitTlsLogsInListsAndFetchesByteExact) {
    // The third argument is added behind the common TLS options.
    start(ca.issue("127.0.0.1", "IP:127.0.0.1"), "tls=implicit\npassive=on\n", {"-oimplicit_ssl=YES"});
    const std::string binary = random_bytes(300001, 9);
    test::write_file(server->files + "/data.bin", binary);
    ASSERT_TRUE(login()) << ftptest::screen_all();
    // The handshake comes before the greeting, and the data connections are private too.
    const std::string screen = ftptest::screen_all();
    // Order is checked by position in the back-scroll. If the session line were missing, find
    // would give npos, the largest value, and the check would fail.
    EXPECT_LT(screen.find("Encrypted session (TLSv1.2 "), screen.find("220 (vsFTPd")) << screen;
    EXPECT_TRUE(ftptest::screen_has("200 PROT now Private.")) << screen;
    EXPECT_NE(get_window_text(window).find("(TLS)"), std::string::npos) << get_window_text(window);
    ASSERT_TRUE(run("cd pub"));
    ASSERT_TRUE(run("ls"));
    EXPECT_TRUE(ftptest::screen_has("\ndata.bin\n")) << ftptest::screen_all();
    ASSERT_TRUE(run("binary"));
    ASSERT_TRUE(run("get data.bin"));
    EXPECT_EQ(ftptest::checksum(test::read_file(env->save_dir + "/data.bin")), ftptest::checksum(binary))
        << ftptest::screen_all();
    EXPECT_TRUE(run("close"));
}

// The certificate names another host: the dialog asks, and its answer decides.
TEST_F(FtpTls, ACertificateForAnotherNameAsksAndTheAnswerDecides) {
    // The certificate comes from the trusted CA, so the name is the only thing wrong with it: it
    // is issued for other.example while the client connects to 127.0.0.1.
    const test::TlsIdentity id = ca.issue("other.example", "DNS:other.example");
    start(id, "tls=require\n");
    std::vector<std::string> asked;
    // The hook holds this by reference, so assigning a new value changes how the next dialog is
    // answered.
    int answer = IDCANCEL;
    // Each dialog adds one entry with its heading, reason and fingerprint joined by '|', so the
    // size of asked counts the dialogs. The queue is drained after the click so that the answer
    // takes effect.
    set_dialog_hook([&](Hwnd dlg, int resource) {
        asked.push_back(get_dlg_item_text(dlg, kTlsCertHeading) + "|" + get_dlg_item_text(dlg, kTlsCertWhy) + "|" +
                        get_dlg_item_text(dlg, kTlsCertFingerprint));
        EXPECT_EQ(resource, kTlsCertificateDialog);
        click_dlg_button(dlg, answer);
        test::drain_queue();
    });
    EXPECT_FALSE(login());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("The certificate was issued to another name."), std::string::npos) << asked[0];
    EXPECT_NE(asked[0].find(test::fingerprint_of(id.cert)), std::string::npos) << asked[0];
    EXPECT_TRUE(ftptest::screen_has("TLS negotiation with 127.0.0.1 failed.")) << ftptest::screen_all();
    // Cancelling must leave nothing behind; the trust file may appear only after the "always
    // trust" answer.
    EXPECT_FALSE(fs::exists(comm_tls_trust_file()));

    answer = kTlsCertAlwaysTrust;
    script = Script{};
    ASSERT_TRUE(login()) << ftptest::screen_all();
    EXPECT_EQ(asked.size(), 2u);
    const std::string key = "127.0.0.1:" + std::to_string(server->port());
    // The whole file is one line of host:port, a space and the fingerprint, which is also the form
    // written by hand further down.
    EXPECT_EQ(test::read_file(comm_tls_trust_file()), key + " " + test::fingerprint_of(id.cert) + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(comm_tls_trust_file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(run("get .message"));  // data connections take the trusted certificate too
    ASSERT_TRUE(run("close"));

    // Trusted once for another certificate: it changed, and the dialog says so.
    test::write_file(comm_tls_trust_file(), key + " 00:11:22\n");
    // The entry just written has the same host and port but another fingerprint, so the server now
    // looks changed rather than unknown.
    answer = IDCANCEL;
    script = Script{};
    EXPECT_FALSE(login());
    // The count goes from two to three, which also shows that the .message transfer and the close
    // opened no dialog of their own.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_NE(asked[2].find("not the one you trusted before"), std::string::npos) << asked[2];
}

// A server without TLS: auto goes on in the clear and says so; require stops before USER.
TEST(FtpTlsPlainServer, AutoSaysThePlainSessionAndRequireStopsBeforeTheLogin) {
    test::TempDir dir;
    ftptest::Pyftpdlib server(dir.str());
    ASSERT_TRUE(server.running()) << server.error();
    // One server serves both rounds, while settings, window and script are made anew for each. The
    // std::string copy allows the concatenation below and a comparison by value.
    for (const std::string mode : {"auto", "require"}) {
        FtpEnv env("tls=" + mode + "\n");
        Script script;
        script.at_prompt("Username: ", server.user);
        script.at_prompt("Password: ", server.password);
        ftptest::set_script(&script);
        const Hwnd window = env.open_window();
        ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(server.port())));
        test::pump_until([&] {
            return ftptest::at_command_prompt() && (script.done() || ftp_session().control < 0);
        }, 60000);
        // script is destroyed before env, whose destructor pumps messages, so the pointer must not
        // outlast this round.
        ftptest::set_script(nullptr);
        if (mode == "auto") {
            EXPECT_TRUE(ftp_is_connected()) << ftptest::screen_all();
            EXPECT_TRUE(ftptest::screen_has("The server offers no TLS: the session is not encrypted."));
            EXPECT_EQ(get_window_text(window).find("(TLS)"), std::string::npos);
        } else {
            EXPECT_FALSE(ftp_is_connected());
            EXPECT_TRUE(ftptest::screen_has("The server refused TLS, and [ftp] tls = require: disconnecting."))
                << ftptest::screen_all();
            // 331 is the reply that asks for a password after USER, so seeing it would mean a user
            // name had been sent.
            EXPECT_FALSE(ftptest::screen_has("331")) << "no user name went out";
        }
    }
}

// A scripted server: the line behind the AUTH TLS reply, and a data connection cut short.
class FtpTlsScripted : public ::testing::Test {
protected:
    void TearDown() override {
        env.reset();
        EXPECT_EQ(active_timer_count(), 0u);
    }
    // Starts the peer in the given mode, then the client environment, and returns the port the
    // peer announces. "PORT 40123" gives 40123, as the number begins at offset 5; no such line
    // gives 0, which the tests check before connecting.
    int start_peer(const std::string& mode) {
        const test::TlsIdentity id = ca.issue("127.0.0.1", "IP:127.0.0.1");
        peer = std::make_unique<test::Peer>(std::vector<std::string>{
            "/usr/bin/python3", TVSUITE_SOURCE_DIR "/tests/comm/tls_script_peer.py", mode, id.cert, id.key});
        const std::string line = peer->wait_for_line("PORT ");
        env.emplace("tls=require\npassive=on\n");
        comm_tls_set_ca_file_for_tests(ca.ca_file());
        comm_tls_set_data_dir(env->data_dir);
        window = env->open_window();
        return line.empty() ? 0 : std::stoi(line.substr(5));
    }
    test::TestCa ca;
    std::unique_ptr<test::Peer> peer;
    std::optional<FtpEnv> env;
    Script script;
    Hwnd window = 0;
};

TEST_F(FtpTlsScripted, TheLineBehindTheGoAheadIsNeverReadAndACutFileFails) {
    const int port = start_peer("ftp");
    ASSERT_GT(port, 0) << "the Python peer did not start";
    script.at_prompt("Username: ", "me");
    script.at_prompt("Password: ", "pw");
    ftptest::set_script(&script);
    ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(port)));
    ASSERT_TRUE(test::pump_until([&] { return script.done() && ftptest::at_command_prompt(); }));
    ftptest::set_script(nullptr);
    // Text that arrives in the clear behind the AUTH TLS reply must be dropped, not taken as a
    // reply from inside the encrypted session.
    EXPECT_FALSE(ftptest::screen_has("INJECTED")) << ftptest::screen_all();
    EXPECT_TRUE(ftptest::screen_has("230 Logged in")) << ftptest::screen_all();
    // Called directly instead of typed, because the return value is what reports the failed
    // transfer.
    EXPECT_FALSE(ftp_execute("get cut.bin"));
    EXPECT_TRUE(ftptest::screen_has("The data connection was cut before the end: the transfer is incomplete."))
        << ftptest::screen_all();
    // A cut transfer must not print the success summary as well.
    EXPECT_FALSE(ftptest::screen_has("Transferred 5000 bytes")) << ftptest::screen_all();
}

TEST_F(FtpTlsScripted, APeerThatStopsInTheHandshakeLeavesNoSession) {
    const int port = start_peer("ftp-cut");
    ASSERT_GT(port, 0);
    // No script is set: the handshake fails before any login prompt, so nothing has to be typed.
    ASSERT_TRUE(ftptest::run(window, "open 127.0.0.1 " + std::to_string(port)));
    // An idle prompt alone would also fit a live session; the negative control shows that the
    // connection was given up.
    ASSERT_TRUE(test::pump_until([&] { return ftptest::at_command_prompt() && ftp_session().control < 0; }));
    EXPECT_TRUE(ftptest::screen_has("TLS negotiation with 127.0.0.1 failed.")) << ftptest::screen_all();
}

}  // namespace
