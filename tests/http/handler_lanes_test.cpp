// The handler threads take their work in turn across the services, a service at most one thread at a
// time: the order on its own, then on the handler threads, where a service with a backlog of slow
// handlers must not hold up another's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "sdk/http/Delivery.h"
#include "sdk/http/HandlerLanes.h"
#include "tests/support/Gate.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using sdk::ServiceQueue;
using sdk::transport::HandlerLanes;
using sdk::transport::HandlerPool;
using orlix::test::Count;
using orlix::test::Gate;

// Pops what is ready and marks each lane done at once; answers the jobs in the order taken.
std::vector<int> drain(HandlerLanes<int>& lanes) {
    std::vector<int> taken;
    while (lanes.ready()) {
        ServiceQueue lane = ServiceQueue::general;
        taken.push_back(lanes.pop(lane));
        lanes.done(lane);
    }
    return taken;
}

TEST(HandlerLanes, TakesTheServicesInTurnEachInItsOrder) {
    HandlerLanes<int> lanes;
    for (int i = 0; i < 4; ++i) lanes.push(ServiceQueue::stats, 100 + i);
    lanes.push(ServiceQueue::ranks, 200);
    lanes.push(ServiceQueue::ranks, 201);
    lanes.push(ServiceQueue::events, 300);
    EXPECT_EQ(lanes.size(), 7u);
    EXPECT_EQ(drain(lanes), (std::vector<int>{100, 200, 300, 101, 201, 102, 103}));
    EXPECT_TRUE(lanes.empty());
}

TEST(HandlerLanes, AServiceRunsOnOneThreadAtATime) {
    HandlerLanes<int> lanes;
    lanes.push(ServiceQueue::stats, 1);
    lanes.push(ServiceQueue::stats, 2);
    ServiceQueue running = ServiceQueue::general;
    EXPECT_EQ(lanes.pop(running), 1);
    EXPECT_EQ(running, ServiceQueue::stats);
    EXPECT_TRUE(lanes.running(ServiceQueue::stats));
    // Its next job waits for the first; another service's does not.
    EXPECT_FALSE(lanes.ready());
    lanes.push(ServiceQueue::ranks, 3);
    ASSERT_TRUE(lanes.ready());
    ServiceQueue other = ServiceQueue::general;
    EXPECT_EQ(lanes.pop(other), 3);
    EXPECT_EQ(other, ServiceQueue::ranks);
    lanes.done(ServiceQueue::stats);
    ASSERT_TRUE(lanes.ready());
    EXPECT_EQ(lanes.pop(running), 2);
}

// ---------------------------------------------------------------------------------------------------

TEST(HandlerPool, AServiceWithABacklogOfSlowHandlersHoldsUpNoOther) {
    HandlerPool& pool = HandlerPool::instance();
    ASSERT_TRUE(pool.start());
    // Shared with the handlers: should the test give up first, they still have it.
    struct Shared {
        Gate rankRan;
        Count ended;
        std::atomic<int> statsLate{0};
        std::atomic<bool> rankOnTime{false};
    };
    const auto shared = std::make_shared<Shared>();
    // Every stats handler runs until the rank's handler has run: handlers of one service that took
    // both threads would keep it waiting until the guard's deadline.
    constexpr int kStats = 4;
    for (int i = 0; i < kStats; ++i) {
        pool.post(ServiceQueue::stats, [shared] {
            if (!shared->rankRan.wait(30s)) ++shared->statsLate;
            shared->ended.raise();
        });
    }
    pool.post(ServiceQueue::ranks, [shared] {
        shared->rankOnTime = true;
        shared->rankRan.open();
        shared->ended.raise();
    });
    ASSERT_TRUE(shared->ended.waitFor(kStats + 1)) << "the handlers never ended";
    EXPECT_TRUE(shared->rankOnTime);
    EXPECT_EQ(shared->statsLate.load(), 0) << "the rank's handler waited behind the stats backlog";
}

TEST(HandlerPool, AServicesHandlersNeverRunSideBySide) {
    HandlerPool& pool = HandlerPool::instance();
    ASSERT_TRUE(pool.start());
    Count ended;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    constexpr int kJobs = 200;
    for (int i = 0; i < kJobs; ++i) {
        pool.post(ServiceQueue::stats, [&] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            for (int spin = 0; spin < 1000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            --inside;
            ended.raise();
        });
        // Another service's beside them: the other thread has work of its own.
        pool.post(ServiceQueue::achievements, [&] { ended.raise(); });
    }
    ASSERT_TRUE(ended.waitFor(2 * kJobs));
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
