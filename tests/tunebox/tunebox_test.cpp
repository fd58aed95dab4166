// The library alone: its own state, the frames each export sends, the media-type lookups,
// and the answers without a sound server.
#include "tests/support/test_support.h"
#include "tunebox/tunebox.h"
#include "tunebox/tunebox_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A private runtime directory for the duration of a test.
struct PrivateRuntime {
    PrivateRuntime() {
        // The library gives no socket path for a runtime directory others may enter, and a new
        // directory's mode depends on the umask, so it is set to the owner alone.
        std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
        setenv("TUNEBOX_TIMEOUT_MS", "2000", 1);
    }
    ~PrivateRuntime() { unsetenv("XDG_RUNTIME_DIR"); }
    test::TempDir dir;
};

// A stand-in for the sound server that records one request per call and answers 7.
struct FakeServer {
    // Needs a PrivateRuntime built before it, since the socket path comes from XDG_RUNTIME_DIR.
    // The socket listens before the thread starts, so a request sent right after construction
    // waits in the backlog instead of failing.
    FakeServer() {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = tunebox::server_socket_path();
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listen(fd, 4);
        worker = std::thread([this] { serve(); });
    }
    // The loop has to see stop and end before the descriptor is closed; a thread still joinable at
    // its destruction would terminate the program.
    ~FakeServer() {
        stop = true;
        worker.join();
        close(fd);
    }
    void serve() {
        while (!stop) {
            // The listening socket does not block, so the loop looks at stop about every
            // millisecond; the accepted one does block, and recv waits for the request.
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) {
                usleep(1000);
                continue;
            }
            uint8_t buf[600];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0) {
                // Stored and counted before the reply goes out, so a test whose call has returned
                // finds its own request in last.
                last = tunebox::decode_request(buf, static_cast<std::size_t>(n));
                ++requests;
                tunebox::Reply reply{7, {}};
                if (last && last->message == TUNE_MSG_FILETYPE) reply.payload = {'a', 'u', 0};
                const auto frame = tunebox::encode(reply);
                send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::optional<tunebox::Request> last;
    std::thread worker;
};

// Going through c_str cuts the text at the first zero byte, so a terminator sent along does not
// count in the comparison.
std::string payload_text(const tunebox::Request& r) {
    return std::string(r.payload.begin(), r.payload.end()).c_str();
}

}  // namespace

TEST(TuneboxTest, OwnStateCountsAndKeepsTheLastError) {
    EXPECT_EQ(MCIINIT(), 0);
    EXPECT_EQ(MCISTARTUP(), 1);
    EXPECT_EQ(MCIINCSTARTCNT(), 2);
    EXPECT_EQ(MCIDECSTARTCNT(), 1);
    EXPECT_EQ(MCISETHWND(42u), 42u);
    // 400 characters go in and 254 come out, although the buffer has room for 299. The fill with x
    // shows that the zeros after the text are written by the call.
    MCISETERROR(-5, std::string(400, 'e').c_str());
    char buf[300];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(MCIGETERROR(buf, sizeof buf), -5);
    EXPECT_EQ(std::strlen(buf), 254u);  // cut to the buffer
    EXPECT_EQ(buf[299], '\0');          // the rest zero-filled
    // A buffer smaller than the text is filled to its last byte with no terminator, hence the
    // comparison by length.
    char small[4];
    EXPECT_EQ(MCIGETERROR(small, sizeof small), -5);
    EXPECT_EQ(std::string(small, 4), "eeee");
    MCIINIT();
    EXPECT_EQ(MCIGETERROR(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(TuneboxTest, WithoutAServerEveryRequestIsZero) {
    PrivateRuntime rt;
    TuneFileRequest r{};
    r.request = TUNE_PROCESS_FILE;
    std::strcpy(r.name, "/tmp/x.wav");
    r.flags = TUNE_FLAGS;
    r.result = 99;
    EXPECT_EQ(MCIPROCESSFILE(&r), 0);
    EXPECT_EQ(int32_t{r.result}, 0);  // a copy: the packed field is not aligned
    EXPECT_EQ(MCIFILEPLAY("/tmp/x.wav"), 0);
    EXPECT_EQ(MCISOFTPLAY(1, "ding"), 0);
    EXPECT_EQ(MCISHUTDOWN(0), 0);
    char types[TUNE_FILETYPE_SIZE];
    EXPECT_EQ(MCIGETFILETYPE(types), 0);
    EXPECT_STREQ(types, "");
    // A runtime directory others may enter is not used at all.
    std::filesystem::permissions(rt.dir.path, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(tunebox::server_socket_path(), "");
}

TEST(TuneboxTest, EachExportSendsItsMessage) {
    PrivateRuntime rt;
    FakeServer server;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t message, wparam, lparam;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"softplay", [] { return MCISOFTPLAY(3, "chimes"); }, 1124, 3, 0, "chimes"},
        {"iniplay", [] { return MCIINIPLAY(9, 4, 77); }, 1125, 4, 77, ""},
        {"fileplay", [] { return MCIFILEPLAY("/a/b.wav"); }, 1126, 0, 0, "/a/b.wav"},
        {"play 0", [] { return MCIDEVCEPLAY(0, "t"); }, 1127, 0, 0, "t"},
        {"play 1", [] { return MCIDEVCEPLAY(1, "t"); }, 1131, 0, 0, "t"},
        {"play 2", [] { return MCIDEVCEPLAY(2, "t"); }, 1133, 0, 0, "t"},
        {"play 3", [] { return MCIDEVCEPLAY(3, "t"); }, 1129, 0, 0, "t"},
        {"play 4", [] { return MCIDEVCEPLAY(4, "t"); }, 1137, 0, 0, "t"},
        {"play 5", [] { return MCIDEVCEPLAY(5, "t"); }, 1135, 0, 0, "t"},
        {"query 0", [] { return MCIDEVCEQUERY(0, "q"); }, 1128, 0, 0, "q"},
        {"query 3", [] { return MCIDEVCEQUERY(3, "q"); }, 1130, 0, 0, "q"},
        {"query 5", [] { return MCIDEVCEQUERY(5, "q"); }, 1136, 0, 0, "q"},
        {"close", [] { return MCIDEVICECLOSE(2); }, 1139, 2, 0, ""},
        {"type count", [] { return MCIGETFILETYPECOUNT(5); }, 1142, 5, 0, ""},
        {"shutdown", [] { return MCISHUTDOWN(6); }, 2, 6, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 7 is the fake server's fixed reply, so each return value has made the trip there and
        // back.
        EXPECT_EQ(c.call(), 7);
        ASSERT_TRUE(server.last);
        EXPECT_EQ(server.last->message, c.message);
        EXPECT_EQ(server.last->wparam, c.wparam);
        EXPECT_EQ(server.last->lparam, c.lparam);
        EXPECT_EQ(payload_text(*server.last), c.text);
    }
    TuneFileRequest r{};
    r.request = TUNE_DECODING;
    std::strcpy(r.name, "/n/part.jpg");
    r.flags = TUNE_FLAGS;
    EXPECT_EQ(MCIPROCESSFILE(&r), 7);
    EXPECT_EQ(server.last->message, 1141);
    // The record travels whole as payload, with the request byte first; fixed offsets make a
    // change in its packing show here.
    ASSERT_EQ(server.last->payload.size(), 276u);
    EXPECT_EQ(server.last->payload[0], 2);
    EXPECT_EQ(server.last->payload[261], 0x81);
    char types[TUNE_FILETYPE_SIZE];
    EXPECT_EQ(MCIGETFILETYPE(types), 7);
    EXPECT_STREQ(types, "au");

    // Device types outside 0-5: the error code, and nothing reaches the server.
    const int before = server.requests;
    EXPECT_EQ(MCIDEVCEPLAY(6, "x"), TUNE_BAD_DEVICE);
    EXPECT_EQ(MCIDEVCEQUERY(-1, "x"), TUNE_BAD_DEVICE);
    EXPECT_EQ(server.requests, before);
}

TEST(TuneboxTest, ServerThatNeverAnswersGivesZeroAfterTheDeadline) {
    PrivateRuntime rt;
    setenv("TUNEBOX_TIMEOUT_MS", "200", 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, tunebox::server_socket_path().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog without an accept, so the call gets as far
    // as waiting for its reply and has to end by its deadline.
    listen(fd, 4);  // never accepts, never answers
    EXPECT_EQ(MCIFILEPLAY("/x.wav"), 0);
    close(fd);
}

TEST(TuneboxTest, MediaExtensionsComeFromTheMimeDatabase) {
    // home stays empty and replaces the user's own data directory, so only the table written here
    // decides the answers.
    test::TempDir data, home;
    std::filesystem::create_directories(data.path / "mime");
    std::string globs = "# comment\n50:audio/x-wav:*.wav\n50:text/plain:*.txt\n50:image/png:*.PNG\n"
                        "50:image/png:*.png\n50:video/mp4:*.mp4\n40:audio/x-mod:*.[mM][oO][dD]\n";
    test::write_file(data.path / "mime/globs2", globs);
    setenv("XDG_DATA_DIRS", data.str().c_str(), 1);
    setenv("XDG_DATA_HOME", home.str().c_str(), 1);
    // The result is the length of the media type's name, 11 for audio/x-wav; case and a leading
    // dot do not matter, and a known type that is not media, such as text/plain, gives 0.
    EXPECT_EQ(MCICHECKFILE("wav"), int32_t(std::strlen("audio/x-wav")));
    EXPECT_EQ(MCICHECKFILE(".WAV"), int32_t(std::strlen("audio/x-wav")));
    EXPECT_EQ(MCICHECKFILE("txt"), 0);
    EXPECT_EQ(MCICHECKFILE(""), 0);
    // No buffer: the number of names in the high half, the list's length in the low half.
    const std::string expected("wav\0png\0mp4\0", 12);
    // Three names of three letters, each with its terminator, make 12 bytes: 3 * 65536 + 12 =
    // 196620. png counts once though the table has it in both cases, and the bracketed mod pattern
    // is left out.
    EXPECT_EQ(MCIEXTLIST(nullptr, 0), (3 << 16) | 12);
    char buf[64];
    EXPECT_EQ(MCIEXTLIST(buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), expected);
    // The list stops at 255 bytes.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "50:audio/x-t:*.e" + std::to_string(i) + "\n";
    test::write_file(data.path / "mime/globs2", many);
    const int32_t all = MCIEXTLIST(nullptr, 0);
    EXPECT_LE(all & 0xFFFF, 255);
    // The longest names, such as e199, take 5 bytes with the terminator, so 255 bytes hold at
    // least 51 of them.
    EXPECT_GT(all >> 16, 40);
    unsetenv("XDG_DATA_DIRS");
    unsetenv("XDG_DATA_HOME");
}
