// The program's SMTP server against real clients: Python's smtplib and swaks. Every stored
// message is read back with Python's email package.
#include "tests/servers/server_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QProcess>
#include <QThread>

namespace fs = std::filesystem;
using servers_test::RunResult;
using servers_test::run_program;

namespace {

// Runs the server as a separate program on a temporary data directory, sends it mail from real
// client processes, and judges it by the clients' output, the files stored under mail and
// console.log. The fixture writes inet.ini first, since the port and the mail folder are read from
// there, then starts the program and waits until it listens. Scripts get the port and the
// directory as arguments, so both sides look at the same files. The vacation test sets up its own
// program, because its inet.ini must also name a Relay, a second child process whose spool shows
// what the server sent out.
class SmtpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical() needs an existing path and resolves symbolic links, so inet.ini, the program
        // and the scripts all get the same resolved directory.
        dir = fs::canonical(data.path);
        // A recipient is known by having a folder here: bob and carol are accepted, while nobody,
        // who has none, is refused. The newmail folders below them are left for the server to
        // make.
        fs::create_directories(dir / "mail" / "bob");
        fs::create_directories(dir / "mail" / "carol");
        port = servers_test::unused_port();
        test::write_file(dir / "inet.ini", "[servers]\nsmtp=on\nsmtp_port=" + std::to_string(port) +
                                               "\n[pop]\nsavedir=" + (dir / "mail").string() +
                                               "\n[localio]\nprinter-warning=0\n");
        // Created ahead of the ASSERT lines: a fatal failure in SetUp skips the test body but
        // still runs TearDown, which dereferences program.
        program = std::make_unique<servers_test::ServerProgram>(dir);
        ASSERT_TRUE(program->start({"SMTP: started"})) << program->stderr_text();
        ASSERT_TRUE(program->wait_listening(port));
    }

    void TearDown() override {
        // Printed before the program is stopped, so it shows the log as the failed test left it; a
        // failure in the two checks below does not print it.
        if (HasFailure()) std::fprintf(stderr, "console.log:\n%s\n", program->log().c_str());
        EXPECT_EQ(program->stop(), 0);
        // Looked for only after stop() has returned, because the line belongs to the shutdown that
        // SIGTERM sets off.
        EXPECT_TRUE(program->log_has(" : SMTP: stopped\r\n"));
    }

    // With -c, Python puts "-c" in sys.argv[0], so a script finds the port in argv[1] and the data
    // directory in argv[2]. A failed assert in the script ends it with exit code 1 and a traceback
    // on stderr, which r.all() then shows.
    RunResult python(const std::string& script) {
        return run_program({"/usr/bin/python3", "-c", script, std::to_string(port), dir.string()});
    }

    // The files come in directory order, which is unspecified, so callers first check that there
    // is exactly one. A missing newmail folder counts as no mail.
    std::vector<fs::path> stored(const std::string& user) const {
        std::vector<fs::path> out;
        const fs::path nm = dir / "mail" / user / "newmail";
        if (fs::exists(nm))
            for (const auto& e : fs::directory_iterator(nm)) out.push_back(e.path());
        return out;
    }

    test::TempDir data;
    fs::path dir;
    int port = 0;
    std::unique_ptr<servers_test::ServerProgram> program;
};

// Sends two messages on one connection with a NOOP and a VRFY between them, the second to
// two recipients, then reads every stored file back with the email package.
const char* kSmtplib = R"PY(
import email, email.policy, glob, smtplib, sys
port, data = int(sys.argv[1]), sys.argv[2]
s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", timeout=30)
code, _ = s.ehlo()
assert code == 250 and s.has_extn("8bitmime") and s.has_extn("size"), s.esmtp_features
first = ("From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: first\r\n\r\n"
         "hello\r\n.leading dot\r\n..two dots\r\n" + "x" * 5000 + "\r\n")
s.sendmail("alice@example.org", ["bob@example.org"], first)
assert s.noop()[0] == 250
assert s.verify("anyone")[0] == 252
s.rset()
refused = s.sendmail("alice@example.org", ["bob@example.org", "carol@elsewhere.example", "nobody@example.org"],
                     "Subject: second\r\n\r\nfor two\r\n")
assert list(refused) == ["nobody@example.org"], refused
s.quit()
bob = sorted(glob.glob(data + "/mail/bob/newmail/~mai*.tmp"))
carol = glob.glob(data + "/mail/carol/newmail/~mai*.tmp")
assert len(bob) == 2 and len(carol) == 1, (bob, carol)
parsed = [email.message_from_bytes(open(f, "rb").read(), policy=email.policy.default) for f in bob + carol]
subjects = sorted(m["Subject"] for m in parsed)
assert subjects == ["first", "second", "second"], subjects
for m in parsed:
    assert m["Return-Path"] == "<alice@example.org>", m["Return-Path"]
    assert "from client.example ([127.0.0.1])" in m["Received"], m["Received"]
f = [m for m in parsed if m["Subject"] == "first"][0]
body = f.get_payload()
assert body == "hello\r\n.leading dot\r\n..two dots\r\n" + "x" * 5000 + "\r\n", repr(body[:80])
raw = open([p for p in bob if b"first" in open(p, "rb").read()][0], "rb").read()
assert raw.endswith(b"\r\n\r\n" + first.split("\r\n\r\n", 1)[1].encode()), raw[-100:]
print("ok")
)PY";

}  // namespace

// sendmail() raises only when all recipients are refused; otherwise it returns the refused ones,
// which is how the script sees that nobody was turned away while bob and carol got the second
// message. That makes two files for bob and one for carol.
TEST_F(SmtpInteropTest, SmtplibSendsSeveralMessagesOnOneConnection) {
    const RunResult r = python(kSmtplib);
    EXPECT_EQ(r.exit_code, 0) << r.all();
    EXPECT_EQ(r.out, "ok\n") << r.all();
    EXPECT_TRUE(program->log_has(" : SMTP: mail received for 'bob'\r\n"));
    EXPECT_TRUE(program->log_has(" : SMTP: mail received for 'carol'\r\n"));
    EXPECT_TRUE(program->log_has(" : SMTP: no mailbox for recipient 'nobody'\r\n"));
    // Refusing a recipient must not create a folder for the name, or the next message to it would
    // be accepted.
    EXPECT_FALSE(fs::exists(dir / "mail" / "nobody"));
}

// The body holds a line with a single dot, which the client must send as two dots so that it does
// not end the data; the server takes one off again and stores the single dot.
TEST_F(SmtpInteropTest, SwaksWithDotLinesAndTheNullSender) {
    const RunResult r = run_program({"swaks", "--server", "127.0.0.1", "--port", std::to_string(port), "--helo",
                                     "client.example", "--from", "<>", "--to", "bob@localhost", "--header",
                                     "Subject: hello", "--body", "line one\n.dot line\n.\nend"});
    EXPECT_EQ(r.exit_code, 0) << r.all();
    const auto files = stored("bob");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = test::read_file(files[0]);
    // rfind with position 0 matches only at the very start, so the trace lines must come first in
    // the file. The text stops after "by " because the host name differs between machines.
    EXPECT_EQ(text.rfind("Return-Path: <>\r\nReceived: from client.example ([127.0.0.1])\r\n\tby ", 0), 0u) << text;
    EXPECT_NE(text.find("Subject: hello\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nline one\r\n.dot line\r\n.\r\nend\r\n"), std::string::npos) << text;
}

namespace {

// aiosmtpd with the storing handler, as the relay the vacation replies go to.
class Relay {
public:
    // Only launches the process; ready() must return true before the server is pointed at port().
    explicit Relay(const fs::path& spool) : spool_(spool) {
        port_ = servers_test::unused_port();
        // QProcess hands over the environment when it starts, so this has to precede start().
        // PYTHONPATH lets the -c option find the smtp_store module.
        process_.setProcessEnvironment([] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("PYTHONPATH", TVSUITE_SOURCE_DIR "/bench");
            return env;
        }());
        process_.start("/usr/bin/python3", {"-m", "aiosmtpd", "-n", "-l", QString("127.0.0.1:%1").arg(port_), "-c",
                                            "smtp_store.Store", QString::fromStdString(spool.string())});
    }
    ~Relay() {
        // Waiting after the kill reaps the child before QProcess is destroyed. In the test below
        // the relay is declared after the temporary directory, so it is gone before its spool is
        // deleted.
        process_.kill();
        process_.waitForFinished(5000);
    }
    int port() const { return port_; }
    bool ready() {
        // Up to 200 looks 50 ms apart, so about 10 seconds before giving up.
        for (int i = 0; i < 200; ++i) {
            if (test::accepts_connections(port_)) return true;
            QThread::msleep(50);
        }
        return false;
    }
    std::vector<std::string> envelopes() const {
        std::vector<std::string> out;
        if (fs::exists(spool_))
            for (const auto& e : fs::directory_iterator(spool_))
                if (e.path().extension() == ".env") out.push_back(test::read_file(e.path()));
        return out;
    }
    // Counts i in file name order. An index past the end gives an empty string, so a caller's
    // search fails instead of reading out of range. The spool folder must exist, which holds once
    // envelopes() has returned something.
    std::string message(std::size_t i) const {
        std::vector<fs::path> emls;
        for (const auto& e : fs::directory_iterator(spool_))
            if (e.path().extension() == ".eml") emls.push_back(e.path());
        std::sort(emls.begin(), emls.end());
        return i < emls.size() ? test::read_file(emls[i]) : std::string();
    }

private:
    fs::path spool_;
    int port_ = 0;
    QProcess process_;
};

// Five messages on one connection, of which only the first may be answered: the second repeats its
// sender, the third has the null sender, the fourth is marked as automatic and the fifth comes
// from a list.
const char* kSendThree = R"PY(
import smtplib, sys
port = int(sys.argv[1])
s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", timeout=30)
s.sendmail("alice@example.org", ["bob@x"], "Subject: one\r\n\r\nfirst\r\n")
s.sendmail("alice@example.org", ["bob@x"], "Subject: two\r\n\r\nsecond from the same sender\r\n")
s.sendmail("", ["bob@x"], "Subject: bounce\r\n\r\nfrom the null sender\r\n")
s.sendmail("robot@example.org", ["bob@x"], "Auto-Submitted: auto-generated\r\nSubject: robot\r\n\r\nautomatic\r\n")
s.sendmail("list@example.org", ["bob@x"], "List-Id: <l.example.org>\r\nSubject: list\r\n\r\nto a list\r\n")
s.quit()
print("ok")
)PY";

}  // namespace

TEST(SmtpVacationInteropTest, OneReplyToAPersonNoneToProgramsOrTheNullSender) {
    test::TempDir data;
    const fs::path dir = fs::canonical(data.path);
    Relay relay(dir / "relay");
    ASSERT_TRUE(relay.ready());
    fs::create_directories(dir / "mail" / "bob");
    // This file in bob's folder is what switches the automatic reply on for him.
    test::write_file(dir / "mail" / "bob" / "vacation.msg", "I am away until Monday.\n");
    const int port = servers_test::unused_port();
    // smtp_port appears twice with different meanings: under [servers] it is the port the server
    // listens on, under [pop] the port of the relay that outgoing mail goes to.
    test::write_file(dir / "inet.ini", "[servers]\nsmtp=on\nsmtp_port=" + std::to_string(port) + "\n[pop]\nsavedir=" +
                                           (dir / "mail").string() + "\nsmtp_host=127.0.0.1\nsmtp_port=" +
                                           std::to_string(relay.port()) + "\nsmtp_return=bob@mx.test\n"
                                           "[localio]\nprinter-warning=0\n");
    servers_test::ServerProgram program(dir);
    ASSERT_TRUE(program.start({"SMTP: started"})) << program.stderr_text();
    ASSERT_TRUE(program.wait_listening(port));
    const RunResult r = run_program({"/usr/bin/python3", "-c", kSendThree, std::to_string(port)});
    EXPECT_EQ(r.out, "ok\n") << r.all();
    ASSERT_TRUE(program.wait_for_log("SMTP: sending a vacation reply to 'alice@example.org'"));
    // The log line says the reply is being sent, not that it has arrived, so the spool is watched
    // for up to 10 seconds more.
    for (int i = 0; i < 200 && relay.envelopes().empty(); ++i) QThread::msleep(50);
    QThread::msleep(300);  // room for a wrong second reply to arrive (none may)
    const auto envelopes = relay.envelopes();
    ASSERT_EQ(envelopes.size(), 1u) << program.log();
    // The reply itself goes out with the null sender, the very kind that gets no automatic reply,
    // so two such servers cannot answer each other forever.
    EXPECT_EQ(envelopes[0].rfind("MAIL FROM:<> ", 0), 0u) << envelopes[0];
    // The line breaks on both sides pin the whole line, so a longer address or extra parameters
    // would not match.
    EXPECT_NE(envelopes[0].find("\nRCPT TO:alice@example.org\n"), std::string::npos) << envelopes[0];
    const std::string reply = relay.message(0);
    EXPECT_NE(reply.find("Auto-Submitted: auto-replied"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Subject: Re: Your Mail Message"), std::string::npos) << reply;
    EXPECT_NE(reply.find("I am away until Monday."), std::string::npos) << reply;
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(program.stderr_text().find("Tarnvik Internet Utilities"), std::string::npos);  // no box
}

namespace {

// STARTTLS with the certificate the server made for itself, checked as the client's trust
// anchor; then a forged command hidden behind STARTTLS in the same segment must be gone.
const char* kStartTls = R"PY(
import smtplib, socket, ssl, sys
port, data = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=data + "/tls_server_cert.pem")
context.check_hostname = False
s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example", timeout=30)
s.ehlo()
assert s.has_extn("starttls"), s.esmtp_features
code, _ = s.starttls(context=context)
assert code == 220
s.ehlo()
assert not s.has_extn("starttls")
s.sendmail("alice@example.org", ["bob@x"], "Subject: secret\r\n\r\nover TLS\r\n")
s.quit()

raw = socket.create_connection(("127.0.0.1", port), timeout=30)
f = raw.makefile("rb")
def reply(stream):
    while True:
        line = stream.readline()
        if line[3:4] == b" ":
            return line
reply(f)
raw.sendall(b"EHLO x\r\n")
reply(f)
raw.sendall(b"STARTTLS\r\nMAIL FROM:<forged@evil.example>\r\n")
assert reply(f).startswith(b"220 ")
tls = context.wrap_socket(raw, server_hostname="localhost")
g = tls.makefile("rb")
tls.sendall(b"EHLO x\r\n")
reply(g)
tls.sendall(b"RCPT TO:<bob@x>\r\n")
answer = reply(g)
assert answer.startswith(b"503 "), answer
tls.sendall(b"QUIT\r\n")
reply(g)
print("ok")
)PY";

}  // namespace

// The script sends MAIL right behind STARTTLS in one write. Were that command still run after the
// handshake, its answer would be the first one read over TLS, the EHLO's 250 would then be taken
// for the answer to RCPT, and the check for 503 would fail. The client also loads the server's
// certificate before it connects, so that file must exist once the port listens.
TEST_F(SmtpInteropTest, StartTlsAndNothingReadFromBeforeTheHandshake) {
    const RunResult r = python(kStartTls);
    EXPECT_EQ(r.out, "ok\n") << r.all();
    const auto files = stored("bob");
    // Only the smtplib message is stored, as the second connection never gets as far as DATA.
    ASSERT_EQ(files.size(), 1u);
    const std::string text = test::read_file(files[0]);
    // ESMTPS is written for a session under TLS; the session tests expect plain ESMTP without it.
    EXPECT_NE(text.find(" with ESMTPS; "), std::string::npos) << text;
    EXPECT_NE(text.find("over TLS\r\n"), std::string::npos);
}
