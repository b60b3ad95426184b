// The transport's queues on the wire: a service that never answers holds only its own queue, a
// request that waited into its last second is never sent, a session's waiting requests go unsent when
// it ends, a synchronous caller gives up by itself when the transport stalls, and a URL goes out as
// built.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "support/TransportHold.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The outcomes of many requests, each handler's calls counted.
class Outcomes {
  public:
    explicit Outcomes(std::size_t count) : calls_(count, 0), failures_(count), at_(count) {}

    sdk::ResponseHandler handler(std::size_t i) {
        return [this, i](const sdk::HttpResponse&, std::exception_ptr failure) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_[i];
            failures_[i] = failure;
            at_[i] = Clock::now();
            changed_.notify_all();
        };
    }
    // Waits (the deadline only guards against a hang) until the handlers of [from, to) were called.
    bool waitFor(std::size_t from, std::size_t to) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            for (std::size_t i = from; i < to; ++i) {
                if (calls_[i] == 0) return false;
            }
            return true;
        });
    }
    int calls(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[i];
    }
    std::exception_ptr failure(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_[i];
    }
    Clock::time_point at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return at_[i];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> calls_;
    std::vector<std::exception_ptr> failures_;
    std::vector<Clock::time_point> at_;
};

sdk::RequestOptions statsGet() {
    sdk::RequestOptions options;
    options.queue = sdk::ServiceQueue::stats;
    return options;
}

// Waits until the endpoint accepted count connections; the deadline only guards against a hang.
bool waitForConnections(const orlix::test::SilentEndpoint& endpoint, std::size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (endpoint.connectionCount() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

using orlix::test::TransportHold;

constexpr std::size_t kQueueBound = 24;

// A stats service that never answers: 24 requests go out, the rest wait; a ranks request goes at
// once; the waiting stats requests end as time-outs unsent once less than a second of theirs is left.
TEST(TransportQueues, AServiceThatNeverAnswersHoldsOnlyItsQueueAndNothingGoesOutInItsLastSecond) {
    orlix::test::SilentEndpoint stats;
    auto platform = orlix::test::startPlatform();
    platform->route("GET", "/ranks", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
    sdk::Restful restful;
    constexpr std::size_t kWaiting = 6;
    Outcomes outcomes(kQueueBound + kWaiting + 1);
    std::vector<Clock::time_point> called;
    for (std::size_t i = 0; i < kQueueBound + kWaiting; ++i) {
        called.push_back(Clock::now());
        restful.Request(stats.url() + "/stats/" + std::to_string(i), statsGet(), outcomes.handler(i));
    }
    ASSERT_TRUE(waitForConnections(stats, kQueueBound));
    sdk::RequestOptions ranks;
    ranks.queue = sdk::ServiceQueue::ranks;
    restful.Request(platform->httpUrl() + "/ranks", ranks, outcomes.handler(kQueueBound + kWaiting));
    ASSERT_TRUE(outcomes.waitFor(kQueueBound + kWaiting, kQueueBound + kWaiting + 1));
    EXPECT_FALSE(outcomes.failure(kQueueBound + kWaiting));

    ASSERT_TRUE(outcomes.waitFor(0, kQueueBound + kWaiting));
    for (std::size_t i = 0; i < kQueueBound + kWaiting; ++i) {
        EXPECT_EQ(outcomes.calls(i), 1) << i;
        EXPECT_TRUE(sdk::Restful::isTimeout(outcomes.failure(i))) << i;
    }
    // Nothing was sent but the first 24, neither while they were in flight nor once they had ended.
    EXPECT_EQ(stats.connectionCount(), kQueueBound);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The waiting ones ended as their last second began, not at their deadlines (which the sent ones
    // reached).
    std::size_t endedEarly = 0;
    for (std::size_t i = 0; i < kQueueBound + kWaiting; ++i) {
        const auto took = outcomes.at(i) - called[i];
        EXPECT_GE(took, 4s - 50ms) << i;
        EXPECT_LT(took, 5s + 800ms) << i;
        endedEarly += took < 4s + 800ms;
    }
    EXPECT_EQ(endedEarly, kWaiting);
#endif
}

// A session's requests still waiting when it ends are dropped unsent, each handler called once with
// the cancellation; what is in flight, the remote events and the requests made after the end go on.
TEST(TransportQueues, ASessionsWaitingRequestsGoUnsentWhenItEnds) {
    orlix::test::SilentEndpoint service;
    sdk::Restful restful;
    constexpr std::size_t kWaiting = 6;
    const std::size_t event = kQueueBound + kWaiting;
    Outcomes outcomes(event + 1);
    const std::uint64_t session = sdk::Restful::beginSession();
    for (std::size_t i = 0; i < kQueueBound + kWaiting; ++i) {
        restful.Request(service.url() + "/stats/" + std::to_string(i), statsGet(), outcomes.handler(i));
    }
    sdk::RequestOptions post;
    post.method = 1;
    post.resendable = true;
    post.queue = sdk::ServiceQueue::events;
    restful.Request(service.url() + "/log", post, outcomes.handler(event));
    ASSERT_TRUE(waitForConnections(service, kQueueBound + 1));

    sdk::Restful::endSession(session);
    // The waiting ones end at once, cancelled; the rest at their deadlines, as time-outs.
    ASSERT_TRUE(outcomes.waitFor(0, event + 1));
    std::size_t cancelled = 0;
    for (std::size_t i = 0; i <= event; ++i) {
        EXPECT_EQ(outcomes.calls(i), 1) << i;
        const bool dropped = sdk::Restful::isCancelled(outcomes.failure(i));
        EXPECT_TRUE(dropped || sdk::Restful::isTimeout(outcomes.failure(i))) << i;
        cancelled += dropped;
    }
    EXPECT_EQ(cancelled, kWaiting);
    EXPECT_FALSE(sdk::Restful::isCancelled(outcomes.failure(event)));
    // Nothing more was sent.
    EXPECT_EQ(service.connectionCount(), kQueueBound + 1);
}

// Should the transport's thread stall, a synchronous caller still gets its answer, a time-out, a little
// after the request's deadline.
TEST(TransportQueues, ASynchronousCallerGivesUpByItselfWhenTheTransportStalls) {
    auto platform = orlix::test::startPlatform();
    sdk::Restful restful;
    TransportHold hold;
    Outcomes outcomes(1);
    const auto called = Clock::now();
    restful.RequestSync(platform->httpUrl() + "/any", {}, outcomes.handler(0));
    const auto took = Clock::now() - called;
    EXPECT_EQ(outcomes.calls(0), 1);
    EXPECT_TRUE(sdk::Restful::isTimeout(outcomes.failure(0)));
    EXPECT_GE(took, 5s);
    hold.release();
    // Let go when the transport runs again: it never reaches the service.
    Outcomes after(1);
    restful.RequestSync(platform->httpUrl() + "/any", {}, after.handler(0));
    EXPECT_EQ(after.calls(0), 1);
    EXPECT_EQ(platform->requestCount(), 1u);
}

// A URL goes out as built: dot segments are the service's to judge.
TEST(TransportQueues, DotSegmentsGoOutAsBuilt) {
    auto platform = orlix::test::startPlatform();
    sdk::Restful restful;
    Outcomes outcomes(1);
    restful.RequestSync(platform->httpUrl() + "/stats/../../../member/v1.0/./x", {}, outcomes.handler(0));
    ASSERT_EQ(platform->requestCount(), 1u);
    EXPECT_EQ(platform->requests().front().path, "/stats/../../../member/v1.0/./x");
}

}  // namespace
