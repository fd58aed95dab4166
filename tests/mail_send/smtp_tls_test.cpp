// Submission through TLS: STARTTLS on a submission port and TLS from the first byte, SMTP
// AUTH (PLAIN, LOGIN) with the password from its source and never in the log, against
// aiosmtpd requiring both.
#include "mail/send/smtp_client.h"

#include "comm/tls.h"
#include "shell/config.h"
#include "tests/mail_send/smtp_peers.h"
#include "tests/mail_send/smtp_test_env.h"

#include <gtest/gtest.h>

using mailtest::SmtpEnv;
using mailtest::Submission;

namespace {

struct TlsSubmission : ::testing::Test {
    test::TempDir dir;
    std::unique_ptr<Submission> server;
    std::unique_ptr<SmtpEnv> env;
    int asked = 0;

    void start(const std::string& mode, const std::string& security, const std::string& password) {
        // The server comes first because SmtpEnv writes its port into inet.ini, and the settings
        // are written after SmtpEnv because its constructor loads the configuration.
        server = std::make_unique<Submission>(dir.str(), mode);
        ASSERT_TRUE(server->running()) << server->error();
        env = std::make_unique<SmtpEnv>(server->port());
        write_setting("pop", "smtp_security", security);
        write_setting("pop", "smtp_user", "bob");
        comm_tls_set_ca_file_for_tests(server->cert);
        smtp_set_password_source([this, password](const std::string& host, const std::string& user) -> std::optional<std::string> {
            ++asked;
            EXPECT_EQ(host, "127.0.0.1");
            EXPECT_EQ(user, "bob");
            if (password.empty()) return std::nullopt;
            return password;
        });
    }
    void TearDown() override {
        // The source captures this fixture, so it is removed before the fixture goes. The
        // environment is reset while the server object still exists, as the client may have a kept
        // connection to close.
        smtp_set_password_source(nullptr);
        comm_tls_set_ca_file_for_tests("");
        env.reset();
    }
    // The 1 from smtp_send only says that the job was taken; the outcome comes later through
    // WM_SMTP_DONE, 0 for delivered and 1 for failed. Results add up in env and this waits for
    // number 1, so it suits only the first send of a test.
    int send() {
        EXPECT_EQ(smtp_send(env->caller, "carol@example.org", "", "over TLS", std::string("hello\n"), "", AttachMethod::Text,
                            true, false),
                  1);
        return env->wait_done(1, 30000);
    }
    bool logged(const std::string& text) const { return env->logged(text); }
};

TEST_F(TlsSubmission, StartTlsThenAuthPlainDeliversAndKeepsThePasswordOutOfTheLog) {
    start("starttls", "starttls", "secret");
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(server->wait_for_messages(1).size(), 1u);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(logged("STARTTLS"));
    EXPECT_TRUE(logged("AUTH PLAIN ****"));
    EXPECT_FALSE(logged("secret"));
    // The 11 bytes encode to 16 characters; the closing padding sign is left out so that the text
    // is found with or without it.
    EXPECT_FALSE(logged("AGJvYgBzZWNyZXQ"));  // base64 of "\0bob\0secret"
}

TEST_F(TlsSubmission, AuthLoginWhenPlainIsNotOffered) {
    start("starttls-login", "starttls", "secret");
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(server->wait_for_messages(1).size(), 1u);
    EXPECT_TRUE(logged("AUTH LOGIN"));
    // LOGIN encodes the password by itself, so its text differs from the PLAIN one, where five
    // bytes come first and shift the groups of three.
    EXPECT_FALSE(logged("c2VjcmV0"));  // base64 of "secret"
}

TEST_F(TlsSubmission, ImplicitTlsFromTheFirstByte) {
    start("tls", "tls", "secret");
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(server->wait_for_messages(1).size(), 1u);
}

TEST_F(TlsSubmission, WrongOrMissingPasswordFailsTheSend) {
    start("starttls", "starttls", "wrong");
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(logged("login as bob refused"));
    // No message should come, so this wait runs to its timeout, hence 300 ms instead of the
    // default 20 seconds.
    EXPECT_TRUE(server->wait_for_messages(1, 300).empty());
    smtp_set_password_source([](const std::string&, const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(smtp_send(env->caller, "carol@example.org", "", "x", std::string("x\n"), "", AttachMethod::Text, true, false), 1);
    EXPECT_EQ(env->wait_done(2, 30000), 1);
    EXPECT_TRUE(logged("no saved password for bob at 127.0.0.1"));
}

TEST_F(TlsSubmission, UntrustedCertificateSendsNothing) {
    start("tls", "tls", "secret");
    comm_tls_set_ca_file_for_tests("");  // the system store does not know the test's certificate
    EXPECT_EQ(send(), 1);
    // The handshake fails before any login, so the password source is never consulted.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(server->wait_for_messages(1, 300).empty());
}

}  // namespace
