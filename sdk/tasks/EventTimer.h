#pragma once
// An interval timer with one worker thread. The worker waits on the timer's event with the current
// interval as time-out: a time-out runs the elapsed callback, a signal (from `stop`) ends the worker.
//
// Intervals are 64-bit milliseconds. A negative interval means "no time-out": the worker then waits
// for `stop` alone, so no wrapped or overflowing interval can make a timer fire at once. A too large
// interval is saturated by the clock in the same spirit.
//
// `start`, `requestStop`, `stop` and the destructor belong to the owner's thread(s) and are serialised
// among themselves; the callbacks run on the worker thread and no exception they throw leaves it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sdk/platform/Event.h"
#include "sdk/tasks/TimerClock.h"

namespace sdk {

class EventTimer {
  public:
    // Answers whether the job succeeded; the retry timer chooses its next interval by it.
    using Callback = std::function<bool()>;

    // `clock` null: the steady clock.
    explicit EventTimer(std::int64_t intervalMs, std::shared_ptr<TimerClock> clock = nullptr);
    // Stops and joins the worker without running any stop callback. Must not run on the worker
    // thread (from inside the timer's own callback): that cannot be made safe and ends the process.
    virtual ~EventTimer();

    EventTimer(const EventTimer&) = delete;
    EventTimer& operator=(const EventTimer&) = delete;

    // Starts the worker; false when it is already running (or the thread cannot be made). A worker
    // that ended by itself is joined first, and a new run begins its schedule afresh.
    virtual bool start();

    // Signals the worker, joins it and clears the event. Nothing happens on a timer that is not
    // started. Called from the timer's own callback it cannot join itself: it leaves the signal
    // pending, so the worker ends after the callback, and throws std::system_error
    // (resource_deadlock_would_occur); the owner's later `stop` joins the worker.
    virtual void stop();

    // Tells the worker to end, as `stop` does, without waiting for it; `stop` joins it afterwards. An
    // owner of several timers tells every worker first, and they end side by side rather than one
    // after another. Nothing happens on a timer that is not started.
    void requestStop();

    // Set by the owner, normally before `start`; unset, a time-out answers false.
    void setElapsedCallback(Callback callback);

    // True from `start` until the worker is told to end.
    bool isRunning() const noexcept { return running_.load(); }
    // The time-out of the worker's next wait, and the normal interval.
    std::int64_t interval() const noexcept { return interval_.load(); }
    std::int64_t period() const noexcept { return period_; }
    // The error code of the last failed wait, 0 when none failed.
    std::uint32_t lastError() const noexcept { return lastError_.load(); }

  protected:
    // The worker's answers to its wait: signalled, timed out, failed.
    virtual void onSignaled();
    virtual bool onElapsed();
    virtual void onFailed();
    // Puts the schedule back to its beginning; runs in `start` before the worker begins.
    virtual void onStarting();

    // Runs the elapsed callback; false when it is unset or throws.
    bool runElapsedCallback();
    // Runs `callback` on the worker, catching and logging everything it throws (then false).
    static bool runGuarded(const Callback& callback, const char* what) noexcept;

    void setInterval(std::int64_t ms) noexcept { interval_.store(ms); }
    // Lets the worker end after the current call, as after the last interval of a list.
    void endAfterThisCall() noexcept { running_.store(false); }
    // True while the worker is being ended by an explicit `stop` (not by the destructor).
    bool stopIsExplicit() const noexcept { return stopIsExplicit_.load(); }

    // Ends and joins the worker as the destructor does. Every derived destructor calls it first, so
    // the worker is gone before any member it might use is destroyed.
    void halt() noexcept;

  private:
    void run() noexcept;
    void afterFailedWait() noexcept;
    void stopWorker(bool explicitStop);
    void signalStop(bool explicitStop);
    bool onWorkerThread() const noexcept { return workerId_.load() == std::this_thread::get_id(); }

    std::atomic<std::int64_t> interval_;
    const std::int64_t period_;
    mutable std::mutex callbackMutex_;
    Callback elapsedCallback_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopIsExplicit_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint32_t> lastError_{0};
    std::shared_ptr<TimerClock> clock_;
    platform::Event event_{platform::Event::Reset::automatic};
    std::mutex controlMutex_;  // serialises start, stop and the destructor
    std::thread worker_;
    std::atomic<std::thread::id> workerId_{};
};

}  // namespace sdk
