#pragma once
// A clock that moves only when told to: the test seam of the timers and of everything else that waits
// on a TimerClock. Waits end when their event is signalled or when `advance` moves the clock to or
// past their deadline; the helpers let a test find out that a thread is waiting, and until when,
// before it moves the clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "sdk/tasks/TimerClock.h"

namespace sdk {

class ManualTimerClock final : public TimerClock {
  public:
    explicit ManualTimerClock(std::chrono::nanoseconds start = std::chrono::nanoseconds::zero());

    std::chrono::nanoseconds now() const override;
    platform::Event::WaitResult waitFor(platform::Event& event,
                                        std::optional<std::chrono::milliseconds> timeout) override;

    // Moves the clock forward (a negative step does nothing) and ends the waits now due.
    void advance(std::chrono::nanoseconds step);

    // Moves the clock to the earliest deadline among the current waits; false when none has one.
    bool advanceToNextDeadline();

    // The earliest deadline among the current waits, on this clock.
    std::optional<std::chrono::nanoseconds> nextDeadline() const;

    // The earliest deadline minus now, in milliseconds: the time-out the waiting thread asked for
    // when the clock has not moved since it began waiting.
    std::optional<std::chrono::milliseconds> nextTimeout() const;

    // How many waits have begun since construction, and how many are in progress.
    std::size_t waitsBegun() const;
    std::size_t waiting() const;

    // Blocks the caller, for at most `limit` of real time, until at least `count` waits have begun.
    // Answers whether they did.
    bool awaitWaitsBegun(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

  private:
    struct Waiter {
        platform::Event* event;
        std::optional<std::chrono::nanoseconds> deadline;
    };

    // Nanoseconds since the clock's start; read by waiters while their event's lock is held, so it is
    // never guarded by mutex_ (which advance holds while it takes the events' locks).
    std::atomic<std::int64_t> now_;
    mutable std::mutex mutex_;
    mutable std::condition_variable waitBegan_;
    std::list<Waiter> waiters_;
    std::size_t waitsBegun_ = 0;
};

}  // namespace sdk
