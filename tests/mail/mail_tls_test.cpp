// POP3 over TLS against dovecot: POP3S on its own port and STLS on the plain one, the
// server's certificate checked against a test CA; an untrusted one ends the session
// before anything is sent.
#include "comm/tls.h"
#include "mail/pop3_session.h"
#include "tests/comm/tls_test_ca.h"
#include "tests/mail/mail_test_support.h"

#include <gtest/gtest.h>

namespace {

// Members are destroyed in reverse order, so dovecot stops before its directory is removed and
// before the communications layer in env shuts down.
struct TlsCase : ::testing::Test {
    mailtest::MailEnv env;
    test::TestCa ca;
    test::TempDir server_dir;
    std::unique_ptr<mailtest::Dovecot> dovecot;
    const std::string message = mailtest::make_message("secret plans", {"over TLS", ".dot"});

    void start(const test::TlsIdentity& id) {
        // The data directory and the CA file are set before any session connects, as the
        // certificate check happens during the connection.
        comm_tls_set_data_dir(env.data_dir);
        comm_tls_set_ca_file_for_tests(ca.ca_file());
        dovecot = std::make_unique<mailtest::Dovecot>(server_dir.str(), id.cert, id.key);
        dovecot->add_message("1000000001.M1P1.tv", message);
        ASSERT_TRUE(dovecot->running()) << dovecot->error();
    }
    void TearDown() override { comm_tls_set_ca_file_for_tests(""); }

    void read_all(Pop3Session& s) {
        ASSERT_EQ(pop_connect(s), POP_OK) << s.error_id;
        EXPECT_TRUE(comm_tls_active(s.slot));
        ASSERT_EQ(pop_list(s, {}), POP_OK);
        ASSERT_EQ(s.table.size(), 1u);
        EXPECT_EQ(s.table[0].subject, "secret plans");
        std::string got;
        // Lines arrive without their ends, so the callback adds CR LF again. The exact comparison
        // also shows that the body line .dot lost the extra dot POP3 adds in transit.
        ASSERT_EQ(pop_retrieve(s, s.table[0], [&](std::string_view l) { (got += l) += "\r\n"; }, ""), POP_OK);
        EXPECT_EQ(got, message);
        pop_quit(s);
    }
};

TEST_F(TlsCase, Pop3sOnItsOwnPort) {
    start(ca.issue("pop", "IP:127.0.0.1"));
    Pop3Session s;
    s.account = {"work", "127.0.0.1", dovecot->pop3s_port, dovecot->user, dovecot->password, "tls"};
    read_all(s);
}

TEST_F(TlsCase, StlsOnThePlainPort) {
    start(ca.issue("pop", "IP:127.0.0.1"));
    Pop3Session s;
    s.account = {"work", "127.0.0.1", dovecot->port(), dovecot->user, dovecot->password, "starttls"};
    read_all(s);
}

TEST_F(TlsCase, UntrustedCertificateEndsTheSessionBeforeTheLogin) {
    // The certificate names the right address but was not issued by the test CA, so trust is the
    // only ground for refusal.
    start(ca.self_signed("pop", "IP:127.0.0.1"));
    for (const char* mode : {"tls", "starttls"}) {
        Pop3Session s;
        const int port = std::string(mode) == "tls" ? dovecot->pop3s_port : dovecot->port();
        s.account = {"work", "127.0.0.1", port, dovecot->user, dovecot->password, mode};
        EXPECT_EQ(pop_connect(s), POP_NEGATIVE) << mode;
        EXPECT_EQ(s.error_id, 307);
        // No login was attempted on the client's side; the server's log below confirms it from the
        // other end, for both modes.
        EXPECT_EQ(s.logins, 0);
    }
    EXPECT_EQ(test::read_file(server_dir.path / "dovecot.log").find("Login: user=<bob>"), std::string::npos);
}

}  // namespace
