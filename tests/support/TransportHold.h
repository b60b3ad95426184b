#pragma once
// Holds the transport's thread inside a job until released, as a transport stuck on one request would.
// The job owns its share of the state: it may still be waking up when the hold is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sdk/http/Restful.h"

namespace orlix::test {

class TransportHold {
  public:
    TransportHold() {
        sdk::Restful::runInOrder([state = state_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock<std::mutex> lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(30), [this] { return state_->held; }))
            << "the transport never ran the hold";
    }
    ~TransportHold() { release(); }
    TransportHold(const TransportHold&) = delete;
    TransportHold& operator=(const TransportHold&) = delete;

    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orlix::test
