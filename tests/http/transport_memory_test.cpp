// Memory running out where the library must not end the process. The transport as an export hands its
// batch over: the requests that reached the queue are sent, the rest fail at once with the allocation's
// failure, a held job still runs, and the process goes on. A log statement whose text cannot be copied
// out: the line is dropped. This program replaces the global operator new, so that one allocation on
// one thread can be made to fail.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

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
