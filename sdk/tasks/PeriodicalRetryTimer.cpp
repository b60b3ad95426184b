/*
 * Steers an EventTimer through its hooks: an elapsed or failed turn sets the interval for the next
 * wait, and a signal runs the stop callback only when the stop was explicit.
 */
#include "sdk/tasks/PeriodicalRetryTimer.h"

#include <utility>

namespace sdk {

PeriodicalRetryTimer::PeriodicalRetryTimer(std::int64_t intervalMs, std::int64_t retryIntervalMs,
                                           std::shared_ptr<TimerClock> clock)
    : EventTimer(intervalMs, std::move(clock)), retryInterval_(retryIntervalMs) {}

PeriodicalRetryTimer::~PeriodicalRetryTimer() {
    // Called here because the overrides and the callback member are gone once the base destructor
    // begins.
    halt();
}

void PeriodicalRetryTimer::setStopCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(stopCallbackMutex_);
    stopCallback_ = std::move(callback);
}

void PeriodicalRetryTimer::onSignaled() {
    EventTimer::onSignaled();
    if (!stopIsExplicit()) return;
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(stopCallbackMutex_);
        callback = stopCallback_;
    }
    // Runs a copy with the mutex released, so the callback may itself call setStopCallback.
    runGuarded(callback, "stop callback");
}

bool PeriodicalRetryTimer::onElapsed() {
    const bool ok = runElapsedCallback();
    setInterval(ok ? period() : retryInterval_);
    return ok;
}

void PeriodicalRetryTimer::onFailed() {
    EventTimer::onFailed();
    setInterval(retryInterval_);
}

}  // namespace sdk
