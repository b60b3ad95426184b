#pragma once
// A timer that walks once through a list of intervals: it fires after the first, then after each
// following one, and its worker ends by itself after the last. An empty list fires once at once.
// Starting it again walks the list again from the beginning.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/tasks/EventTimer.h"

namespace sdk {

class VariableIntervalTimer final : public EventTimer {
  public:
    explicit VariableIntervalTimer(std::vector<std::int64_t> intervalsMs,
                                   std::shared_ptr<TimerClock> clock = nullptr);
    ~VariableIntervalTimer() override;

    // The position in the list of the interval being waited; inside the elapsed callback, the one
    // that has just elapsed.
    std::size_t index() const noexcept { return index_.load(); }
    const std::vector<std::int64_t>& intervals() const noexcept { return intervals_; }

  protected:
    bool onElapsed() override;
    void onStarting() override;

  private:
    const std::vector<std::int64_t> intervals_;
    std::atomic<std::size_t> index_{0};
};

}  // namespace sdk
