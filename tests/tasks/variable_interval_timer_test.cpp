// The shutdown-notice timer: walks its interval list once, ends by itself, and starts over when
// started again.
#include "sdk/tasks/VariableIntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>

#include "tests/support/TimerTestSupport.h"

namespace {

using sdk::ManualTimerClock;
using sdk::VariableIntervalTimer;
using namespace std::chrono_literals;
using timers_test::FireLog;
using timers_test::fireWait;
using timers_test::Gate;
using timers_test::kPatience;
using timers_test::nowMs;

// Logs the clock time and the list index at each elapsed callback of a timer on the shared manual
// clock. Waits are numbered from 1 over the clock's whole life, so a second run carries on the
// count.
class VariableTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<VariableIntervalTimer> makeTimer(std::vector<std::int64_t> intervals) {
        auto timer = std::make_shared<VariableIntervalTimer>(std::move(intervals), clock);
        // A raw pointer, because a callback holding the shared pointer would make the timer own
        // itself and it would never be destroyed.
        VariableIntervalTimer* raw = timer.get();
        timer->setElapsedCallback([this, raw] {
            {
                std::lock_guard<std::mutex> lock(indexMutex);
                indexes.push_back(raw->index());
            }
            fires.add(nowMs(*clock));
            return true;
        });
        return timer;
    }

    // Lets every interval of the list elapse in turn.
    void runThrough(std::size_t firstWait, std::size_t count) {
        // firstWait is the clock's running wait number: runThrough(3, 2) lets waits 3 and 4
        // elapse, the second run of a two-entry list.
        for (std::size_t i = 0; i < count; ++i) fireWait(*clock, firstWait + i);
    }

    // Waits until the worker has ended by itself.
    bool awaitEnded(const VariableIntervalTimer& timer) {
        // The worker ends without a signal to the test, so its state is polled. The limit turns a
        // worker that never ends into a failed test instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (timer.isRunning()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    FireLog fires;
    std::mutex indexMutex;
    std::vector<std::size_t> indexes;
};

TEST_F(VariableTimerTest, FiresOncePerIntervalAndEndsByItself) {
    auto timer = makeTimer({1000, 2000, 500});
    EXPECT_EQ(timer->interval(), 1000);
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), 1000ms);
    fireWait(*clock, 1);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), 2000ms);
    fireWait(*clock, 2);
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), 500ms);
    fireWait(*clock, 3);
    ASSERT_TRUE(fires.awaitCount(3));
    ASSERT_TRUE(awaitEnded(*timer));
    // Three intervals make three waits; a fourth would mean that the timer had armed itself again
    // after the list's end.
    EXPECT_EQ(clock->waitsBegun(), 3u);
    // Call times are running sums of the intervals: 1000, 1000 + 2000 = 3000, 3000 + 500 = 3500.
    // The index seen in a callback is that of the interval just elapsed.
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{1000, 3000, 3500}));
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 2}));
    timer->stop();  // joins the finished worker
}

// The shutdown schedule of a policy ten minutes away with notices at 5, 1 and 0 minutes.
TEST_F(VariableTimerTest, ShutdownScheduleInMinutes) {
    // Each entry is the gap since the previous notice: 5 minutes until the 5-minute notice, 4 more
    // until the 1-minute one and 1 more until the end, so the calls fall at 300000, 540000 and
    // 600000.
    auto timer = makeTimer({300000, 240000, 60000});
    ASSERT_TRUE(timer->start());
    runThrough(1, 3);
    ASSERT_TRUE(fires.awaitCount(3));
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{300000, 540000, 600000}));
}

// With no interval to read, the timer acts as if it had a single one of zero. The callback runs at
// clock time 0 with index 0, though nobody advances the clock.
TEST_F(VariableTimerTest, EmptyListFiresOnceAtOnceAndEnds) {
    auto timer = makeTimer({});
    EXPECT_EQ(timer->interval(), 0);
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(fires.awaitCount(1));
    ASSERT_TRUE(awaitEnded(*timer));
    timer->stop();
    EXPECT_EQ(fires.times(), std::vector<std::int64_t>{0});
    EXPECT_EQ(indexes, std::vector<std::size_t>{0});
}

TEST_F(VariableTimerTest, RestartAfterEndingByItselfWalksTheListAgain) {
    auto timer = makeTimer({1000, 500});
    ASSERT_TRUE(timer->start());
    runThrough(1, 2);
    ASSERT_TRUE(fires.awaitCount(2));
    ASSERT_TRUE(awaitEnded(*timer));
    // No stop in between: start itself must join the finished worker.
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), 1000ms);
    runThrough(3, 2);
    ASSERT_TRUE(fires.awaitCount(4));
    ASSERT_TRUE(awaitEnded(*timer));
    // The clock keeps its time between runs, so the second run counts on from 1500: 1500 + 1000 =
    // 2500, then 3000. The indexes do start again at 0.
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{1000, 1500, 2500, 3000}));
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 0, 1}));
    timer.reset();  // destroying a timer that ended by itself joins it
}

TEST_F(VariableTimerTest, StopMidListEndsItAndRestartBeginsAtTheFirstInterval) {
    auto timer = makeTimer({1000, 2000, 500});
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    // Far longer than the 2000 ms wait that was cut short, so a worker still alive would have
    // fired again.
    clock->advance(1h);
    EXPECT_EQ(fires.count(), 1u);
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    // The new run begins with entry 0 (1000 ms), not with the 2000 ms entry at which it was
    // stopped.
    EXPECT_EQ(clock->nextTimeout(), 1000ms);
    timer->stop();
}

TEST_F(VariableTimerTest, StopDuringTheLastCallbackJoinsCleanly) {
    Gate gate;
    auto timer = std::make_shared<VariableIntervalTimer>(std::vector<std::int64_t>{10}, clock);
    timer->setElapsedCallback([&] {
        gate.pass();
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(gate.awaitArrivals(1));
    std::thread stopper([&] { timer->stop(); });
    // Gives stop time to signal while the worker is still in its last callback. No wait follows
    // that callback, so nothing takes the signal.
    std::this_thread::sleep_for(10ms);
    gate.open();
    stopper.join();
    EXPECT_EQ(fires.count(), 1u);
    // The signal the finished worker never took must not end the next run at once.
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    // Leaves a run that was woken by the old signal time to end, which the three checks below
    // would then show.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(timer->isRunning());
    EXPECT_EQ(clock->waiting(), 1u);
    EXPECT_EQ(clock->nextTimeout(), 10ms);
    timer->stop();
}

TEST_F(VariableTimerTest, DestroyWhileArmedOrBusyJoinsFirst) {
    {
        auto timer = makeTimer({1000, 2000});
        ASSERT_TRUE(timer->start());
        ASSERT_TRUE(clock->awaitWaitsBegun(1));
        timer.reset();
        EXPECT_EQ(clock->waiting(), 0u);
    }
    {
        // Busy in a callback: the list and index must outlive the worker.
        Gate gate;
        auto timer = std::make_shared<VariableIntervalTimer>(std::vector<std::int64_t>{1000, 2000}, clock);
        timer->setElapsedCallback([&] {
            gate.pass();
            return true;
        });
        // The clock is shared with the block above and has already counted its wait, so the number
        // to fire is taken relative to the present count.
        const std::size_t before = clock->waitsBegun();
        ASSERT_TRUE(timer->start());
        fireWait(*clock, before + 1);
        ASSERT_TRUE(gate.awaitArrivals(1));
        std::thread destroyer([&] { timer.reset(); });
        std::this_thread::sleep_for(10ms);
        gate.open();
        destroyer.join();
    }
    // The first timer was destroyed before its interval elapsed, and the second one's callback
    // does not write to this log.
    EXPECT_EQ(fires.count(), 0u);
}

// A negative delay in the list (a policy out of order) must not fire at once: the timer waits for stop.
TEST_F(VariableTimerTest, NegativeIntervalInTheListWaitsForStop) {
    auto timer = makeTimer({1000, -60000, 500});
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    // No deadline means that the negative entry became a wait without time-out. The 500 behind it
    // is never reached, and only stop ends the run.
    EXPECT_FALSE(clock->nextDeadline());
    clock->advance(std::chrono::hours(24 * 365));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fires.count(), 1u);
    timer->stop();
}

TEST_F(VariableTimerTest, HugeIntervalIsNotTruncatedTo32Bits) {
    // The 64-bit first factor keeps the whole product in 64 bits. It is 4320000000, and cut to 32
    // bits it would become 25032704 ms, a notice after about 7 hours instead of 50 days.
    const std::int64_t fiftyDays = std::int64_t{50} * 24 * 3600 * 1000;  // above 2^32 ms
    auto timer = makeTimer({fiftyDays});
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), std::chrono::milliseconds(fiftyDays));
    fireWait(*clock, 1);
    ASSERT_TRUE(fires.awaitCount(1));
    EXPECT_EQ(fires.times(), std::vector<std::int64_t>{fiftyDays});
}

}  // namespace
