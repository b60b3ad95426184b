#pragma once
// A waitable event: the signalled/unsignalled flag that threads wait on with or without a time-out.
//
// An auto-reset event lets exactly one wait through per `set` and clears itself as that wait returns;
// a manual-reset event stays signalled, letting every wait through, until `reset`. A signal that
// nobody waits for yet stays pending. All waits measure time on the steady clock, so changing the
// wall clock neither shortens nor stretches them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace sdk::platform {

class Event {
  public:
    enum class Reset { manual, automatic };
    enum class WaitResult { signaled, timedOut };

    explicit Event(Reset reset, bool initiallySignaled = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Signals the event and wakes its waiters.
    void set();
    // Clears a pending signal.
    void reset();
    // Whether a signal is pending; does not consume it.
    bool isSet() const;

    // Waits until signalled.
    void wait();

    // Waits until signalled or `timeout` has passed. A time-out of zero or less only tests the
    // signal; one too long to be a point on the steady clock waits for the signal alone, so no
    // time-out can overflow into a wait that ends at once.
    WaitResult waitFor(std::chrono::milliseconds timeout);

    // Waits until signalled or the steady clock reaches `deadline`.
    WaitResult waitUntil(std::chrono::steady_clock::time_point deadline);

    // Waits until signalled or until `giveUp` answers true. `giveUp` is tested at the start and
    // each time `wake` is called, while the event's lock is held: it must be quick, must not touch
    // this event, and whatever it reads must change before the matching `wake`. A pending signal
    // wins over giving up. This is how a clock other than the steady clock ends a wait.
    WaitResult waitUntilSignaledOr(const std::function<bool()>& giveUp);

    // Makes every waiter in `waitUntilSignaledOr` test its `giveUp` again. Does not signal.
    void wake();

  private:
    // Consumes the signal as a wait returns; called with the lock held and the signal pending.
    void consumeLocked() noexcept;

    const Reset reset_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signaled_;
};

}  // namespace sdk::platform
