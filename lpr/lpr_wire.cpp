/*
 * Sends commands to the print server and waits for its one-byte answers while the windows stay
 * alive. lpr_send_command writes the line and hands over to lpr_reply, which alternates between
 * running messages, reading bytes and waiting on the descriptor. Handlers run in between can close
 * the slot, so the descriptor is noted at the start and compared again after messages have run.
 */
#include "lpr/lpr_wire.h"

#include "comm/comm.h"
#include "log/console_log.h"
#include "shell/message_loop.h"
#include "socktbl/socktbl.h"

#include <poll.h>

namespace {

constexpr std::uint32_t kReplyTimeoutMs = 30000;
std::uint32_t g_reply_timeout_ms = kReplyTimeoutMs;

bool is_printable(char c) { return c >= ' ' && c <= '~'; }

// A handler run while waiting may have closed the slot (and the number may be in use again).
bool still_holds(int slot, int fd) { return ISSOCKET(slot) && SGETSOCKETSD(slot) == fd; }

enum class ByteResult { Accepted, Refused, More };

ByteResult take_byte(char c, std::string& reply) {
    if (c == '\0') return ByteResult::Accepted;
    if (c == '\n') return ByteResult::Refused;
    // Text beyond the limit is dropped but reading goes on, so the closing line feed is still
    // found.
    if (is_printable(c) && reply.size() < kLprReplyTextMax) reply += c;
    return ByteResult::More;
}

}  // namespace

int lpr_reply(Hwnd owner, int slot, std::string& reply) {
    reply.clear();
    const int fd = slot < 0 ? -1 : SGETSOCKETSD(slot);
    if (fd < 0) return kLprRefused;
    const std::uint32_t deadline = get_tick_count() + g_reply_timeout_ms;
    while (!tick_reached(deadline)) {
        pump_messages();
        // No WM_COMM_CLOSED is posted here, since the slot number may already belong to another
        // connection.
        if (!still_holds(slot, fd)) return kLprRefused;
        // The end of the stream is also something to read: comm_read reports it as -1.
        char c;
        int n;
        // Reading byte by byte leaves whatever follows the acknowledgement for the next call. A
        // result of 0 means nothing is waiting yet and leads to the wait below.
        while ((n = comm_read(slot, &c, 1)) > 0) {
            const ByteResult r = take_byte(c, reply);
            if (r == ByteResult::Accepted) return kLprAccepted;
            if (r == ByteResult::Refused) return kLprRefused;
        }
        if (n < 0) {
            console_log("lpr_reply: connection broken");
            post_message(owner, WM_COMM_CLOSED, static_cast<WParam>(slot), 0);
            return kLprRefused;
        }
        route_waiting_message();
        if (!still_holds(slot, fd)) return kLprRefused;
        // Waits only while the message queue is empty, or a queued message would sit until the
        // server spoke. After 12000 of 30000 ms the wait gets the remaining 18000.
        if (queued_message_count() == 0 && !tick_reached(deadline))
            wait_for_fd(fd, POLLIN, static_cast<int>(deadline - get_tick_count()));
    }
    console_log("lpr_reply: timeout");
    return kLprTimedOut;
}

int lpr_send_command(Hwnd owner, int slot, const std::string& command, std::string& reply) {
    reply.clear();
    if (comm_write_blk(slot, command.data(), static_cast<int>(command.size())) < 0) return kLprRefused;
    if (comm_write_char(slot, '\n') < 0) return kLprRefused;
    return lpr_reply(owner, slot, reply);
}

void lpr_drain(int slot) {
    char c;
    while (comm_bytes_ready(slot) > 0 && comm_read(slot, &c, 1) > 0) {
    }
}

void lpr_set_reply_timeout_for_tests(std::uint32_t ms) { g_reply_timeout_ms = ms == 0 ? kReplyTimeoutMs : ms; }
