#pragma once
// A gate that threads (handlers, a service's routes) wait at until the test opens it. Each wait has a
// deadline only against a hang: it answers false when the deadline passed first.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orlix::test {

class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace orlix::test
