#pragma once
// Helpers shared by the timer suites: a record of when a timer fired, and a gate that holds a callback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/tasks/ManualTimerClock.h"

namespace timers_test {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience = 10s;  // real time; only a broken timer waits this long

inline std::int64_t nowMs(const sdk::ManualTimerClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
}

// The clock times (ms) at which a callback ran, and the threads it ran on.
class FireLog {
  public:
    void add(std::int64_t atMs) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(atMs);
            threads_.push_back(std::this_thread::get_id());
        }
        cv_.notify_all();
    }
    bool awaitCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return times_.size() >= n; });
    }
    std::vector<std::int64_t> times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::int64_t> times_;
    std::vector<std::thread::id> threads_;
};

// Holds whoever passes it until opened; tells the test when someone arrived.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool awaitArrivals(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return arrived_ >= n; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Lets the worker's next wait time out: waits until the worker has begun wait number `waits`, then
// moves the clock to that wait's deadline.
inline void fireWait(sdk::ManualTimerClock& clock, std::size_t waits) {
    ASSERT_TRUE(clock.awaitWaitsBegun(waits)) << "the worker never began wait " << waits;
    ASSERT_TRUE(clock.advanceToNextDeadline()) << "wait " << waits << " has no deadline";
}

}  // namespace timers_test
