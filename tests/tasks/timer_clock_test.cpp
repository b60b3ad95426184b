// The timers' clock seam: the manual clock ends waits exactly at their deadlines and saturates
// instead of overflowing; the steady clock honours "no time-out".
#include "sdk/tasks/ManualTimerClock.h"
#include "sdk/tasks/TimerClock.h"

#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "tests/support/TimerTestSupport.h"

namespace {

using sdk::ManualTimerClock;
using sdk::platform::Event;
using Result = Event::WaitResult;
using namespace std::chrono_literals;
using timers_test::kPatience;

TEST(TimerClock, ManualWaitEndsAtItsDeadlineAndNotBefore) {
    // Starting at 5 s keeps the deadline (5 s + 1 s = 6 s) apart from the time-out (1 s), so
    // mixing up the two would be noticed.
    ManualTimerClock clock(5s);
    Event event(Event::Reset::automatic);
    auto waited = std::async(std::launch::async, [&] { return clock.waitFor(event, 1000ms); });
    // The clock may move only after the wait has begun; otherwise the deadline would be reckoned
    // from the later time and the wait would not end at 6 s.
    ASSERT_TRUE(clock.awaitWaitsBegun(1));
    EXPECT_EQ(clock.nextDeadline(), std::chrono::nanoseconds(6s));
    EXPECT_EQ(clock.nextTimeout(), 1000ms);

    clock.advance(999ms);
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(clock.waiting(), 1u);
    clock.advance(1ms);
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waited.get(), Result::timedOut);
    EXPECT_EQ(clock.waiting(), 0u);
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(6s));
}

TEST(TimerClock, ManualWaitEndsOnSignalAndWithoutTimeoutOnlyThen) {
    ManualTimerClock clock;
    Event event(Event::Reset::automatic);
    auto waited = std::async(std::launch::async, [&] { return clock.waitFor(event, std::nullopt); });
    ASSERT_TRUE(clock.awaitWaitsBegun(1));
    EXPECT_FALSE(clock.nextDeadline());
    EXPECT_FALSE(clock.advanceToNextDeadline());
    // A hundred years is about 3.15e18 ns, which still fits in 64 bits, so the clock itself does
    // not overflow.
    clock.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    event.set();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waited.get(), Result::signaled);
}

TEST(TimerClock, ManualZeroTimeoutEndsAtOnceUnlessSignalled) {
    ManualTimerClock clock;
    Event event(Event::Reset::automatic);
    // These calls run on the test's own thread with nobody to advance the clock, so they must
    // return by themselves. A negative time-out acts like zero, a signal already set wins over the
    // time-out, and all three calls count as waits.
    EXPECT_EQ(clock.waitFor(event, 0ms), Result::timedOut);
    EXPECT_EQ(clock.waitFor(event, -10ms), Result::timedOut);
    event.set();
    EXPECT_EQ(clock.waitFor(event, 0ms), Result::signaled);
    EXPECT_EQ(clock.waitsBegun(), 3u);
}

TEST(TimerClock, ManualDeadlineSaturatesInsteadOfWrapping) {
    ManualTimerClock clock(1h);
    Event event(Event::Reset::automatic);
    // The largest millisecond count does not fit in nanoseconds, even before the hour already on
    // the clock is added. The deadline is therefore held at the maximum, which the 200 years
    // below, about 6.3e18 ns, do not reach.
    auto waited = std::async(std::launch::async,
                             [&] { return clock.waitFor(event, std::chrono::milliseconds::max()); });
    ASSERT_TRUE(clock.awaitWaitsBegun(1));
    EXPECT_EQ(clock.nextDeadline(), std::chrono::nanoseconds::max());
    clock.advance(std::chrono::hours(24 * 365 * 200));
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    event.set();
    EXPECT_EQ(waited.get(), Result::signaled);
}

TEST(TimerClock, ManualSleepForEndsWhenTheClockPassesTheDelay) {
    ManualTimerClock clock;
    auto slept = std::async(std::launch::async, [&] { clock.sleepFor(90min); });
    ASSERT_TRUE(clock.awaitWaitsBegun(1));
    EXPECT_EQ(clock.nextTimeout(), 90min);
    clock.advance(2h);
    EXPECT_EQ(slept.wait_for(kPatience), std::future_status::ready);

    // Unlike waitFor with a zero time-out, a sleep of zero or less does not register a wait, so
    // the count stays at 1.
    clock.sleepFor(0ms);  // no wait at all
    clock.sleepFor(-1ms);
    EXPECT_EQ(clock.waitsBegun(), 1u);
}

TEST(TimerClock, SteadyClockWaitsAndTellsTime) {
    sdk::SteadyTimerClock clock;
    Event event(Event::Reset::automatic);
    const auto before = clock.now();
    EXPECT_EQ(clock.waitFor(event, 5ms), Result::timedOut);
    EXPECT_GE(clock.now() - before, 5ms);
    event.set();
    EXPECT_EQ(clock.waitFor(event, std::nullopt), Result::signaled);
    // The event resets itself when a wait takes its signal, so it has to be set again for the next
    // wait.
    event.set();
    EXPECT_EQ(clock.waitFor(event, 0ms), Result::signaled);
}

TEST(TimerClock, SecondsToMillisecondsSaturates) {
    struct Case {
        std::int64_t seconds;
        std::int64_t ms;
    };
    // The edge, traced: INT64_MAX / 1000 is 9223372036854775, and times 1000 it still fits. One
    // second more would give 9223372036854776000, which is above INT64_MAX (it ends in 775807), so
    // the result stays at the limit. INT64_MIN is held at the lower limit in the same way.
    const Case cases[] = {
        {0, 0},
        {1800, 1800000},
        {-300, -300000},
        {INT32_MAX, std::int64_t{INT32_MAX} * 1000},  // would wrap in 32 bits
        {INT64_MAX / 1000, INT64_MAX / 1000 * 1000},
        {INT64_MAX / 1000 + 1, INT64_MAX},
        {INT64_MAX, INT64_MAX},
        {INT64_MIN, INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::secondsToMilliseconds(c.seconds), c.ms) << c.seconds;
}

}  // namespace
