// The platform event behind the timers: reset modes, pending signals and timed waits on the steady clock.
#include "sdk/platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/TimerTestSupport.h"

namespace {

using sdk::platform::Event;
using Result = Event::WaitResult;
using namespace std::chrono_literals;
using timers_test::kPatience;

TEST(TimerEvent, AutoResetLetsOneWaitThroughPerSignal) {
    Event event(Event::Reset::automatic);
    EXPECT_EQ(event.waitFor(0ms), Result::timedOut);
    event.set();
    event.set();  // signals do not count up
    EXPECT_TRUE(event.isSet());
    EXPECT_EQ(event.waitFor(0ms), Result::signaled);
    EXPECT_FALSE(event.isSet());
    EXPECT_EQ(event.waitFor(0ms), Result::timedOut);
}

TEST(TimerEvent, ManualResetStaysSignalledUntilReset) {
    Event event(Event::Reset::manual, /*initiallySignaled=*/true);
    EXPECT_EQ(event.waitFor(0ms), Result::signaled);
    // Waits do not use up a manual-reset signal, so four in a row succeed, even with a negative
    // timeout or a deadline that is already due.
    EXPECT_EQ(event.waitFor(-5ms), Result::signaled);
    event.wait();
    EXPECT_EQ(event.waitUntil(std::chrono::steady_clock::now()), Result::signaled);
    event.reset();
    EXPECT_EQ(event.waitFor(0ms), Result::timedOut);
}

TEST(TimerEvent, NegativeTimeoutOnlyTestsTheSignal) {
    Event event(Event::Reset::automatic);
    EXPECT_EQ(event.waitFor(-1ms), Result::timedOut);
    // The smallest millisecond count does not fit into nanoseconds; a wrapped value could become a
    // long wait.
    EXPECT_EQ(event.waitFor(std::chrono::milliseconds::min()), Result::timedOut);
}

TEST(TimerEvent, TimedWaitEndsAfterItsTimeoutOnTheSteadyClock) {
    Event event(Event::Reset::automatic);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(event.waitFor(20ms), Result::timedOut);
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
}

// A time-out that overflows the clock's nanoseconds must not turn into a deadline in the past.
TEST(TimerEvent, HugeTimeoutWaitsForTheSignal) {
    // Signed 64-bit nanoseconds reach about 292 years. The 300 years here are about 9.46e18 ns,
    // just above the limit of 9.22e18, while the other two values exceed it by far.
    for (const auto timeout :
         {std::chrono::milliseconds::max(), std::chrono::milliseconds(INT64_MAX / 1000),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 300))}) {
        Event event(Event::Reset::automatic);
        // The explicit async policy matters: a deferred task would not start until get(), and
        // wait_for would report deferred instead of timeout.
        auto waited = std::async(std::launch::async, [&] { return event.waitFor(timeout); });
        EXPECT_EQ(waited.wait_for(30ms), std::future_status::timeout) << timeout.count();
        event.set();
        ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(waited.get(), Result::signaled) << timeout.count();
    }
}

TEST(TimerEvent, SignalFromAnotherThreadEndsATimedWait) {
    Event event(Event::Reset::automatic);
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        event.set();
    });
    // The long but finite timeout makes a lost signal fail the test instead of hanging it.
    EXPECT_EQ(event.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)),
              Result::signaled);
    setter.join();
    EXPECT_FALSE(event.isSet());
}

TEST(TimerEvent, AutoResetReleasesOneOfTwoWaitersPerSignal) {
    Event event(Event::Reset::automatic);
    std::atomic<int> released{0};
    auto waiter = [&] {
        event.wait();
        ++released;
    };
    std::thread a(waiter), b(waiter);
    event.set();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (released.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Gives a wrongly released second waiter time to show up in the count.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(released.load(), 1);
    // Sent only after the first signal was used up. Two sets in a row could merge into one and
    // leave a thread waiting in join for good.
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(TimerEvent, WaitUntilSignaledOrGivesUpWhenWokenWithItsConditionMet) {
    Event event(Event::Reset::automatic);
    // No signal and a true condition: the wait returns at once, and giving up is reported as
    // timedOut.
    EXPECT_EQ(event.waitUntilSignaledOr([] { return true; }), Result::timedOut);

    std::atomic<bool> giveUp{false};
    auto waited = std::async(std::launch::async,
                             [&] { return event.waitUntilSignaledOr([&] { return giveUp.load(); }); });
    event.wake();  // condition still false: keeps waiting
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    // The flag must be set before the wake, because the waiter tests its condition when woken; in
    // the other order it could see false and sleep on.
    giveUp = true;
    event.wake();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waited.get(), Result::timedOut);
}

TEST(TimerEvent, PendingSignalWinsOverGivingUp) {
    Event event(Event::Reset::automatic);
    event.set();
    // The signal is tested before the condition, so a true condition cannot hide it, and this wait
    // uses it up like any other.
    EXPECT_EQ(event.waitUntilSignaledOr([] { return true; }), Result::signaled);
    EXPECT_FALSE(event.isSet());
}

}  // namespace
