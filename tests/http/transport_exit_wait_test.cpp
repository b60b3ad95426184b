// What the process's exit waits for (Restful::awaitExitRequests): the requests marked awaitedAtExit
// that were handed over before it, and the write of an order key that such a write holds back, which
// goes once the one before it ended; nothing else, and nothing past its deadline. And a write of an
// order key that cannot travel as the waiting one (another queue) waits behind it instead of taking
// its place.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;
using Clock = std::chrono::steady_clock;

// The handler calls of a test's requests by name; waits are for conditions, their deadlines only
// guard against hangs.
struct Calls : std::enable_shared_from_this<Calls> {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> count;
    std::map<std::string, bool> timedOutOnes;

    sdk::ResponseHandler handler(const std::string& name) {
        return [self = shared_from_this(), name](const sdk::HttpResponse&, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->count[name];
            self->timedOutOnes[name] = sdk::Restful::isTimeout(e);
            self->changed.notify_all();
        };
    }
    bool timedOut(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return timedOutOnes[name];
    }
    bool waitFor(const std::vector<std::string>& names) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& name : names) {
                if (count[name] == 0) return false;
            }
            return true;
        });
    }
    int of(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return count[name];
    }
};

// A write of the stat at key, in queue, with body.
sdk::RequestOptions statWrite(const std::string& key, std::string body,
                              sdk::ServiceQueue queue = sdk::ServiceQueue::stats) {
    sdk::RequestOptions options;
    options.method = 1;
    options.body = std::move(body);
    options.resendable = true;
    options.queue = queue;
    options.orderKey = key;
    options.orderRole = sdk::OrderRole::write;
    options.awaitedAtExit = true;
    return options;
}

// The bodies of the POSTs the platform received at path, in arrival order.
std::vector<std::string> bodiesAt(const sim::PlatformService& platform, const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& request : platform.requests()) {
        if (request.method == "POST" && request.path == path) bodies.push_back(request.body);
    }
    return bodies;
}

// The transport started and its settings read, so that what a test hands over runs on a transport
// that is up.
void warmUp(sdk::Restful& restful) {
    const orlix::test::ClosedPort refusing;
    restful.RequestSync(refusing.url(), sdk::RequestOptions{},
                        [](const sdk::HttpResponse&, std::exception_ptr) {});
}

// The first write of the stat is held until the test lets it go; every later one is answered at once.
struct HeldFirstWrite {
    std::shared_ptr<sim::Hold> hold = std::make_shared<sim::Hold>();
    void install(sim::PlatformService& platform, const std::string& path) {
        auto first = std::make_shared<std::once_flag>();
        platform.route("POST", path, [hold = hold, first](const sim::RecordedRequest&) {
            bool isFirst = false;
            std::call_once(*first, [&] { isFirst = true; });
            return isFirst ? Reply::held(hold, Reply::json(200, "{}")) : Reply::json(200, "{}");
        });
    }
};

// The write on its way, then the one waiting behind it, both awaited; a read of another service that
// hangs is not. The exit's wait ends once the waiting write has been answered, with the read still held.
TEST(TransportExitWait, WaitsForTheWriteOnItsWayAndTheOneItHeldBackButForNothingElse) {
    auto platform = orlix::test::startPlatform(16);
    HeldFirstWrite stat;
    stat.install(*platform, "/stat/kills");
    auto hung = std::make_shared<sim::Hold>();
    platform->route("GET", "/hung", [hung](const sim::RecordedRequest&) {
        return Reply::held(hung, Reply::json(200, "{}"));
    });
    sdk::Restful restful;
    warmUp(restful);
    auto calls = std::make_shared<Calls>();
    const std::string url = platform->httpUrl() + "/stat/kills";
    restful.Request(platform->httpUrl() + "/hung", sdk::RequestOptions{}, calls->handler("hung"));
    restful.Request(url, statWrite(url, "1"), calls->handler("first"));
    ASSERT_TRUE(stat.hold->waitForHeld(1, 60s));
    ASSERT_TRUE(hung->waitForHeld(1, 60s));
    restful.Request(url, statWrite(url, "2"), calls->handler("second"));

    auto waited =
        std::async(std::launch::async, [] { return sdk::Restful::awaitExitRequests(Clock::now() + 60s); });
    stat.hold->release();
    ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(bodiesAt(*platform, "/stat/kills"), (std::vector<std::string>{"1", "2"}))
        << "the held-back write went before the wait ended";
    // The read that is not awaited is still on its way (unless its own 5 s ran out first, on a machine
    // so slow that this shows nothing).
    EXPECT_TRUE(calls->of("hung") == 0 || calls->timedOut("hung"));

    hung->release();
    EXPECT_TRUE(calls->waitFor({"first", "second", "hung"}));
    EXPECT_TRUE(sdk::Restful::awaitExitRequests(Clock::now() + 60s)) << "nothing left to wait for";
}

// A hung service: the wait ends at its deadline, answering that something is still on its way.
TEST(TransportExitWait, EndsAtItsDeadlineWhenTheServiceHangs) {
    auto platform = orlix::test::startPlatform(16);
    HeldFirstWrite stat;
    stat.install(*platform, "/stat/wins");
    sdk::Restful restful;
    warmUp(restful);
    auto calls = std::make_shared<Calls>();
    const std::string url = platform->httpUrl() + "/stat/wins";
    restful.Request(url, statWrite(url, "1"), calls->handler("first"));
    restful.Request(url, statWrite(url, "2"), calls->handler("second"));
    ASSERT_TRUE(stat.hold->waitForHeld(1, 60s));
    EXPECT_FALSE(sdk::Restful::awaitExitRequests(Clock::now() + 200ms));
    EXPECT_EQ(calls->of("first"), 0);

    stat.hold->release();
    EXPECT_TRUE(calls->waitFor({"first", "second"}));
}

// A write of a key made in another queue than the write of the key that waits does not take its
// place: each goes with its own body, in the order made, and each handler hears its own outcome once.
TEST(TransportExitWait, AWriteOfAnotherQueueWaitsBehindTheWaitingOneInsteadOfJoiningIt) {
    auto platform = orlix::test::startPlatform(16);
    HeldFirstWrite stat;
    stat.install(*platform, "/stat/deaths");
    sdk::Restful restful;
    warmUp(restful);
    auto calls = std::make_shared<Calls>();
    const std::string url = platform->httpUrl() + "/stat/deaths";
    restful.Request(url, statWrite(url, "1"), calls->handler("first"));
    ASSERT_TRUE(stat.hold->waitForHeld(1, 60s));
    restful.Request(url, statWrite(url, "2"), calls->handler("second"));
    restful.Request(url, statWrite(url, "3", sdk::ServiceQueue::achievements), calls->handler("other queue"));
    restful.Request(url, statWrite(url, "4", sdk::ServiceQueue::achievements), calls->handler("joins it"));
    stat.hold->release();
    ASSERT_TRUE(calls->waitFor({"first", "second", "other queue", "joins it"}));
    EXPECT_EQ(bodiesAt(*platform, "/stat/deaths"), (std::vector<std::string>{"1", "2", "4"}))
        << "the write of the other queue waits behind the waiting one; the next of its queue takes its place";
    for (const char* name : {"first", "second", "other queue", "joins it"})
        EXPECT_EQ(calls->of(name), 1) << name;
}

}  // namespace
