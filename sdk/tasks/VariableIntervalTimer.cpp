/*
 * Moves one position per elapsed turn and sets the next interval, or ends the worker past the
 * last: with {100, 200} the first turn sets 200 and the second ends it.
 */
#include "sdk/tasks/VariableIntervalTimer.h"

#include <utility>

namespace sdk {
namespace {

std::int64_t firstInterval(const std::vector<std::int64_t>& intervals) {
    return intervals.empty() ? 0 : intervals.front();
}

}  // namespace

// The base is initialised first, so the front interval is read before the vector is moved into
// intervals_.
VariableIntervalTimer::VariableIntervalTimer(std::vector<std::int64_t> intervalsMs,
                                             std::shared_ptr<TimerClock> clock)
    : EventTimer(firstInterval(intervalsMs), std::move(clock)), intervals_(std::move(intervalsMs)) {}

VariableIntervalTimer::~VariableIntervalTimer() {
    halt();
}

bool VariableIntervalTimer::onElapsed() {
    const bool ok = runElapsedCallback();
    const std::size_t next = index_.load() + 1;
    index_.store(next);
    if (next < intervals_.size()) {
        setInterval(intervals_[next]);
    } else {
        endAfterThisCall();
    }
    return ok;
}

void VariableIntervalTimer::onStarting() {
    EventTimer::onStarting();
    index_.store(0);
}

}  // namespace sdk
