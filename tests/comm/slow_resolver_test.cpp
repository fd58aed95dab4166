// comm_open with a dotted address while the resolver is slow: the connection goes ahead at
// once and the host cache takes the name when the answer comes. The test program runs in
// private namespaces (support/private_network.cpp), where port 53 on the loopback is a
// resolver of the test's own that holds its answers, and /etc/resolv.conf points at it.
#include "comm/comm.h"
#include "socktbl/socktbl.h"
#include "tests/support/private_network.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Opens two connections to one dotted address while HoldingResolver keeps the reverse question,
// and checks that both connect at once and share one host entry, whose name changes once the
// answer is let go. The private resolv.conf and hosts must be mounted and the resolver bound
// before the first comm_open. The resolver runs on its own thread and shares two atomic flags, a
// wake pipe and a locked set of question ids with the test.
constexpr const char* kPeerAddress = "127.0.0.5";  // not in the private /etc/hosts
constexpr const char* kPeerName = "slow-peer.example.test";

// The answer to a question (a copy of its header and question) with one PTR record.
std::string ptr_answer(const std::string& query, const std::string& name) {
    // A DNS header takes 12 bytes. The name follows as labels, each a length byte and its text, up
    // to the zero root label.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 1 + 4;  // the root label, type and class
    std::string r = query.substr(0, end);
    const unsigned char header[10] = {0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};  // response, 1 question, 1 answer
    // Copying to offset 2 keeps the question's own id in the first two bytes, by which the asker
    // matches the answer.
    std::memcpy(&r[2], header, sizeof header);
    std::string rdata;
    std::size_t from = 0;
    // Writes the name as length-prefixed labels: slow-peer.example.test becomes 9 slow-peer, 7
    // example, 4 test. After the last label from is size() + 1, which ends the loop.
    while (from <= name.size()) {
        std::size_t dot = name.find('.', from);
        if (dot == std::string::npos) dot = name.size();
        rdata.push_back(static_cast<char>(dot - from));
        rdata += name.substr(from, dot - from);
        from = dot + 1;
    }
    rdata.push_back('\0');
    // 0xC0 0x0C points back to offset 12, the name in the question. Then come type 12 (PTR), class
    // 1, 60 seconds to live and the data length, 24 for the name above. The length's high byte is
    // fixed at 0, so the encoded name must stay under 256 bytes.
    const unsigned char record[12] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 60, 0, static_cast<unsigned char>(rdata.size())};
    r.append(reinterpret_cast<const char*>(record), sizeof record);
    return r + rdata;
}

// A name server on 127.0.0.1:53 that keeps every question until release().
class HoldingResolver {
public:
    explicit HoldingResolver(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::loopback(53);
        // Only recorded here, because ASSERT cannot be used in a constructor; the test asserts
        // bound().
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingResolver() {
        // The flag goes first, then the wake: serve() polls without a timeout and looks at stop_
        // only after poll returns. The descriptors are closed after the join, as the thread uses
        // them until then.
        stop_ = true;
        wake();
        thread_.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    bool bound() const { return bound_; }
    void release() {
        released_ = true;
        wake();
    }
    std::size_t questions() {
        std::lock_guard<std::mutex> hold(lock_);
        return ids_.size();
    }

private:
    struct Question {
        std::string bytes;
        sockaddr_in from;
    };
    void wake() { [[maybe_unused]] ssize_t n = ::write(wake_[1], "w", 1); }
    void serve() {
        std::vector<Question> held;
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                // Several wakes may be swallowed in one read. Nothing is lost, since the flags
                // carry the meaning and the bytes only end the poll.
                char b[16];
                [[maybe_unused]] ssize_t n = ::read(wake_[0], b, sizeof b);
            }
            if (p[0].revents & POLLIN) {
                Question q{std::string(512, '\0'), {}};
                socklen_t len = sizeof q.from;
                const ssize_t n = ::recvfrom(fd_, q.bytes.data(), q.bytes.size(), 0,
                                             reinterpret_cast<sockaddr*>(&q.from), &len);
                if (n >= 12) {
                    q.bytes.resize(static_cast<std::size_t>(n));
                    std::lock_guard<std::mutex> hold(lock_);
                    // The first two bytes are the question's id, so a question repeated under the
                    // same id counts once.
                    ids_.insert(q.bytes.substr(0, 2));
                    held.push_back(std::move(q));
                }
            }
            // Until release() the questions pile up in held; afterwards a new one is answered in
            // the same pass that reads it.
            if (!released_) continue;
            for (const Question& q : held) {
                const std::string a = ptr_answer(q.bytes, name_);
                ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
            }
            held.clear();
        }
    }

    std::string name_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool bound_ = false;
    std::atomic<bool> stop_{false}, released_{false};
    std::mutex lock_;
    std::set<std::string> ids_;
    std::thread thread_;
};

// Files of the private namespace laid over the machine's paths.
struct BindMounts {
    std::vector<std::string> targets;
    bool over(const std::string& source, const std::string& target) {
        // A failed mount is not recorded, so the destructor undoes only what was done here.
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        targets.push_back(target);
        return true;
    }
    ~BindMounts() {
        // MNT_DETACH lets the unmount go through even while a file on it is still open.
        for (const std::string& t : targets) ::umount2(t.c_str(), MNT_DETACH);
    }
};

TEST(SlowResolverTest, DottedAddressConnectsAtOnceAndTakesItsNameWhenTheResolverAnswers) {
    ASSERT_EQ(test::private_network_error(), "") << "this test needs root for its namespaces";
    test::TempDir dir;
    // One attempt with a 20 second wait keeps the library from asking again during the hold, which
    // would spoil the count of look-ups.
    test::write_file(dir.path / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n");
    test::write_file(dir.path / "hosts", "127.0.0.1 localhost\n");
    // Declared after dir, so the mounts are undone before the directory with their source files is
    // removed.
    BindMounts mounts;
    ASSERT_TRUE(mounts.over((dir.path / "resolv.conf").string(), "/etc/resolv.conf"));
    ASSERT_TRUE(mounts.over((dir.path / "hosts").string(), "/etc/hosts"));
    HoldingResolver dns(kPeerName);
    ASSERT_TRUE(dns.bound());

    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = test::loopback(0);
    at.sin_addr.s_addr = inet_addr(kPeerAddress);
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(peer, 4), 0);
    const int port = test::local_port_of(peer);

    reset_message_queue();
    comm_set_async(false);
    ASSERT_EQ(comm_startup(), 1);
    test::RecordingWindow owner;
    const std::uint32_t before = get_tick_count();
    const int first = comm_open(owner.hwnd, kPeerAddress, port, 0);
    const int second = comm_open(owner.hwnd, kPeerAddress, port, 0);
    const std::uint32_t took = get_tick_count() - before;
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_LT(took, 1000u) << "comm_open waited for the resolver";

    // Waiting for a question as well proves that the resolver is really holding one when the name
    // is checked below.
    ASSERT_TRUE(test::pump_until([&] {
        comm_poll();
        return owner.count(WM_COMM_CONNECTED) == 2 && dns.questions() >= 1;
    }));
    // The same pointer is read again after the release, so the name has to change in this entry
    // and not in a new one.
    const HostEntry* entry = SGETSOCKETMACHINE(first);
    EXPECT_EQ(SGETSOCKETMACHINE(second), entry);
    EXPECT_STREQ(entry->name, kPeerAddress) << "connected while the resolver still holds the question";

    dns.release();
    EXPECT_TRUE(test::pump_until([&] { return std::string(entry->name) == kPeerName; }));
    EXPECT_EQ(dns.questions(), 1u) << "one look-up for both connections";
    comm_close(first);
    comm_close(second);
    comm_shutdown();
    ::close(peer);
}

}  // namespace
