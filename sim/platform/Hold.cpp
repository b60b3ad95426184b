/*
 * Blocks callers until a one-way flag is set, and counts them as they come and go. A caller runs
 * enter, then wait as often as it needs, then leave. One mutex guards the flag and both counters,
 * and each change wakes all waiters, since they wait for different conditions on one variable.
 */
#include "sim/platform/Hold.h"

namespace sim {

void Hold::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool Hold::released() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
}

std::size_t Hold::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::size_t Hold::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

bool Hold::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // held_ can fall again through leave, so a short peak may pass unseen; arrivals_ just grows.
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

bool Hold::waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

void Hold::enter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrivals_;
        ++held_;
    }
    changed_.notify_all();
}

bool Hold::wait(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, slice, [&] { return released_; });
}

void Hold::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Needs one earlier enter per call: the counter is unsigned and would wrap below zero.
        --held_;
    }
    changed_.notify_all();
}

}  // namespace sim
