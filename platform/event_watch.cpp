/*
 * Ties descriptors, delays and threads to the Qt event loop. Watches and delayed calls live in
 * maps under a number, and the caller holds only that number, so ending one that is already gone
 * does nothing. Background threads touch only the inbox: they queue a result under its lock and
 * write to an eventfd, whose notifier makes run_results call it on the main thread. Everything
 * else here is unlocked and belongs to the main thread.
 */
#include "platform/event_watch.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// ---- descriptor watches ----

std::map<std::uint32_t, std::unique_ptr<QSocketNotifier>> g_watches;
std::uint32_t g_next_watch = 1;

QSocketNotifier::Type notifier_type(FdReady what) {
    switch (what) {
    case FdReady::readable: return QSocketNotifier::Read;
    case FdReady::writable: return QSocketNotifier::Write;
    case FdReady::urgent: return QSocketNotifier::Exception;
    }
    return QSocketNotifier::Read;
}

// release() comes before erase(), or the map would delete the notifier at once. Number 0, held by
// an empty or moved-from FdWatch, is never in the map.
void end_watch(std::uint32_t id) {
    auto it = g_watches.find(id);
    if (it == g_watches.end()) return;
    QSocketNotifier* n = it->second.release();
    g_watches.erase(it);
    // It may be the notifier whose signal is running now: Qt deletes it once that is done.
    n->setEnabled(false);
    QObject::disconnect(n, nullptr, nullptr, nullptr);
    n->deleteLater();
}

// ---- one-shot delays ----

std::map<std::uint32_t, QTimer*> g_calls;
std::uint32_t g_next_call = 1;

// ---- results of background work, handed to the main thread ----

struct Inbox {
    std::mutex lock;
    std::deque<std::function<void()>> results;
    int wake_fd = -1;
};

// Never destroyed: a look-up may still finish while the program exits. Its descriptor is
// made with the program, not with the first piece of work.
Inbox& inbox() {
    static Inbox* box = [] {
        auto* b = new Inbox;
        // Non-blocking, so a read with nothing pending returns instead of halting the main thread.
        b->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return b;
    }();
    return *box;
}
[[maybe_unused]] const Inbox& g_inbox_at_start = inbox();

std::size_t g_background_running = 0;  // main thread only: work whose result has not run yet

void run_results() {
    Inbox& box = inbox();
    std::uint64_t count;
    // One read clears the wakes of several results. It must come before the swap: a result queued
    // after the swap then still wakes the loop, while a later read could swallow its wake.
    [[maybe_unused]] ssize_t n = ::read(box.wake_fd, &count, sizeof count);
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> hold(box.lock);
        // The results run outside the lock, so finishing threads need not wait for them.
        ready.swap(box.results);
    }
    for (auto& fn : ready) {
        --g_background_running;
        if (fn) fn();
    }
}

// The program's own watch, not counted among the users' watches.
void ensure_inbox_watched() {
    // A notifier works in the thread that makes it, so the first call has to come from the main
    // thread.
    static QSocketNotifier* watch = nullptr;
    if (watch) return;
    watch = new QSocketNotifier(static_cast<qintptr>(inbox().wake_fd), QSocketNotifier::Read);
    QObject::connect(watch, &QSocketNotifier::activated, run_results);
}

}  // namespace

FdWatch::FdWatch(int fd, FdReady what, std::function<void()> on_ready) {
    auto n = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), notifier_type(what));
    QObject::connect(n.get(), &QSocketNotifier::activated, [fn = std::move(on_ready)] { fn(); });
    id_ = g_next_watch++;
    // After 4294967295 the counter wraps to 0, which stands for no watch, so it goes on at 1.
    if (g_next_watch == 0) g_next_watch = 1;
    g_watches.emplace(id_, std::move(n));
}

FdWatch::~FdWatch() { end_watch(id_); }

FdWatch::FdWatch(FdWatch&& other) noexcept : id_(other.id_) { other.id_ = 0; }

FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
    if (this != &other) {
        end_watch(id_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void FdWatch::set_enabled(bool on) const {
    auto it = g_watches.find(id_);
    if (it != g_watches.end()) it->second->setEnabled(on);
}

std::size_t live_fd_watch_count() { return g_watches.size(); }

std::uint32_t call_later(unsigned ms, std::function<void()> fn) {
    const std::uint32_t id = g_next_call++;
    if (g_next_call == 0) g_next_call = 1;
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    // The entry is removed before fn runs, so fn may set a new delay, and cancelling its own
    // number does nothing.
    QObject::connect(timer, &QTimer::timeout, [id, fn = std::move(fn)] {
        auto it = g_calls.find(id);
        if (it == g_calls.end()) return;
        it->second->deleteLater();
        g_calls.erase(it);
        fn();
    });
    g_calls.emplace(id, timer);
    timer->start(static_cast<int>(ms));
    return id;
}

// The timer is stopped at once because deleteLater acts only when control is back in the event
// loop.
void cancel_call(std::uint32_t id) {
    auto it = g_calls.find(id);
    if (it == g_calls.end()) return;
    it->second->stop();
    it->second->deleteLater();
    g_calls.erase(it);
}

std::size_t pending_call_count() { return g_calls.size(); }

void run_in_background(std::function<std::function<void()>()> work) {
    ensure_inbox_watched();
    ++g_background_running;
    std::thread([work = std::move(work)] {
        std::function<void()> done = work();
        Inbox& box = inbox();
        {
            std::lock_guard<std::mutex> hold(box.lock);
            box.results.push_back(std::move(done));
        }
        const std::uint64_t one = 1;
        // Written after the result is queued; the other way round, the main thread could use up
        // the wake and find nothing.
        [[maybe_unused]] ssize_t n = ::write(box.wake_fd, &one, sizeof one);
    }).detach();
}

std::size_t background_work_count() { return g_background_running; }
