// The play-time timer's schedule: normal period after success, retry interval after failure, and the
// stop callback that saves unsent play time on an explicit stop only.
#include "sdk/tasks/PeriodicalRetryTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tests/support/TimerTestSupport.h"

namespace {

using sdk::ManualTimerClock;
using sdk::PeriodicalRetryTimer;
using namespace std::chrono_literals;
using timers_test::FireLog;
using timers_test::fireWait;
using timers_test::Gate;
using timers_test::kPatience;
using timers_test::nowMs;

// The scripted outcomes of one elapsed callback. There are two throwing ones because a catch for
// std::exception does not catch a thrown int.
enum class Answer { ok, fail, throwError, throwOther };

struct ScheduleCase {
    const char* name;
    std::int64_t period;
    std::int64_t retry;
    std::vector<Answer> answers;
    std::vector<std::int64_t> expectedFireTimes;  // clock ms at each call
};

// Answers are given in order; the timer must wait `retry` after each failure and `period` otherwise.
TEST(PeriodicalRetryTimer, FollowsPeriodAndRetryIntervalByTheCallbacksAnswer) {
    // The first row, traced: the first call comes at 1800000 and fails, so the next is 300000
    // later at 2100000. That fails too, giving 2400000, and the ok there brings back the full
    // period, giving 4200000.
    const ScheduleCase cases[] = {
        {"play time defaults",
         1800000,
         300000,
         {Answer::fail, Answer::fail, Answer::ok, Answer::ok},
         {1800000, 2100000, 2400000, 4200000}},
        {"always ok", 1000, 100, {Answer::ok, Answer::ok, Answer::ok}, {1000, 2000, 3000}},
        {"throwing counts as failure",
         1000,
         100,
         {Answer::throwError, Answer::throwOther, Answer::ok, Answer::fail},
         {1000, 1100, 1200, 2200}},
        {"retry longer than period", 100, 5000, {Answer::fail, Answer::ok}, {100, 5100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualTimerClock>();
        FireLog fires;
        std::mutex answersMutex;
        // A copy, because the callback uses the answers up while the checks after the loop still
        // need the size and last entry of the original.
        std::deque<Answer> answers(c.answers.begin(), c.answers.end());
        auto timer = std::make_shared<PeriodicalRetryTimer>(c.period, c.retry, clock);
        EXPECT_EQ(timer->interval(), c.period);
        EXPECT_EQ(timer->retryInterval(), c.retry);
        timer->setElapsedCallback([&]() -> bool {
            fires.add(nowMs(*clock));
            Answer a;
            {
                std::lock_guard<std::mutex> lock(answersMutex);
                // front() on an empty deque is undefined, so the callback must not run more often
                // than there are answers. The loop below lets exactly that many waits elapse.
                a = answers.front();
                answers.pop_front();
            }
            switch (a) {
                case Answer::ok:
                    return true;
                case Answer::fail:
                    return false;
                case Answer::throwError:
                    throw std::runtime_error("service unreachable");
                case Answer::throwOther:
                    // Not derived from std::exception. If it left the worker's thread function,
                    // the whole process would terminate.
                    throw 7;
            }
            return true;
        });
        ASSERT_TRUE(timer->start());
        for (std::size_t wait = 1; wait <= c.answers.size(); ++wait) fireWait(*clock, wait);
        ASSERT_TRUE(fires.awaitCount(c.answers.size()));
        // The wait after the last answer has to be armed before its time-out is read, or the check
        // would race the worker. With four answers this is the fifth wait.
        ASSERT_TRUE(clock->awaitWaitsBegun(c.answers.size() + 1));
        const bool lastOk = c.answers.back() == Answer::ok;
        EXPECT_EQ(clock->nextTimeout(), std::chrono::milliseconds(lastOk ? c.period : c.retry));
        timer->stop();
        EXPECT_EQ(fires.times(), c.expectedFireTimes);
    }
}

// Shares one manual clock and two logs: fires for elapsed callbacks, saves for stop callbacks. The
// callbacks capture the fixture, which outlives the timers because those are local to the test
// bodies.
class RetryTimerTest : public ::testing::Test {
  protected:
    // Without an argument the timer runs on the fixture's clock. The callbacks read the fixture's
    // clock in either case, so a wrapping clock passed in must forward to it for the logged times
    // to make sense.
    std::shared_ptr<PeriodicalRetryTimer> makeTimer(std::shared_ptr<sdk::TimerClock> timerClock = nullptr) {
        auto timer = std::make_shared<PeriodicalRetryTimer>(1800000, 300000, timerClock ? timerClock : clock);
        timer->setElapsedCallback([this] {
            fires.add(nowMs(*clock));
            // Reporting failure means that each elapsed wait is followed by the 300000 ms retry
            // interval, unless a test replaces this callback.
            return false;
        });
        timer->setStopCallback([this] {
            saves.add(nowMs(*clock));
            return true;
        });
        return timer;
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    FireLog fires;
    FireLog saves;
};

TEST_F(RetryTimerTest, StopRunsTheStopCallbackOnceOnTheWorkerBeforeReturning) {
    auto timer = makeTimer();
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    // The second wait begins only after the callback has returned, so the stop below finds the
    // worker waiting and not busy.
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    timer->stop();
    ASSERT_EQ(saves.count(), 1u);  // already run when stop returns
    // The clock has not moved since the first call, so the save carries the same time, 1800000.
    EXPECT_EQ(saves.times(), std::vector<std::int64_t>{1800000});
    EXPECT_NE(saves.threads().front(), std::this_thread::get_id());
    // Equal thread ids show that the stop callback ran on the worker that ran the elapsed
    // callback, not on the thread calling stop.
    EXPECT_EQ(saves.threads().front(), fires.threads().front());
    timer->stop();
    timer.reset();
    EXPECT_EQ(saves.count(), 1u);
}

// Workers told first end side by side: each stop callback here runs only once the other has begun,
// which two stops in a row (the second told only after the first returned) never allow.
TEST_F(RetryTimerTest, TimersToldToStopFirstEndSideBySide) {
    std::mutex mutex;
    std::condition_variable arrived;
    int inStop = 0;
    int metTheOther = 0;
    // Counts itself in, wakes the other and waits for a count of two; wait_for releases the mutex
    // meanwhile, so the other can enter. Were the stops run in a row, the first would time out
    // alone and only the second would see two, leaving metTheOther at 1 instead of 2.
    auto bothInStop = [&]() -> bool {
        std::unique_lock<std::mutex> lock(mutex);
        ++inStop;
        arrived.notify_all();
        if (arrived.wait_for(lock, kPatience, [&] { return inStop >= 2; })) ++metTheOther;
        return true;
    };
    auto first = makeTimer();
    auto second = makeTimer();
    first->setStopCallback(bothInStop);
    second->setStopCallback(bothInStop);
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start());
    // Both workers are told before either is joined. Calling stop on the first here would block
    // until its callback had given up waiting for the second.
    first->requestStop();
    second->requestStop();
    first->stop();
    second->stop();
    EXPECT_EQ(metTheOther, 2);
    EXPECT_FALSE(first->isRunning());
    EXPECT_FALSE(second->isRunning());
    second->requestStop();  // stopped: nothing happens
    EXPECT_EQ(inStop, 2) << "each stop callback ran once";
}

// Destruction ends and joins the worker as stop does but skips the save. The worker is known to be
// waiting before the reset, so the destructor has to wake it, and no wait may be left on the clock
// afterwards.
TEST_F(RetryTimerTest, DestroyingWithoutStopDoesNotRunTheStopCallback) {
    auto timer = makeTimer();
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    timer.reset();
    EXPECT_EQ(saves.count(), 0u);
    EXPECT_EQ(fires.count(), 0u);
    EXPECT_EQ(clock->waiting(), 0u);
}

TEST_F(RetryTimerTest, StopOnATimerNeverStartedRunsNothing) {
    auto timer = makeTimer();
    timer->stop();
    EXPECT_EQ(saves.count(), 0u);
}

// The exception must be caught on the worker, since one that escaped a thread would end the
// process. The save is logged before the throw, so a count of one proves that the callback really
// ran.
TEST_F(RetryTimerTest, ThrowingStopCallbackStillLetsStopReturn) {
    auto timer = makeTimer();
    timer->setStopCallback([this]() -> bool {
        saves.add(nowMs(*clock));
        throw std::runtime_error("disk full");
    });
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    timer->stop();
    EXPECT_EQ(saves.count(), 1u);
    EXPECT_FALSE(timer->isRunning());
}

TEST_F(RetryTimerTest, StopWhileTheCallbackRunsThenSaves) {
    Gate gate;
    auto timer = makeTimer();
    // The gate holds the worker inside the callback until the test opens it, which makes the
    // overlap with stop certain once the arrival has been seen.
    timer->setElapsedCallback([&] {
        gate.pass();
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(gate.awaitArrivals(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        timer->stop();
        stopped = true;
    });
    // Gives a stop that wrongly returns early the time to show itself. A slow machine can only
    // make this check weaker; it cannot make it fail.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(saves.count(), 0u);
    // Must come before the join: stop waits for the worker, and the worker waits at the gate.
    gate.open();
    stopper.join();
    EXPECT_EQ(fires.count(), 1u);
    EXPECT_EQ(saves.count(), 1u);
}

TEST_F(RetryTimerTest, DestroyWhileTheCallbackRunsWaitsAndDoesNotSave) {
    Gate gate;
    auto timer = makeTimer();
    timer->setElapsedCallback([&] {
        gate.pass();
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(gate.awaitArrivals(1));
    // The destructor blocks until the callback is done, so it needs its own thread while this one
    // opens the gate. The pointer is captured by reference and is left alone here until the join.
    std::thread destroyer([&] { timer.reset(); });
    std::this_thread::sleep_for(10ms);
    gate.open();
    destroyer.join();
    EXPECT_EQ(fires.count(), 1u);
    EXPECT_EQ(saves.count(), 0u);
}

// A failure before the stop must not carry over. The second wait is 300000 after the failed call,
// yet the first wait of the new run, the clock's third, is 1800000 again. Each of the two stops
// ends a started run, hence two saves.
TEST_F(RetryTimerTest, RestartBeginsAgainWithTheNormalPeriod) {
    auto timer = makeTimer();  // the callback always fails
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), 300000ms);
    timer->stop();
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), 1800000ms);
    timer->stop();
    EXPECT_EQ(saves.count(), 2u);
}

// A clock whose first wait fails.
class FailOnceClock final : public sdk::TimerClock {
  public:
    explicit FailOnceClock(std::shared_ptr<ManualTimerClock> inner) : inner_(std::move(inner)) {}
    std::chrono::nanoseconds now() const override { return inner_->now(); }
    sdk::platform::Event::WaitResult waitFor(sdk::platform::Event& event,
                                             std::optional<std::chrono::milliseconds> timeout) override {
        // exchange returns the old value, so the first call sees false and throws while later
        // calls are forwarded. The throw comes before the inner clock is reached, so that clock
        // does not count the failed wait.
        if (!failed_.exchange(true)) throw std::system_error(std::make_error_code(std::errc::interrupted));
        return inner_->waitFor(event, timeout);
    }

  private:
    std::shared_ptr<ManualTimerClock> inner_;
    std::atomic<bool> failed_{false};
};

// A wait that throws counts as a failure without an elapsed callback. The first wait the manual
// clock sees is therefore already the 300000 ms retry, and lastError holds the code of the
// system_error, EINTR.
TEST_F(RetryTimerTest, FailedWaitFallsBackToTheRetryInterval) {
    auto timer = makeTimer(std::make_shared<FailOnceClock>(clock));
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), 300000ms);
    EXPECT_EQ(timer->lastError(), static_cast<std::uint32_t>(EINTR));
    EXPECT_EQ(fires.count(), 0u);
    timer->stop();
}

}  // namespace
