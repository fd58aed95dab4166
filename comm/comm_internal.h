// Shared between the files of the communications layer; not for its users.
#pragma once

#include <array>
#include <cstdint>

namespace comm_internal {

// The first completed outgoing connection tells this machine's address (logged once).
void note_local_address(const std::array<std::uint8_t, 4>& address);

// Host-cache look-ups still running answer into nothing (the cache is being freed).
void forget_host_lookups();

// revents of a zero-time-out poll of one descriptor (0 for -1).
short poll_now(int fd, short events);
// SO_ERROR of the socket (a finished connect's result).
int socket_error(int fd);
// Shuts the socket down both ways and closes it, dropping any notification registration.
void close_socket(int fd);
// A connect that failed: the socket is closed and the slot keeps descriptor -1.
void fail_outgoing(int slot);

// Notification re-enabling by the calls that consume an event.
void notify_after_recv(int fd);
void notify_after_urgent_recv(int fd);
void notify_after_blocked_send(int fd);
// An FD_READ for data the socket no longer shows (decrypted bytes held by TLS), if wanted.
void notify_post_read(int fd);
// Drops the registration of a descriptor (before it is closed), or of all.
void notify_forget(int fd);
void notify_forget_all();

// Listeners that stay open (comm_keep_listening): each call gets a new slot.
bool keeps_listening(int slot);
void forget_listening(int slot);
int accept_into_new_slot(int slot);

}  // namespace comm_internal
