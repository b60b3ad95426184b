#pragma once
// An interval timer that waits its normal period after a successful job and the shorter retry
// interval after a failed one (a callback answering false, throwing, or a failed wait), and runs a
// stop callback on its worker when it is stopped explicitly (never when it is destroyed).
#include <cstdint>
#include <memory>
#include <mutex>

#include "sdk/tasks/EventTimer.h"

namespace sdk {

class PeriodicalRetryTimer final : public EventTimer {
  public:
    PeriodicalRetryTimer(std::int64_t intervalMs, std::int64_t retryIntervalMs,
                         std::shared_ptr<TimerClock> clock = nullptr);
    ~PeriodicalRetryTimer() override;

    // Runs on the worker thread before an explicit `stop` returns; its answer is not used.
    void setStopCallback(Callback callback);

    std::int64_t retryInterval() const noexcept { return retryInterval_; }

  protected:
    void onSignaled() override;
    bool onElapsed() override;
    void onFailed() override;

  private:
    const std::int64_t retryInterval_;
    mutable std::mutex stopCallbackMutex_;
    Callback stopCallback_;
};

}  // namespace sdk
