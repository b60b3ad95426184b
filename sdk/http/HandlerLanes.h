#pragma once
// The handler work waiting to run, one lane per service queue. A thread takes the oldest job of the
// next lane in turn that has work and runs on no other thread, so a service whose answers are many,
// large or slow to handle makes a backlog in its own lane and occupies one handler thread at most:
// another service's handler waits for no more than the job the other thread is running, however
// long that service's backlog and however long each of its handlers runs.
#include <array>
#include <cstddef>
#include <deque>
#include <utility>

#include "sdk/http/RequestOptions.h"

namespace sdk::transport {

template <class Job>
class HandlerLanes {
  public:
    // Throws what the lane's growth throws; job is then left as it was.
    void push(ServiceQueue lane, Job&& job) {
        at(lane).waiting.push_back(std::move(job));
        ++size_;
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    bool running(ServiceQueue lane) const noexcept { return at(lane).running; }

    // Whether a lane with work runs on no thread: a thread may take its next job.
    bool ready() const noexcept {
        for (const Lane& lane : lanes_) {
            if (!lane.running && !lane.waiting.empty()) return true;
        }
        return false;
    }

    // The next job in turn (ready() must hold): the oldest of the first ready lane after the one
    // served last. Its lane runs until done(lane).
    Job pop(ServiceQueue& lane) {
        for (std::size_t turn = 0;; ++turn) {
            const std::size_t index = (next_ + turn) % kServiceQueueCount;
            Lane& candidate = lanes_[index];
            if (candidate.running || candidate.waiting.empty()) continue;
            Job job = std::move(candidate.waiting.front());
            candidate.waiting.pop_front();
            candidate.running = true;
            --size_;
            next_ = (index + 1) % kServiceQueueCount;
            lane = static_cast<ServiceQueue>(index);
            return job;
        }
    }

    void done(ServiceQueue lane) noexcept { at(lane).running = false; }

  private:
    struct Lane {
        std::deque<Job> waiting;
        bool running = false;
    };
    Lane& at(ServiceQueue lane) { return lanes_[static_cast<std::size_t>(lane)]; }
    const Lane& at(ServiceQueue lane) const { return lanes_[static_cast<std::size_t>(lane)]; }

    std::array<Lane, kServiceQueueCount> lanes_;
    std::size_t size_ = 0;
    std::size_t next_ = 0;
};

}  // namespace sdk::transport
