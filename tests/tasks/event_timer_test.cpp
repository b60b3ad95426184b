// The fixed-interval timer: schedule under the manual clock, start/stop life cycle, failing callbacks
// and waits, stopping and destroying while busy, and intervals that must never fire at once.
#include "sdk/tasks/EventTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/TimerTestSupport.h"
#include "sdk/log/Log.h"

namespace {

using sdk::EventTimer;
using sdk::ManualTimerClock;
using namespace std::chrono_literals;
using timers_test::FireLog;
using timers_test::fireWait;
using timers_test::Gate;
using timers_test::kPatience;
using timers_test::nowMs;

// Timers are locals of the tests, so they are destroyed before the clock and the fire log, which
// their callbacks reach through the fixture.
class EventTimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<EventTimer> makeTimer(std::int64_t intervalMs) {
        auto timer = std::make_shared<EventTimer>(intervalMs, clock);
        // Records the manual clock's time, not real time, so tests can compare exact fire times.
        timer->setElapsedCallback([this] {
            fires.add(nowMs(*clock));
            return true;
        });
        return timer;
    }

    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    FireLog fires;
};

// Three one-hour intervals pass without real waiting, because only the test moves the clock.
TEST_F(EventTimerTest, FiresEveryIntervalForHours) {
    auto timer = makeTimer(3600000);
    ASSERT_TRUE(timer->start());
    for (std::size_t wait = 1; wait <= 3; ++wait) {
        // The worker must have begun its wait before the timeout can be read or the clock moved.
        ASSERT_TRUE(clock->awaitWaitsBegun(wait));
        EXPECT_EQ(clock->nextTimeout(), 1h);
        fireWait(*clock, wait);
        ASSERT_TRUE(fires.awaitCount(wait));
    }
    // A fourth wait shows that the worker armed itself again after the third fire; stop then ends
    // it while it waits.
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    timer->stop();
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{3600000, 7200000, 10800000}));
    // The callback has to run on the timer's worker, not on the thread that moves the clock.
    for (const auto& id : fires.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(EventTimerTest, ElapsedCallbackAnswerDoesNotChangeTheInterval) {
    auto timer = std::make_shared<EventTimer>(1000, clock);
    timer->setElapsedCallback([this] {
        fires.add(nowMs(*clock));
        // The answer false must neither stop the timer nor alter its interval, which the second
        // wait's timeout of 1000 ms shows.
        return false;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), 1000ms);
    EXPECT_EQ(timer->interval(), 1000);
}

TEST_F(EventTimerTest, WithoutCallbackItStillRuns) {
    auto timer = std::make_shared<EventTimer>(10, clock);
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    fireWait(*clock, 2);
    // With no callback to count, the third wait is the evidence that two intervals elapsed and the
    // worker carried on.
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    timer->stop();
}

TEST_F(EventTimerTest, StartTwiceRunsOneWorker) {
    auto timer = makeTimer(1000);
    EXPECT_TRUE(timer->start());
    EXPECT_FALSE(timer->start());
    EXPECT_TRUE(timer->isRunning());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    // Gives a second worker, had one been started, time to begin a wait that the counts below
    // would show.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(clock->waiting(), 1u);
    EXPECT_EQ(clock->waitsBegun(), 1u);
}

TEST_F(EventTimerTest, StopOnATimerNeverStartedOrAlreadyStoppedDoesNothing) {
    auto timer = makeTimer(1000);
    timer->stop();
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    // No wait has begun, so neither stop started a worker.
    EXPECT_EQ(clock->waitsBegun(), 0u);

    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    timer->stop();
    // The second stop finds the worker already ended and must return without an error.
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
}

TEST_F(EventTimerTest, StopEndsTheWorkerAndNothingFiresAfterIt) {
    auto timer = makeTimer(1000);
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    // The worker has left its wait by the time stop returns, so nothing is left for the clock to
    // wake.
    EXPECT_EQ(clock->waiting(), 0u);
    // Ten hours cover 36000 intervals of the stopped timer, and not one of them may fire.
    clock->advance(10h);
    EXPECT_EQ(fires.count(), 0u);
}

TEST_F(EventTimerTest, RestartsAfterStopWithAFreshSchedule) {
    auto timer = makeTimer(1000);
    for (int run = 0; run < 3; ++run) {
        // Waits are numbered over the clock's life, not per run. The first run uses waits 1 and 2,
        // so the second starts from 2 and fires wait 3.
        const std::size_t before = clock->waitsBegun();
        ASSERT_TRUE(timer->start()) << run;
        fireWait(*clock, before + 1);
        ASSERT_TRUE(fires.awaitCount(run + 1));
        // Stopping only once the next wait has begun gives every run exactly two waits, so the
        // number read at the top of the next run is settled.
        ASSERT_TRUE(clock->awaitWaitsBegun(before + 2));
        timer->stop();
    }
    // The clock runs on between the runs, so each fire comes one full interval after the previous
    // one.
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{1000, 2000, 3000}));
}

// A signal left over from a run that ended must not end the next run at once.
TEST_F(EventTimerTest, RestartAfterStopFromItsOwnCallbackRunsNormally) {
    std::shared_ptr<EventTimer> timer = std::make_shared<EventTimer>(1000, clock);
    std::atomic<int> code{0};
    std::atomic<bool> stopFromCallback{true};
    EventTimer* raw = timer.get();
    timer->setElapsedCallback([&, raw] {
        // Only the first run stops itself; the flag is cleared before the second start, so the
        // same callback then just records.
        if (stopFromCallback.load()) {
            try {
                // A worker cannot join itself, so stop throws resource_deadlock_would_occur here.
                // It is caught in the callback so that the fire below is still recorded and the
                // code can be checked by the test's thread.
                raw->stop();
            } catch (const std::system_error& e) {
                code = e.code().value();
            }
            EXPECT_FALSE(raw->start());  // still its own worker: not started twice
        }
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(fires.awaitCount(1));
    EXPECT_EQ(code.load(), static_cast<int>(std::errc::resource_deadlock_would_occur));

    // The worker ends by itself after the callback; start joins it and begins again.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (timer->isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop above also ends when its patience runs out, so this check tells a worker that ended
    // from one that hung.
    EXPECT_FALSE(timer->isRunning());
    stopFromCallback = false;
    const std::size_t before = clock->waitsBegun();  // the wait that took the signal counts too
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(before + 1));
    // A full interval is ahead again: the stop signal of the first run was not carried over into
    // this wait.
    EXPECT_EQ(clock->nextTimeout(), 1000ms);
    fireWait(*clock, before + 1);
    ASSERT_TRUE(fires.awaitCount(2));
    ASSERT_TRUE(clock->awaitWaitsBegun(before + 2));
    timer->stop();
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{1000, 2000}));
}

TEST_F(EventTimerTest, SurvivesThrowingCallbacks) {
    std::vector<std::string> logged;
    std::mutex logMutex;
    // Lines can be logged from the worker, so the list they go to needs its own mutex.
    sdk::log::setCapture([&](sdk::log::Severity, const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.push_back(line);
    });
    // The severity limit is a setting outside this test and is put back at the end.
    const auto previous = sdk::log::maxSeverity();
    sdk::log::setMaxSeverity(sdk::log::Severity::verbose);

    std::atomic<int> calls{0};
    auto timer = std::make_shared<EventTimer>(1000, clock);
    timer->setElapsedCallback([&]() -> bool {
        const int n = ++calls;
        fires.add(nowMs(*clock));
        // The first call throws a standard exception, whose text should reach the log; the second
        // throws an int, which has no text and must be logged as unknown.
        if (n == 1) throw std::runtime_error("report failed");
        if (n == 2) throw 42;
        return true;
    });
    ASSERT_TRUE(timer->start());
    // Waits 2 and 3 can only begin if the worker outlived the exception of the fire before.
    for (std::size_t wait = 1; wait <= 3; ++wait) fireWait(*clock, wait);
    ASSERT_TRUE(fires.awaitCount(3));
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    EXPECT_TRUE(timer->isRunning());
    timer->stop();
    EXPECT_EQ(fires.times(), (std::vector<std::int64_t>{1000, 2000, 3000}));

    // The capture refers to the local list and mutex, so it is removed before they go out of
    // scope.
    sdk::log::setCapture({});
    sdk::log::setMaxSeverity(previous);
    std::lock_guard<std::mutex> lock(logMutex);
    bool sawWhat = false, sawUnknown = false;
    for (const auto& line : logged) {
        sawWhat = sawWhat || line.find("report failed") != std::string::npos;
        sawUnknown = sawUnknown || line.find("unknown exception") != std::string::npos;
    }
    EXPECT_TRUE(sawWhat);
    EXPECT_TRUE(sawUnknown);
}

TEST_F(EventTimerTest, StopWhileTheCallbackRunsWaitsForItAndFiresNoMore) {
    Gate gate;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> stopReturnedDuringCallback{false};
    auto timer = std::make_shared<EventTimer>(1000, clock);
    timer->setElapsedCallback([&] {
        // Keeps the worker inside the callback until the test opens the gate.
        gate.pass();
        // Read at the end of the callback's busy time: it would be true if stop had returned
        // without waiting for the callback.
        stopReturnedDuringCallback = stopReturned.load();
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(gate.awaitArrivals(1));

    // stop runs on a thread of its own because it blocks until the callback is done, and this
    // thread has to open the gate.
    std::thread stopper([&] {
        timer->stop();
        stopReturned = true;
    });
    std::this_thread::sleep_for(20ms);  // let the signal arrive while the callback is busy
    EXPECT_FALSE(stopReturned.load());
    gate.open();
    stopper.join();
    EXPECT_FALSE(stopReturnedDuringCallback.load());
    EXPECT_EQ(fires.count(), 1u);
    EXPECT_FALSE(timer->isRunning());
    // An hour later the count is still 1, so the stop that arrived during the callback prevented
    // any further wait from firing.
    clock->advance(1h);
    EXPECT_EQ(fires.count(), 1u);
}

TEST_F(EventTimerTest, DestroyWhileArmedJoinsWithoutFiring) {
    auto timer = makeTimer(1000);
    ASSERT_TRUE(timer->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    // Drops the only owner while the worker waits; the destructor has to wake and join it.
    timer.reset();
    EXPECT_EQ(clock->waiting(), 0u);
    clock->advance(1h);
    EXPECT_EQ(fires.count(), 0u);
}

TEST_F(EventTimerTest, DestroyWhileTheCallbackRunsWaitsForIt) {
    Gate gate;
    auto timer = std::make_shared<EventTimer>(1000, clock);
    timer->setElapsedCallback([&] {
        gate.pass();
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);
    ASSERT_TRUE(gate.awaitArrivals(1));
    // The destructor blocks until the callback returns, so it needs another thread, as opening the
    // gate is left to this one.
    std::thread destroyer([&] { timer.reset(); });
    // Lets the destructor begin while the callback is still held at the gate.
    std::this_thread::sleep_for(10ms);
    gate.open();
    destroyer.join();
    // Joining the destroyer first makes this count final: the callback completed and no worker
    // remains to add to it.
    EXPECT_EQ(fires.count(), 1u);
}

// Concurrent owners (the initialising thread starting, the game's thread un-initialising) must not
// corrupt the timer or leave a worker behind.
TEST_F(EventTimerTest, ConcurrentStartAndStopLeaveOneOrNoWorker) {
    auto timer = makeTimer(1000);
    std::atomic<bool> go{false};
    // The threads spin until go is set, so their 200 calls each overlap as much as possible.
    // Answers of start are ignored, since either one is right depending on who came first.
    auto hammer = [&](bool starter) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            if (starter) {
                timer->start();
            } else {
                timer->stop();
            }
        }
    };
    std::thread a(hammer, true), b(hammer, false), c(hammer, true), d(hammer, false);
    go = true;
    a.join();
    b.join();
    c.join();
    d.join();
    // The last call of the four threads may have been a start, so one more stop brings the timer
    // to a known state.
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    EXPECT_EQ(clock->waiting(), 0u);
}

// A clock whose waits fail: the wait primitive itself breaking must neither end the process nor
// keep stop from returning.
class FailingClock final : public sdk::TimerClock {
  public:
    explicit FailingClock(std::shared_ptr<ManualTimerClock> inner, int failures)
        : inner_(std::move(inner)), failures_(failures) {}
    std::chrono::nanoseconds now() const override { return inner_->now(); }
    sdk::platform::Event::WaitResult waitFor(sdk::platform::Event& event,
                                             std::optional<std::chrono::milliseconds> timeout) override {
        // Counted before any throw, so a test can see failed attempts too.
        ++attempts;
        if (failures_ < 0 || failures_-- > 0) {
            // Gives other threads a turn, as a worker that retries failed waits at once would
            // otherwise spin.
            std::this_thread::yield();
            throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        }
        return inner_->waitFor(event, timeout);
    }
    std::atomic<int> attempts{0};

  private:
    std::shared_ptr<ManualTimerClock> inner_;
    std::atomic<int> failures_;
};

TEST_F(EventTimerTest, FailedWaitIsRecordedAndTheTimerWaitsAgain) {
    // The first two attempts throw without reaching the manual clock, so the third attempt is that
    // clock's wait number 1.
    auto failing = std::make_shared<FailingClock>(clock, 2);
    auto timer = std::make_shared<EventTimer>(1000, failing);
    timer->setElapsedCallback([this] {
        fires.add(nowMs(*clock));
        return true;
    });
    ASSERT_TRUE(timer->start());
    fireWait(*clock, 1);  // the third attempt is the first real wait
    ASSERT_TRUE(fires.awaitCount(1));
    // errc::invalid_argument, which the clock throws, has the value of EINVAL.
    EXPECT_EQ(timer->lastError(), static_cast<std::uint32_t>(EINVAL));
    // The failed attempts took no manual time, so the fire still comes at 1000.
    EXPECT_EQ(fires.times(), std::vector<std::int64_t>{1000});
    timer->stop();
}

TEST_F(EventTimerTest, StopReturnsEvenWhenEveryWaitFails) {
    // A negative count makes every wait throw, so the worker gets no working wait in which it
    // could notice a stop.
    auto failing = std::make_shared<FailingClock>(clock, -1);
    auto timer = std::make_shared<EventTimer>(1000, failing);
    ASSERT_TRUE(timer->start());
    while (failing->attempts.load() < 3) std::this_thread::yield();
    // By now at least three waits have failed, so the worker is in its retry loop when the stop
    // comes.
    timer->stop();
    EXPECT_FALSE(timer->isRunning());
    EXPECT_NE(timer->lastError(), 0u);
}

// Intervals that are negative or too large for the clock must never fire at once: they wait for stop.
TEST_F(EventTimerTest, NegativeOrHugeIntervalNeverFiresUnderTheManualClock) {
    // The last value is the first that overflows when turned into microseconds: 9223372036854776
    // ms times 1000 is just above INT64_MAX. A wrapped product would be negative and look like a
    // timeout already past.
    for (const std::int64_t interval : {std::int64_t{-1}, std::int64_t{-300000}, std::int64_t{INT64_MIN},
                                        std::int64_t{INT64_MAX}, std::int64_t{INT64_MAX / 1000 + 1}}) {
        auto manual = std::make_shared<ManualTimerClock>(1h);
        // Declared before the timer, so it is destroyed after it and the callback's reference
        // stays valid.
        FireLog log;
        auto timer = std::make_shared<EventTimer>(interval, manual);
        timer->setElapsedCallback([&] {
            log.add(0);
            return true;
        });
        ASSERT_TRUE(timer->start());
        ASSERT_TRUE(manual->awaitWaitsBegun(1));
        // 200 years is about 6.3e18 ns, still within the 9.2e18 that a signed 64-bit count holds,
        // so the advance itself does not overflow.
        manual->advance(std::chrono::hours(24 * 365 * 200));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(log.count(), 0u) << interval;
        // Still the first wait: the worker was not woken to wait again in shorter pieces.
        EXPECT_EQ(manual->waitsBegun(), 1u) << interval;
        timer->stop();
    }
}

TEST(EventTimerSteadyClock, NegativeOrHugeIntervalNeverFiresAtOnce) {
    // Here the last value overflows in nanoseconds instead: 9223372036855 ms times 1000000 is just
    // above INT64_MAX.
    for (const std::int64_t interval : {std::int64_t{-1}, std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX},
                                        std::int64_t{INT64_MAX / 1000000 + 1}}) {
        std::atomic<int> calls{0};
        EventTimer timer(interval);
        timer.setElapsedCallback([&] {
            ++calls;
            return true;
        });
        ASSERT_TRUE(timer.start());
        // Real time has to pass here; a timer that took the interval as already elapsed would fire
        // well within 30 ms.
        std::this_thread::sleep_for(30ms);
        timer.stop();
        EXPECT_EQ(calls.load(), 0) << interval;
    }
}

TEST(EventTimerSteadyClock, FiresRepeatedlyAndStops) {
    FireLog log;
    EventTimer timer(2);
    timer.setElapsedCallback([&] {
        log.add(0);
        return true;
    });
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(log.awaitCount(3));
    timer.stop();
    // Read after stop has returned, when the worker may add no more.
    const std::size_t after = log.count();
    // Ten intervals of 2 ms, long enough for a worker that survived the stop to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count(), after);
}

}  // namespace
