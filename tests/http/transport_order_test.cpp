// The order requests start in, on the wire: first in first out within a queue, whether handed over in
// one round or one by one behind a full queue; and requests of one order key, whose writes reach the
// service one after another (each connecting only once the one before was written whole, not
// answered) and whose reads wait for the writes before them, while requests behind a held-back one
// go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/http/Delivery.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "support/Timed.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;

// The handler calls of a test's requests by name, shared with the handlers (which may outlive a test
// that failed). Waits are for conditions; their deadlines only guard against hangs.
struct Calls : std::enable_shared_from_this<Calls> {
    struct Call {
        int count = 0;
        int status = 0;
        std::string body;
        std::string failure;
        bool timedOut = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Call> calls;

    sdk::ResponseHandler handler(const std::string& name) {
        return [self = shared_from_this(), name](const sdk::HttpResponse& r, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(self->mutex);
            Call& call = self->calls[name];
            ++call.count;
            call.status = r.status;
            call.body = r.body;
            if (e) call.failure = sdk::transport::describe(e);
            call.timedOut = sdk::Restful::isTimeout(e);
            self->changed.notify_all();
        };
    }
    bool waitFor(const std::vector<std::string>& names) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& name : names) {
                if (calls[name].count == 0) return false;
            }
            return true;
        });
    }
    Call of(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[name];
    }
};

sdk::RequestOptions inQueue(sdk::ServiceQueue queue) {
    sdk::RequestOptions options;
    options.queue = queue;
    return options;
}

// The paths of the requests the platform received under prefix, in arrival order.
std::vector<std::string> arrivals(const sim::PlatformService& platform, const std::string& prefix) {
    std::vector<std::string> paths;
    for (const auto& request : platform.requests()) {
        if (request.path.compare(0, prefix.size(), prefix) == 0) paths.push_back(request.path);
    }
    return paths;
}

constexpr std::size_t kQueueBound = 24;

using orlix::test::kTimed;

// The transport started and its settings read (the trust store, off its thread), by a request to a
// port that refuses it: what a test counts on then runs on a transport that is up.
void warmUp(sdk::Restful& restful) {
    const orlix::test::ClosedPort refusing;
    restful.RequestSync(refusing.url(), sdk::RequestOptions{}, [](const sdk::HttpResponse&, std::exception_ptr) {});
}

// The stats queue with one place left: every other is held by a request the service holds. What waits
// for that place then starts one at a time, so the order the service sees is the order they started.
TEST(TransportOrder, RequestsStartInTheOrderTheyWereMade) {
    for (const bool oneRound : {true, false}) {
        SCOPED_TRACE(oneRound ? "handed over in one round" : "handed over one by one");
        auto platform = orlix::test::startPlatform(64);
        auto hold = std::make_shared<sim::Hold>();
        platform->route("GET", "/held", [hold](const sim::RecordedRequest&) {
            return Reply::held(hold, Reply::json(200, "{}"));
        });
        for (int i = 0; i < 8; ++i) {
            platform->route("GET", "/ordered/" + std::to_string(i),
                            [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
        }
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        std::vector<std::string> held;
        for (std::size_t i = 0; i + 1 < kQueueBound; ++i) {
            held.push_back("held " + std::to_string(i));
            restful.Request(platform->httpUrl() + "/held", inQueue(sdk::ServiceQueue::stats), calls->handler(held.back()));
        }
        // The held requests end at their deadlines (5 s): a build many times slower may not take every
        // place, or not see the ordered ones through it, before the first of them ends.
        auto anyHeldEnded = [&] {
            for (const auto& name : held) {
                if (calls->of(name).count != 0) return true;
            }
            return false;
        };
        bool full = false;
        for (const auto giveUp = std::chrono::steady_clock::now() + 60s;
             !full && !anyHeldEnded() && std::chrono::steady_clock::now() < giveUp;) {
            full = hold->waitForHeld(kQueueBound - 1, 50ms);
        }
        if (!full) {
            ASSERT_FALSE(kTimed) << "the held requests did not take every place within their deadline";
            hold->release();
            ASSERT_TRUE(calls->waitFor(held));
            continue;
        }

        std::vector<std::string> names;
        std::vector<std::string> expected;
        {
            std::unique_ptr<sdk::Restful::HandOverBatch> batch;
            if (oneRound) batch = std::make_unique<sdk::Restful::HandOverBatch>();
            for (int i = 0; i < 8; ++i) {
                const std::string path = "/ordered/" + std::to_string(i);
                names.push_back(path);
                expected.push_back(path);
                restful.Request(platform->httpUrl() + path, inQueue(sdk::ServiceQueue::stats), calls->handler(path));
            }
        }
        ASSERT_TRUE(calls->waitFor(names));
        if (anyHeldEnded()) {
            ASSERT_FALSE(kTimed) << "a held request ended before the ordered ones were answered";
        } else {
            EXPECT_EQ(arrivals(*platform, "/ordered/"), expected);
            for (const auto& name : names) EXPECT_EQ(calls->of(name).status, 200) << name;
        }
        hold->release();
        ASSERT_TRUE(calls->waitFor(held));
    }
}

// The requests for /value, in the order they began to arrive.
std::vector<std::string> valueRequests(const sim::PlatformService& platform) {
    std::vector<std::pair<std::uint64_t, std::string>> requests;
    for (const auto& request : platform.requests()) {
        if (request.path == "/value") requests.emplace_back(request.arrival, request.method + " " + request.body);
    }
    std::sort(requests.begin(), requests.end());
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.second);
    return out;
}

// A small store of one value behind /value: a POST stores its body unless one that began to arrive
// later was stored already, and the answer to the POST of "first" waits for the test; a GET answers
// what is stored.
struct ValueService {
    explicit ValueService(sim::PlatformService& platform) {
        auto state = state_;
        platform.route("POST", "/value", [state](const sim::RecordedRequest& request) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (request.arrival > state->storedArrival) {
                    state->value = request.body;
                    state->storedArrival = request.arrival;
                }
            }
            const Reply answer = Reply::json(200, "{}");
            return request.body == "first" ? Reply::held(state->firstAnswer, answer) : answer;
        });
        platform.route("GET", "/value", [state](const sim::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(state->mutex);
            return Reply::text(200, state->value);
        });
    }
    sim::Hold& firstAnswer() { return *state_->firstAnswer; }

  private:
    struct State {
        std::mutex mutex;
        std::string value;
        std::uint64_t storedArrival = 0;
        std::shared_ptr<sim::Hold> firstAnswer = std::make_shared<sim::Hold>();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes of one key reach the service in the order they were made, each starting once the one before
// was sent whole, not answered: the second arrives while the service still holds the first's answer. A
// read of the key waits until both are answered and reads the second; a request behind it in its
// queue, of no key, goes at once. Both ways a body goes out: chunked (with a header map) and with its
// length.
TEST(TransportOrder, WritesOfAKeyGoOneAfterAnotherAndAReadWaitsForThemHoldingUpNoOther) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked bodies" : "bodies of known length");
        auto platform = orlix::test::startPlatform();
        ValueService service(*platform);
        platform->route("GET", "/other", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        const std::string url = platform->httpUrl() + "/value";
        auto ordered = [&](int method, const std::string& body) {
            sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
            options.method = method;
            options.body = body;
            if (chunked) options.headers.emplace("Content-Type", "text/plain");
            options.orderKey = url;
            options.orderRole = method == 1 ? sdk::OrderRole::write : sdk::OrderRole::read;
            return options;
        };
        {
            const sdk::Restful::HandOverBatch oneRound;
            restful.Request(url, ordered(1, "first"), calls->handler("first write"));
            restful.Request(url, ordered(1, "second"), calls->handler("second write"));
            restful.Request(url, ordered(0, ""), calls->handler("read"));
            restful.Request(platform->httpUrl() + "/other", inQueue(sdk::ServiceQueue::stats),
                            calls->handler("other"));
        }
        // The request behind the held-back read, and the second write, while the first's answer is held.
        ASSERT_TRUE(calls->waitFor({"other", "second write"}));
        EXPECT_EQ(calls->of("other").status, 200) << calls->of("other").failure;
        EXPECT_EQ(calls->of("second write").status, 200) << calls->of("second write").failure;
        EXPECT_EQ(calls->of("first write").count, 0);
        EXPECT_EQ(calls->of("read").count, 0) << "the read did not wait for the writes";

        service.firstAnswer().release();
        ASSERT_TRUE(calls->waitFor({"first write", "read"}));
        EXPECT_EQ(calls->of("first write").status, 200) << calls->of("first write").failure;
        // A sanitizer build on a busy machine may hold the read past its last second to send: then it
        // ends as a time-out, unsent.
        if (kTimed || !calls->of("read").timedOut) {
            EXPECT_EQ(calls->of("read").body, "second");
            EXPECT_EQ(valueRequests(*platform), (std::vector<std::string>{"POST first", "POST second", "GET "}));
        }
    }
}

// Writes of a key, ten in one round, each on a connection of its own: each connection opens only once
// the write before had been written whole, and they reach the service's host in the order they were
// made. Both ways a body goes out.
TEST(TransportOrder, AWriteOfAKeyConnectsOnlyOnceTheOneBeforeWasWrittenWhole) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked bodies" : "bodies of known length");
        orlix::test::OneAnswerEndpoint endpoint(orlix::test::OneAnswerEndpoint::AtSecond::close);
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        std::vector<std::string> targets;
        {
            const sdk::Restful::HandOverBatch oneRound;
            for (int i = 0; i < 10; ++i) {
                targets.push_back("/write/" + std::to_string(i));
                sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
                options.method = 1;
                options.body = "{\"value\":" + std::to_string(i) + "}";
                if (chunked) options.headers.emplace("Content-Type", "application/json");
                options.orderKey = endpoint.url() + "/write";
                options.orderRole = sdk::OrderRole::write;
                restful.Request(endpoint.url() + targets.back(), options, calls->handler(targets.back()));
            }
        }
        ASSERT_TRUE(calls->waitFor(targets));
        for (const auto& target : targets) EXPECT_EQ(calls->of(target).status, 200) << target;
        EXPECT_EQ(endpoint.firstRequests(), targets);
        EXPECT_EQ(endpoint.connectedEarly(), 0u);
    }
}

}  // namespace
