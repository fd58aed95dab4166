// The frames between TUNEBOX and the sound server: one request and one reply per
// connection on a SOCK_SEQPACKET socket, so frame boundaries are kept by the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tunebox {

constexpr std::size_t kMaxPayload = 512;

struct Request {
    int32_t message = 0;
    int32_t wparam = 0;
    int32_t lparam = 0;               // a plain number argument (MCIINIPLAY's value)
    std::vector<uint8_t> payload;     // text, the request record, ...
};

struct Reply {
    int32_t result = 0;
    std::vector<uint8_t> payload;     // the record for 1141, the type text for 1143
};

// The runtime directory that holds the server's socket: $XDG_RUNTIME_DIR, else
// /tmp/runtime-<uid>; only when it is a directory of ours that nobody else may enter.
// create: make the fallback directory (0700) when missing. Empty when none is usable.
std::string runtime_directory(bool create = false);
// The socket the sound server listens on; empty when there is no usable runtime directory.
std::string server_socket_path(bool create_directory = false);

std::vector<uint8_t> encode(const Request& r);
std::optional<Request> decode_request(const uint8_t* data, std::size_t size);
std::vector<uint8_t> encode(const Reply& r);
std::optional<Reply> decode_reply(const uint8_t* data, std::size_t size);

// The peer's user id (SO_PEERCRED); -1 when unknown.
long peer_uid(int fd);

// Sends one request to the server and waits at most timeout_ms for its reply.
// Nothing when there is no server, it is not ours, or it does not answer in time.
std::optional<Reply> call_server(const Request& r, int timeout_ms);

// How long a request waits for the server: a few seconds, shorter for tests
// (TUNEBOX_TIMEOUT_MS).
int request_timeout_ms();

}  // namespace tunebox
