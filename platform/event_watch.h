// Descriptors, one-shot delays and background work on the program's event loop.
//
// Engines (the communications layer, the shell's signal pipe) wait for a descriptor through
// these calls rather than through the toolkit, so they stay free of Qt headers. Every
// callback runs on the main thread, from the event loop, never inside the call that set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

enum class FdReady { readable, writable, urgent };

// A watch calls on_ready whenever the descriptor is ready while the watch is enabled. It is
// level-triggered: it fires again as long as the condition holds, so a handler that cannot
// consume the event at once switches the watch off. Ends with the object (also from inside
// its own callback); the descriptor is the owner's and stays open.
class FdWatch {
public:
    FdWatch() = default;
    FdWatch(int fd, FdReady what, std::function<void()> on_ready);
    ~FdWatch();
    FdWatch(FdWatch&& other) noexcept;
    FdWatch& operator=(FdWatch&& other) noexcept;
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;

    void set_enabled(bool on) const;
    explicit operator bool() const { return id_ != 0; }

private:
    std::uint32_t id_ = 0;
};
std::size_t live_fd_watch_count();

// Runs fn once after ms milliseconds. The id (never 0) cancels it before then.
std::uint32_t call_later(unsigned ms, std::function<void()> fn);
void cancel_call(std::uint32_t id);
std::size_t pending_call_count();

// Runs work on a thread of its own; the function it returns then runs on the main thread.
// For the few system calls that block without a non-blocking form (name look-ups); work
// must not touch the program's state.
void run_in_background(std::function<std::function<void()>()> work);
// Work started whose result has not run yet.
std::size_t background_work_count();
