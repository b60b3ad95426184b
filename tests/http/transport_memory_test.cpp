// Memory running out where the library must not end the process. The transport as an export hands its
// batch over: the requests that reached the queue are sent, the rest fail at once with the allocation's
// failure, a held job still runs, and the process goes on. On the transport's own thread, wherever
// one allocation fails, every handler is still called once. A log statement whose text cannot be
// copied out: the line is dropped. This program replaces the global operator new, so that one allocation on
// one thread can be made to fail.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/Restful.h"
#include "sdk/log/Log.h"
#include "support/LogCapture.h"
#include "support/SimPlatform.h"

namespace {
// Allocations on this thread still to go before one fails; negative: none fails.
thread_local int t_allocationsBeforeFailure = -1;
}  // namespace

void* operator new(std::size_t size) {
    if (t_allocationsBeforeFailure == 0) {
        t_allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replacement pair: what the operator new above took from malloc goes back to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int status = -1;
    bool outOfMemory = false;

    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& r, std::exception_ptr e) {
            bool memory = false;
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::bad_alloc&) {
                memory = true;
            } catch (...) {
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            status = r.status;
            outOfMemory = memory;
            changed.notify_all();
        };
    }
    bool waitForCall() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls > 0; });
    }
};

TEST(TransportMemoryTest, ABatchThatCannotAllBeQueuedFailsTheRestAndTheTransportGoesOn) {
    auto platform = orlix::test::startPlatform();
    const std::string url = platform->httpUrl() + "/x";
    sdk::Restful restful;
    Outcome warm;  // the transport thread runs, so an export's requests are held until its batch ends
    restful.RequestSync(url, sdk::RequestOptions{}, warm.handler());
    ASSERT_EQ(warm.status, 404);  // the service knows no such path: an answer all the same

    // More items than one block of the queue holds: the queue must grow while they go in.
    std::array<Outcome, 40> outcomes;
    std::atomic<int> jobRuns{0};
    {
        const sdk::Restful::HandOverBatch batch;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            restful.Request(url, sdk::RequestOptions{}, outcomes[i].handler());
            if (i == outcomes.size() / 2) sdk::Restful::runInOrder([&jobRuns] { ++jobRuns; });
        }
        // The batch's hand-over makes no allocation of its own before the queue grows.
        t_allocationsBeforeFailure = 0;
    }
    t_allocationsBeforeFailure = -1;

    int answered = 0;
    int failedForMemory = 0;
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.waitForCall());
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.calls, 1);
        if (outcome.status == 404) ++answered;
        if (outcome.status == 0 && outcome.outOfMemory) ++failedForMemory;
    }
    EXPECT_EQ(answered + failedForMemory, static_cast<int>(outcomes.size()));
    EXPECT_GT(failedForMemory, 0) << "no allocation failed: the test did not reach the hand-over's queue";
    EXPECT_TRUE(platform->waitForRequests(1 + static_cast<std::size_t>(answered), 10s));
    EXPECT_EQ(platform->requests().size(), 1u + static_cast<std::size_t>(answered));

    // The held job ran once, wherever it ended up; the transport takes new work.
    Outcome after;
    restful.RequestSync(url, sdk::RequestOptions{}, after.handler());
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(jobRuns.load(), 1);
}

// Memory runs out on the transport's thread at one allocation, each in turn, of a round that takes
// requests in, starts them, holds back and releases the writes and reads of an order key, answers and
// ends them: wherever it strikes, every handler is called exactly once, nothing is left behind, and
// the transport goes on.
TEST(TransportMemoryTest, WhereverMemoryRunsOutOnTheTransportThreadEveryHandlerIsCalledOnce) {
    auto platform = orlix::test::startPlatform();
    platform->route("GET", "/ok", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
    platform->route("POST", "/ok", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
    const std::string url = platform->httpUrl() + "/ok";
    sdk::Restful restful;
    Outcome warm;
    restful.RequestSync(url, sdk::RequestOptions{}, warm.handler());
    ASSERT_EQ(warm.status, 200);

    auto ofKey = [&url](sdk::OrderRole role) {
        sdk::RequestOptions options;
        options.method = role == sdk::OrderRole::write ? 1 : 0;
        options.headers.emplace("Content-Type", "application/json");
        options.body = "{}";
        options.orderKey = url;
        options.orderRole = role;
        return options;
    };
    // What was left of the count when the transport came to this job; the count ends there.
    auto leftOfTheCount = [] {
        auto left = std::make_shared<std::promise<int>>();
        auto future = left->get_future();
        sdk::Restful::runInOrder([left] {
            const int count = t_allocationsBeforeFailure;
            t_allocationsBeforeFailure = -1;
            left->set_value(count);
        });
        return future.wait_for(10s) == std::future_status::ready ? future.get() : -2;
    };

    int struckRequests = 0;
    int allocation = 0;
    for (; allocation < 1000; ++allocation) {
        std::array<Outcome, 4> outcomes;
        {
            const sdk::Restful::HandOverBatch oneRound;
            sdk::Restful::runInOrder([allocation] { t_allocationsBeforeFailure = allocation; });
            restful.Request(url, sdk::RequestOptions{}, outcomes[0].handler());
            restful.Request(url, ofKey(sdk::OrderRole::write), outcomes[1].handler());
            restful.Request(url, ofKey(sdk::OrderRole::write), outcomes[2].handler());
            restful.Request(url, ofKey(sdk::OrderRole::read), outcomes[3].handler());
        }
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_TRUE(outcomes[i].waitForCall()) << "allocation " << allocation << ": request " << i;
            std::lock_guard<std::mutex> lock(outcomes[i].mutex);
            EXPECT_EQ(outcomes[i].calls, 1) << "allocation " << allocation << ": request " << i;
            EXPECT_TRUE(outcomes[i].status == 200 || outcomes[i].outOfMemory)
                << "allocation " << allocation << ": request " << i << " status " << outcomes[i].status;
            struckRequests += outcomes[i].outOfMemory ? 1 : 0;
        }
        const int left = leftOfTheCount();
        ASSERT_NE(left, -2) << "the transport stopped taking work";
        // The whole round took fewer allocations than the count: every one of them was struck.
        if (left >= 0) break;
    }
    std::printf("[ figures  ] %d allocations of the transport's thread struck in turn; %d requests failed for it\n",
                allocation, struckRequests);
    EXPECT_GT(struckRequests, 0) << "no allocation of the requests' own failed";

    const sdk::transport::Engine::Census census = [] {
        auto taken = std::make_shared<std::promise<sdk::transport::Engine::Census>>();
        auto future = taken->get_future();
        sdk::Restful::runInOrder([taken] { taken->set_value(sdk::transport::Engine::instance().census()); });
        return future.get();
    }();
    EXPECT_EQ(census.live, 0u);
    EXPECT_EQ(census.inFlight, 0u);
    EXPECT_EQ(census.orderKeys, 0u);
    Outcome after;
    restful.RequestSync(url, sdk::RequestOptions{}, after.handler());
    EXPECT_EQ(after.status, 200);
}

// A log statement ends in its destructor, in the caller's code (often a noexcept function): the text
// is copied out there. When that copy cannot be made, the line is dropped and the caller goes on.
TEST(TransportMemoryTest, ALogLineWhoseTextCannotBeCopiedOutIsDropped) {
    orlix::test::LogCapture log(sdk::log::Severity::error);
    {
        sdk::log::Line line(sdk::log::Severity::error);
        line << std::string(64, 'x');  // beyond a short text's inline room: the copy allocates
        t_allocationsBeforeFailure = 0;
    }
    t_allocationsBeforeFailure = -1;
    EXPECT_TRUE(log.lines().empty());
    LOG_ERROR << "after";
    EXPECT_TRUE(log.has(sdk::log::Severity::error, "after"));
}

}  // namespace
