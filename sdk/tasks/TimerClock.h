#pragma once
// The time source and sleeper of the background timers. The library runs on SteadyTimerClock; tests
// hand a ManualTimerClock to a timer so that schedules of minutes and hours run without waiting.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "sdk/platform/Event.h"

namespace sdk {

class TimerClock {
  public:
    virtual ~TimerClock() = default;

    // Monotonic time since the clock's own starting point.
    virtual std::chrono::nanoseconds now() const = 0;

    // Waits until `event` is signalled or `timeout` has passed on this clock; no time-out waits for
    // the signal alone. A pending signal wins over a time-out of zero. May throw std::system_error
    // when the wait itself fails.
    virtual platform::Event::WaitResult waitFor(platform::Event& event,
                                                std::optional<std::chrono::milliseconds> timeout) = 0;

    // Sleeps for `delay` on this clock; a delay of zero or less returns at once.
    void sleepFor(std::chrono::milliseconds delay);
};

// The steady clock of the process.
class SteadyTimerClock final : public TimerClock {
  public:
    std::chrono::nanoseconds now() const override;
    platform::Event::WaitResult waitFor(platform::Event& event,
                                        std::optional<std::chrono::milliseconds> timeout) override;
};

// The clock the timers use unless they are given one.
std::shared_ptr<TimerClock> makeSteadyTimerClock();

// Milliseconds as 64-bit arithmetic gives them from a count of seconds, saturated instead of wrapped,
// for the owners that hold their intervals in seconds.
std::int64_t secondsToMilliseconds(std::int64_t seconds) noexcept;

}  // namespace sdk
