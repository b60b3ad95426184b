// Which waiting request starts next: the bounds of each service's queue, the reserve every game-facing
// queue keeps, the total, and the remote events' bound that follows their log host.
#include <gtest/gtest.h>

#include <vector>

#include "sdk/http/ServiceQueues.h"

namespace {

using sdk::ServiceQueue;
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
        return true;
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
    // The newest first: they have the most time left.
    const auto first = admit(queues);
    ASSERT_EQ(first.size(), limits.perQueue);
    EXPECT_EQ(first.front(), 39);
    EXPECT_EQ(first.back(), 40 - static_cast<int>(limits.perQueue));
    EXPECT_EQ(queues.inFlight(ServiceQueue::stats), limits.perQueue);
    EXPECT_EQ(queues.waiting(ServiceQueue::stats).size(), 40 - limits.perQueue);

    // Nothing of the stats answers; the ranks still start at once.
    fill(queues, ServiceQueue::ranks, 3);
    EXPECT_EQ(admitCount(queues), 3u);
    EXPECT_EQ(queues.inFlight(ServiceQueue::ranks), 3u);
    EXPECT_EQ(queues.waiting(ServiceQueue::stats).size(), 40 - limits.perQueue);

    // One stats request ends: the next starts, and it is the newest waiting.
    queues.ended(ServiceQueue::stats, QueueOutcome::timedOut);
    const auto started = admit(queues);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started.front(), 39 - static_cast<int>(limits.perQueue));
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
    skipping.admit([&](int) { return ++offered != 2; });
    EXPECT_EQ(offered, 3);
    EXPECT_EQ(skipping.inFlight(ServiceQueue::stats), 2u);
}

}  // namespace
