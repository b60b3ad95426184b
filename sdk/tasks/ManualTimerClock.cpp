/*
 * Runs timer waits on a time that moves only when it is advanced by hand. Each wait turns its
 * time-out into an absolute deadline, lists itself as a waiter and blocks until its event is
 * signalled or the deadline is reached. Advancing stores the new time first and then wakes every
 * listed event, so each waiter checks its own deadline again.
 */
#include "sdk/tasks/ManualTimerClock.h"

#include <algorithm>
#include <limits>

namespace sdk {
namespace {

// Overflow needs both operands to share a sign, so the sign of b alone picks the limit.
std::int64_t addNanosecondsSaturating(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// For example, 10,000,000,000,000 ms would be 10^19 ns, above the 64-bit maximum of about 9.22 *
// 10^18, so the answer is that maximum.
std::int64_t millisecondsToNanoseconds(std::int64_t ms) noexcept {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(ms, std::int64_t{1000000}, &ns)) {
        return ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return ns;
}

}  // namespace

ManualTimerClock::ManualTimerClock(std::chrono::nanoseconds start) : now_(start.count()) {}

std::chrono::nanoseconds ManualTimerClock::now() const {
    return std::chrono::nanoseconds(now_.load());
}

platform::Event::WaitResult ManualTimerClock::waitFor(platform::Event& event,
                                                      std::optional<std::chrono::milliseconds> timeout) {
    std::optional<std::int64_t> deadline;
    if (timeout) {
        // A negative time-out counts as 0: its deadline is the present time, so it is already due.
        const std::int64_t ns = millisecondsToNanoseconds(std::max<std::int64_t>(timeout->count(), 0));
        deadline = addNanosecondsSaturating(now_.load(), ns);
    }
    std::list<Waiter>::iterator self;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        self = waiters_.insert(
            waiters_.end(),
            Waiter{&event, deadline ? std::optional<std::chrono::nanoseconds>(*deadline) : std::nullopt});
        ++waitsBegun_;
    }
    waitBegan_.notify_all();

    platform::Event::WaitResult result = platform::Event::WaitResult::signaled;
    try {
        result = event.waitUntilSignaledOr([this, deadline] { return deadline && now_.load() >= *deadline; });
    } catch (...) {
        // The entry must go on failure too, or a later advance would wake an event that may be
        // gone.
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.erase(self);
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(self);
    return result;
}

void ManualTimerClock::advance(std::chrono::nanoseconds step) {
    if (step <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    now_.store(addNanosecondsSaturating(now_.load(), step.count()));
    // Held across the wakes so that no waiter can leave and destroy its event meanwhile.
    for (const Waiter& w : waiters_) w.event->wake();
}

bool ManualTimerClock::advanceToNextDeadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::int64_t> earliest;
    for (const Waiter& w : waiters_) {
        if (w.deadline && (!earliest || w.deadline->count() < *earliest)) earliest = w.deadline->count();
    }
    if (!earliest) return false;
    // A waiter that is already due may still be listed, so the earliest deadline can lie in the
    // past; time must not run backwards.
    if (*earliest > now_.load()) now_.store(*earliest);
    for (const Waiter& w : waiters_) w.event->wake();
    return true;
}

std::optional<std::chrono::nanoseconds> ManualTimerClock::nextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::chrono::nanoseconds> earliest;
    for (const Waiter& w : waiters_) {
        if (w.deadline && (!earliest || *w.deadline < *earliest)) earliest = w.deadline;
    }
    return earliest;
}

std::optional<std::chrono::milliseconds> ManualTimerClock::nextTimeout() const {
    const auto deadline = nextDeadline();
    if (!deadline) return std::nullopt;
    // The cast rounds toward zero: 1,999,999 ns left answers 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
}

std::size_t ManualTimerClock::waitsBegun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitsBegun_;
}

std::size_t ManualTimerClock::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

bool ManualTimerClock::awaitWaitsBegun(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares the running total, so waits that have already ended count too; false when the limit
    // passes first.
    return waitBegan_.wait_for(lock, limit, [&] { return waitsBegun_ >= count; });
}

}  // namespace sdk
