/*
 * Gives news tests a temporary configuration with message polling, and runs line-protocol clients
 * against a scripted peer on loopback. The settings file is written before it is loaded, and
 * polling starts last. Connecting pumps messages until the owner window hears of success or
 * failure. with_link joins these steps: it starts the peer, connects, reads the greeting, runs the
 * client and takes it all down, then reports mismatches and leftover slots or descriptors.
 */
#include "tests/news/news_test_support.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "shell/config.h"
#include "socktbl/socktbl.h"
#include "tests/support/comm_test_env.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

namespace newstest {

NewsEnv::NewsEnv(const std::string& extra_nntp) {
    data_dir = (dir.path / "data").string();
    save_dir = data_dir + "/news";
    std::filesystem::create_directories(save_dir);
    test::write_file(data_dir + "/inet.ini", "[nntp]\nsavedir=" + save_dir + "\n" + extra_nntp);
    load_configuration(data_dir + "/inet.ini", data_dir);
    poll = test::start_test_comm(log_lines, "NewsTestPoll");
}

NewsEnv::~NewsEnv() {
    test::drain_queue();
    test::stop_test_comm(poll);
    // The timeout belongs to the class and not to one link, so a test's short value would carry
    // over into the next test.
    NntpLink::set_timeout_for_tests(60000);
}

int NewsEnv::connect(int port) {
    const int slot = comm_open(owner.hwnd, "127.0.0.1", port, 0);
    if (slot < 0) return -1;
    const bool done = test::pump_until(
        [&] { return owner.count(WM_COMM_CONNECTED) > 0 || owner.count(WM_COMM_FAILED) > 0; }, 10000);
    if (!done || owner.count(WM_COMM_CONNECTED) == 0) {
        comm_close(slot);
        return -1;
    }
    // Forgets the connect notices, so that a test counts only what arrives afterwards.
    owner.got.clear();
    return slot;
}

void NewsEnv::close(int slot) {
    if (slot >= 0) comm_close(slot);
}

std::size_t open_slots() {
    std::size_t n = 0;
    for (int slot = 0; slot < NPORTS; ++slot) n += ISSOCKET(slot) ? 1 : 0;
    return n;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    // The count includes "." and ".." and the descriptor opendir itself holds. The surplus is the
    // same on each call, so only a comparison of two counts means something.
    return n;
}

void with_link(ftptest::ScriptedPeer& peer, NewsEnv& env, const std::function<void(NntpLink&)>& client) {
    // Taken before the peer starts, so the peer's own sockets must be gone by the end as well.
    const std::size_t fds = open_descriptors();
    peer.start();
    const int slot = env.connect(peer.port());
    ASSERT_GE(slot, 0);
    NntpLink link;
    link.attach(slot, env.owner.hwnd);
    ASSERT_EQ(link.read_reply(), 200);
    client(link);
    link.detach();
    env.close(slot);
    peer.finish();
    for (const std::string& m : peer.mismatches()) ADD_FAILURE() << m;
    EXPECT_EQ(open_slots(), 0u);
    EXPECT_EQ(open_descriptors(), fds);
}

}  // namespace newstest
