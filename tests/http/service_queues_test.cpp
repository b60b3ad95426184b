// Which waiting request starts next: the oldest first, the bounds of each service's queue, the reserve
// every game-facing queue keeps, the total, the remote events' bound that follows their log host, and
// items held back by the order of their keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sdk/http/ServiceQueues.h"

namespace {

using sdk::ServiceQueue;
using sdk::transport::Admission;
using sdk::transport::QueueLimits;
using sdk::transport::QueueOutcome;
using Queues = sdk::transport::ServiceQueues<int>;

// Pushes count items (numbered from first) into the queue.
void fill(Queues& queues, ServiceQueue queue, int count, int first = 0) {
    for (int i = 0; i < count; ++i) queues.push(queue, first + i);
}

// Starts what may start; answers the items started, in the order they started.
std::vector<int> admit(Queues& queues) {
    std::vector<int> started;
    queues.admit([&](int item) {
        started.push_back(item);
        return Admission::started;
    });
    return started;
}

std::size_t admitCount(Queues& queues) {
    return admit(queues).size();
}

TEST(ServiceQueues, AHungServiceFillsItsOwnQueueOnly) {
    const QueueLimits limits;
    Queues queues(limits);
    fill(queues, ServiceQueue::stats, 40);
    // The oldest first, in the order they were made.
    const auto first = admit(queues);
    ASSERT_EQ(first.size(), limits.perQueue);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i));
    EXPECT_EQ(queues.inFlight(ServiceQueue::stats), limits.perQueue);
    EXPECT_EQ(queues.waiting(ServiceQueue::stats).size(), 40 - limits.perQueue);

    // Nothing of the stats answers; the ranks still start at once.
    fill(queues, ServiceQueue::ranks, 3);
    EXPECT_EQ(admitCount(queues), 3u);
    EXPECT_EQ(queues.inFlight(ServiceQueue::ranks), 3u);
    EXPECT_EQ(queues.waiting(ServiceQueue::stats).size(), 40 - limits.perQueue);

    // One stats request ends: the next starts, and it is the oldest waiting.
    queues.ended(ServiceQueue::stats, QueueOutcome::timedOut);
    const auto started = admit(queues);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started.front(), static_cast<int>(limits.perQueue));
}

TEST(ServiceQueues, EveryGameFacingQueueKeepsItsReserveWhenOthersHang) {
    const QueueLimits limits;
    Queues queues(limits);
    // Every game-facing queue but auth and the server configuration hangs with more than it may run.
    const std::vector<ServiceQueue> hung = {
        ServiceQueue::general,  ServiceQueue::member, ServiceQueue::stats,   ServiceQueue::achievements,
        ServiceQueue::ranks,    ServiceQueue::popups, ServiceQueue::shop,    ServiceQueue::customEvents,
        ServiceQueue::playTime, ServiceQueue::policy, ServiceQueue::shutdown};
    for (const auto queue : hung) fill(queues, queue, 100);
    admitCount(queues);
    EXPECT_LE(queues.inFlight(), limits.total);
    for (const auto queue : hung)
        EXPECT_GE(queues.inFlight(queue), limits.reserve) << sdk::transport::queueName(queue);

    // Auth and the server configuration get their reserve however full the rest is.
    fill(queues, ServiceQueue::auth, 5);
    fill(queues, ServiceQueue::serverConfig, 5);
    admitCount(queues);
    EXPECT_EQ(queues.inFlight(ServiceQueue::auth), limits.reserve);
    EXPECT_EQ(queues.inFlight(ServiceQueue::serverConfig), limits.reserve);
    EXPECT_LE(queues.inFlight(), limits.total);
    // And remote events get nothing while game-facing requests wait for room.
    fill(queues, ServiceQueue::events, 5);
    EXPECT_EQ(queues.eventRoom(), 0u);
    admitCount(queues);
    EXPECT_EQ(queues.inFlight(ServiceQueue::events), 0u);
}

TEST(ServiceQueues, TwoHungServicesLeaveRoomForEveryOther) {
    const QueueLimits limits;
    Queues queues(limits);
    fill(queues, ServiceQueue::stats, 100);
    fill(queues, ServiceQueue::ranks, 100);
    admitCount(queues);
    EXPECT_EQ(queues.inFlight(ServiceQueue::stats), limits.perQueue);
    EXPECT_EQ(queues.inFlight(ServiceQueue::ranks), limits.perQueue);
    // A new session's initialisation: every queue it uses starts at once.
    for (const auto queue : {ServiceQueue::serverConfig, ServiceQueue::auth, ServiceQueue::policy,
                             ServiceQueue::member, ServiceQueue::shutdown}) {
        fill(queues, queue, 1);
        EXPECT_EQ(admitCount(queues), 1u) << sdk::transport::queueName(queue);
    }
}

TEST(ServiceQueues, RemoteEventsFollowTheirLogHost) {
    const QueueLimits limits;
    Queues queues(limits);
    EXPECT_EQ(queues.eventRoom(), limits.eventsFirst);
    fill(queues, ServiceQueue::events, 100);
    EXPECT_EQ(admitCount(queues), limits.eventsFirst);

    // Each answer lets one more start, up to a game-facing queue's bound.
    for (int i = 0; i < 40; ++i) {
        queues.ended(ServiceQueue::events, QueueOutcome::answered);
        admitCount(queues);
    }
    EXPECT_EQ(queues.inFlight(ServiceQueue::events), limits.perQueue);

    // A post timed out: at most 2 in flight until one is answered.
    queues.ended(ServiceQueue::events, QueueOutcome::timedOut);
    EXPECT_EQ(admitCount(queues), 0u);
    while (queues.inFlight(ServiceQueue::events) > 0)
        queues.ended(ServiceQueue::events, QueueOutcome::failed);
    EXPECT_EQ(admitCount(queues), limits.eventsAfterTimeout);
    queues.ended(ServiceQueue::events, QueueOutcome::timedOut);
    EXPECT_EQ(admitCount(queues), 1u);
    EXPECT_EQ(queues.inFlight(ServiceQueue::events), limits.eventsAfterTimeout);
    queues.ended(ServiceQueue::events, QueueOutcome::answered);
    EXPECT_EQ(admitCount(queues), 2u);
}

TEST(ServiceQueues, TheTotalIsNeverPassed) {
    QueueLimits limits;
    limits.total = 30;
    Queues queues(limits);
    for (std::size_t i = 0; i < sdk::kServiceQueueCount; ++i) fill(queues, static_cast<ServiceQueue>(i), 50);
    admitCount(queues);
    EXPECT_EQ(queues.inFlight(), limits.total);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < sdk::kServiceQueueCount; ++i)
        sum += queues.inFlight(static_cast<ServiceQueue>(i));
    EXPECT_EQ(sum, limits.total);
    // Items that ended while they waited take no place.
    Queues skipping(limits);
    fill(skipping, ServiceQueue::stats, 3);
    int offered = 0;
    skipping.admit([&](int) { return ++offered != 2 ? Admission::started : Admission::gone; });
    EXPECT_EQ(offered, 3);
    EXPECT_EQ(skipping.inFlight(ServiceQueue::stats), 2u);
    EXPECT_TRUE(skipping.waiting(ServiceQueue::stats).empty());
}

// Items held back keep their places and their order, hold up none behind them, and start first once
// free; while every waiting item is held, remote events are not kept from room.
TEST(ServiceQueues, HeldItemsKeepTheirPlacesAndHoldUpNoneBehindThem) {
    const QueueLimits limits;
    Queues queues(limits);
    fill(queues, ServiceQueue::stats, 10);
    std::vector<int> held = {1, 2, 5, 8};
    auto admitHolding = [&] {
        std::vector<int> started;
        queues.admit([&](int item) {
            if (std::find(held.begin(), held.end(), item) != held.end()) return Admission::held;
            started.push_back(item);
            return Admission::started;
        });
        return started;
    };
    EXPECT_EQ(admitHolding(), (std::vector<int>{0, 3, 4, 6, 7, 9}));
    const auto& waiting = queues.waiting(ServiceQueue::stats);
    EXPECT_EQ(std::vector<int>(waiting.begin(), waiting.end()), (std::vector<int>{1, 2, 5, 8}));

    // Items held back wait for their order, not for room: remote events still start.
    fill(queues, ServiceQueue::events, 3, 100);
    EXPECT_EQ(queues.eventRoom(), limits.eventsFirst - 3);
    EXPECT_EQ(admitHolding(), (std::vector<int>{100, 101, 102}));

    // Newer items go behind the held ones; freed ones start before them.
    fill(queues, ServiceQueue::stats, 2, 10);
    held = {2, 8, 10};
    EXPECT_EQ(admitHolding(), (std::vector<int>{1, 5, 11}));
    held.clear();
    EXPECT_EQ(admitHolding(), (std::vector<int>{2, 8, 10}));
    EXPECT_TRUE(queues.waiting(ServiceQueue::stats).empty());

    // A full queue offers nothing, held or not.
    Queues full(limits);
    fill(full, ServiceQueue::stats, static_cast<int>(limits.perQueue) + 5);
    admit(full);
    int offered = 0;
    full.admit([&](int) {
        ++offered;
        return Admission::held;
    });
    EXPECT_EQ(offered, 0);
}

}  // namespace
