// Descriptor watches, one-shot delays and background work on the event loop.
#include "platform/event_watch.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

// Both ends are non-blocking and closed with the object. The byte from put() is not read by the
// tests, so the read end stays readable after it.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    void put() { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
    int fd[2] = {-1, -1};
};

TEST(EventWatchTest, ReadableWatchFiresWhileEnabledAndEndsInsideItsOwnCallback) {
    const std::size_t before = live_fd_watch_count();
    Pipe p;
    int fired = 0;
    std::unique_ptr<FdWatch> watch;
    // The callback holds watch by reference, so it sees the pointer that is assigned once
    // construction is done.
    watch = std::make_unique<FdWatch>(p.fd[0], FdReady::readable, [&] {
        ++fired;
        watch.reset();  // a one-shot owner drops its watch from the callback
    });
    // The watch is disabled before the byte is written, so the byte is already waiting when the
    // watch is enabled again.
    watch->set_enabled(false);
    p.put();
    test::drain_queue();
    EXPECT_EQ(fired, 0) << "a disabled watch fired";
    watch->set_enabled(true);
    ASSERT_TRUE(test::pump_until([&] { return fired > 0; }, 5000));
    test::drain_queue();  // still readable: nothing fires once the watch is gone
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(live_fd_watch_count(), before);
}

TEST(EventWatchTest, WritableWatchFiresForAnOpenPipe) {
    Pipe p;
    bool fired = false;
    // An empty pipe has room in its buffer, so its write end is ready at once.
    FdWatch watch(p.fd[1], FdReady::writable, [&] { fired = true; });
    EXPECT_TRUE(test::pump_until([&] { return fired; }, 5000));
}

TEST(EventWatchTest, CancelledCallNeverRunsAndTheOtherRunsOnce) {
    int cancelled = 0, kept = 0;
    const std::uint32_t id = call_later(0, [&] { ++cancelled; });
    // This call is due after the cancelled one, so by the time it has run the other would have had
    // its turn.
    call_later(1, [&] { ++kept; });
    cancel_call(id);
    ASSERT_TRUE(test::pump_until([&] { return kept > 0; }, 5000));
    test::drain_queue();
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(pending_call_count(), 0u);
}

TEST(EventWatchTest, BackgroundWorkHandsItsResultToTheMainThread) {
    const std::thread::id main_thread = std::this_thread::get_id();
    std::thread::id worked_on, finished_on;
    bool done = false;
    run_in_background([&] {
        const std::thread::id here = std::this_thread::get_id();
        // The worker returns a function for the main thread. Its own id is captured by value
        // because that local ends with the worker's lambda; the test's locals are written in the
        // returned function, on the thread that reads them, and need no lock.
        return std::function<void()>([&, here] {
            worked_on = here;
            finished_on = std::this_thread::get_id();
            done = true;
        });
    });
    ASSERT_TRUE(test::pump_until([&] { return done; }, 5000));
    EXPECT_NE(worked_on, main_thread);
    EXPECT_EQ(finished_on, main_thread);
}

}  // namespace
