#include "sdk/platform/Event.h"

namespace sdk::platform {

Event::Event(Reset reset, bool initiallySignaled) : reset_(reset), signaled_(initiallySignaled) {}

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = true;
    }
    // Every waiter is woken: waiters in waitUntilSignaledOr share the condition variable with plain
    // waiters, and a single notification could land on one that is not the next to take the signal.
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signaled_;
}

void Event::consumeLocked() noexcept {
    if (reset_ == Reset::automatic) signaled_ = false;
}

void Event::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signaled_; });
    consumeLocked();
}

Event::WaitResult Event::waitFor(std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    if (timeout <= std::chrono::milliseconds::zero()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!signaled_) return WaitResult::timedOut;
        consumeLocked();
        return WaitResult::signaled;
    }
    // Compared in milliseconds: converting a huge time-out to the clock's nanoseconds would overflow
    // into a deadline in the past.
    const auto now = steady_clock::now();
    const auto room = std::chrono::floor<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
    if (timeout >= room) {
        wait();
        return WaitResult::signaled;
    }
    return waitUntil(now + timeout);
}

Event::WaitResult Event::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return signaled_; })) return WaitResult::timedOut;
    consumeLocked();
    return WaitResult::signaled;
}

Event::WaitResult Event::waitUntilSignaledOr(const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (signaled_) {
            consumeLocked();
            return WaitResult::signaled;
        }
        if (giveUp && giveUp()) return WaitResult::timedOut;
        cv_.wait(lock);
    }
}

void Event::wake() {
    // Taking the lock orders this wake after any giveUp test in progress, so a waiter that has just
    // found giveUp false is already waiting and sees the notification.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

}  // namespace sdk::platform
