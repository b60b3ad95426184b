#pragma once
// Waiting for a condition in a test. Every deadline here only guards against a hang: a test waits
// for what it expects to happen, never for a time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orlix::test {

// Polls done() until it holds; false when the deadline passed first.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A count that threads (handlers, a service's routes) raise and the test waits on.
class Count {
  public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Until the count reaches `count`; false when the deadline passed first.
    bool waitFor(int count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_ >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace orlix::test
