// News tests: a throwaway data directory with its inet.ini, comm with the console's poll,
// and a connection to a peer on loopback for the line primitives.
#pragma once

#include "news/nntp_line.h"
#include "tests/ftp/scripted_peer.h"
#include "tests/support/test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace newstest {

struct NewsEnv {
    explicit NewsEnv(const std::string& extra_nntp = "");
    ~NewsEnv();
    NewsEnv(const NewsEnv&) = delete;
    NewsEnv& operator=(const NewsEnv&) = delete;

    // Opens a connection to 127.0.0.1:port owned by owner; the slot once connected, or -1.
    int connect(int port);
    void close(int slot);

    test::TempDir dir;
    std::string data_dir;  // inet.ini, groups.dbf
    std::string save_dir;  // [nntp] savedir
    std::vector<std::string> log_lines;
    Hwnd poll = 0;
    test::RecordingWindow owner;
};

std::size_t open_slots();
std::size_t open_descriptors();

// Runs client() against peer on a fresh connection, its greeting read; checks that the peer
// heard what it expected and that nothing stays open.
void with_link(ftptest::ScriptedPeer& peer, NewsEnv& env, const std::function<void(NntpLink&)>& client);

}  // namespace newstest
