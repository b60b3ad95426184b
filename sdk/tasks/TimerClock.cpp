/*
 * Backs the timers' waits with the process's steady clock, and builds a plain sleep out of
 * waitFor, so that a sleep follows whichever clock the object is.
 */
#include "sdk/tasks/TimerClock.h"

#include <limits>

namespace sdk {

void TimerClock::sleepFor(std::chrono::milliseconds delay) {
    if (delay <= std::chrono::milliseconds::zero()) return;
    // Nobody can signal this event, so only the time-out ends the wait.
    platform::Event never(platform::Event::Reset::manual);
    waitFor(never, delay);
}

std::chrono::nanoseconds SteadyTimerClock::now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

platform::Event::WaitResult SteadyTimerClock::waitFor(platform::Event& event,
                                                      std::optional<std::chrono::milliseconds> timeout) {
    // Without a time-out only the signal can end the wait, so the answer is fixed.
    if (!timeout) {
        event.wait();
        return platform::Event::WaitResult::signaled;
    }
    return event.waitFor(*timeout);
}

std::shared_ptr<TimerClock> makeSteadyTimerClock() {
    return std::make_shared<SteadyTimerClock>();
}

std::int64_t secondsToMilliseconds(std::int64_t seconds) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Checked by division because the product itself would overflow: 9223372036854775 still gives
    // 9223372036854775000, one more gives kMax.
    if (seconds > kMax / 1000) return kMax;
    if (seconds < kMin / 1000) return kMin;
    return seconds * 1000;
}

}  // namespace sdk
