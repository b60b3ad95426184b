// Every way a request ends, at once in one transport: answered, refused, cut off for its size, timed
// out in flight, timed out unsent (it waited into its last second), dropped unsent with its session,
// given up by its synchronous caller, sent again after its kept connection closed, and the writes and
// reads of order keys. Each handler is called once, and once all have been, the transport holds
// nothing of them: no place in a queue, no order key, no transfer. Each failure tells whether any of
// its request may have been written to a connection (a failed lookup, in a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"
#include "support/Endpoints.h"
#include "support/PrivateHosts.h"
#include "support/ScenarioChild.h"
#include "support/SimPlatform.h"
#include "support/Timed.h"
#include "support/TransportCensus.h"

namespace {

using namespace std::chrono_literals;

using orlix::test::kTimed;
using Census = sdk::transport::Engine::Census;
using sim::Reply;

// How many times each named request's handler ran, and how.
struct Calls : std::enable_shared_from_this<Calls> {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> counts;
    std::map<std::string, std::string> outcomes;
    // Of the failures: "never sent" or "may have been sent".
    std::map<std::string, std::string> reach;

    sdk::ResponseHandler handler(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts[name];
        }
        return [self = shared_from_this(), name](const sdk::HttpResponse& r, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->counts[name];
            self->outcomes[name] = e ? (sdk::Restful::isTimeout(e)     ? "timed out"
                                        : sdk::Restful::isCancelled(e) ? "cancelled"
                                                                       : "failed")
                                     : std::to_string(r.status);
            if (e) self->reach[name] = sdk::Restful::wasNeverSent(e) ? "never sent" : "may have been sent";
            self->changed.notify_all();
        };
    }
    // Until every handler ran; the deadline only guards against hangs.
    bool waitForAll() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& [name, count] : counts) {
                if (count == 0) return false;
            }
            return true;
        });
    }
};

Census census() { return orlix::test::transportCensus(); }

bool idle(const Census& c) {
    return c.live == 0 && c.active == 0 && c.inFlight == 0 && c.waiting == 0 && c.parkedEvents == 0 &&
           c.orderKeys == 0 && c.heldWrites == 0;
}

std::string text(const Census& c) {
    return "live " + std::to_string(c.live) + ", active " + std::to_string(c.active) + ", in flight " +
           std::to_string(c.inFlight) + ", waiting " + std::to_string(c.waiting) + ", parked events " +
           std::to_string(c.parkedEvents) + ", order keys " + std::to_string(c.orderKeys) + ", held writes " +
           std::to_string(c.heldWrites);
}

sdk::RequestOptions inQueue(sdk::ServiceQueue queue) {
    sdk::RequestOptions options;
    options.queue = queue;
    return options;
}

sdk::RequestOptions ofKey(const std::string& key, sdk::OrderRole role) {
    sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
    options.method = role == sdk::OrderRole::write ? 1 : 0;
    options.body = "1";
    options.orderKey = key;
    options.orderRole = role;
    return options;
}

constexpr int kQueueBound = 24;

TEST(TransportEnd, EveryWayARequestEndsCallsItsHandlerOnceAndLeavesNothingBehind) {
    // Requests of an earlier test in this process end by their deadlines first.
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         !idle(census()) && std::chrono::steady_clock::now() < giveUp;) {
        std::this_thread::sleep_for(50ms);
    }
    auto platform = orlix::test::startPlatform();
    platform->route("GET", "/ok", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    platform->route("POST", "/ok", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    platform->route("GET", "/huge", [](const sim::RecordedRequest&) {
        return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n");
    });
    orlix::test::ClosedPort refusing;
    orlix::test::SilentEndpoint silent;
    orlix::test::OneAnswerEndpoint closingKept(orlix::test::OneAnswerEndpoint::AtSecond::close);
    sdk::Restful restful;
    auto calls = std::make_shared<Calls>();
    const std::string ok = platform->httpUrl() + "/ok";

    restful.Request(ok, {}, calls->handler("answered"));
    restful.Request(platform->httpUrl() + "/none", {}, calls->handler("answered 404"));
    restful.Request(refusing.url() + "/x", {}, calls->handler("refused"));
    restful.Request(platform->httpUrl() + "/huge", {}, calls->handler("too large"));
    // TLS spoken to a service that speaks plain HTTP: the handshake fails.
    restful.Request("https://127.0.0.1:" + std::to_string(platform->httpPort()) + "/ok", {},
                    calls->handler("handshake failed"));
    sdk::RequestOptions unsafe;
    unsafe.headers = {{"X-Bad", "a\r\nb"}};
    restful.Request(ok, unsafe, calls->handler("refused at once"));
    sdk::RequestOptions event = inQueue(sdk::ServiceQueue::events);
    event.method = 1;
    event.resendable = true;
    restful.Request(ok, event, calls->handler("remote event"));

    // Writes and reads of order keys, one of whose writes is refused.
    restful.Request(ok, ofKey("k", sdk::OrderRole::write), calls->handler("write k 1"));
    restful.Request(ok, ofKey("k", sdk::OrderRole::write), calls->handler("write k 2"));
    restful.Request(ok, ofKey("k", sdk::OrderRole::read), calls->handler("read k"));
    restful.Request(refusing.url() + "/j", ofKey("j", sdk::OrderRole::write), calls->handler("write j refused"));
    restful.Request(ok, ofKey("j", sdk::OrderRole::read), calls->handler("read j"));

    // Sent again: the service ends the kept connection at the second request.
    restful.Request(closingKept.url() + "/first", {}, calls->handler("first on a kept connection"));
    ASSERT_TRUE(calls->waitForAll());
    restful.Request(closingKept.url() + "/again", {}, calls->handler("sent again"));

    // The ranks queue full of requests that are never answered, two more waiting into their last
    // second; the achievements queue full in a session that ends, two more waiting dropped unsent.
    for (int i = 0; i < kQueueBound + 2; ++i) {
        restful.Request(silent.url() + "/ranks", inQueue(sdk::ServiceQueue::ranks),
                        calls->handler("ranks " + std::to_string(i)));
    }
    const std::uint64_t session = sdk::Restful::beginSession();
    for (int i = 0; i < kQueueBound + 2; ++i) {
        restful.Request(silent.url() + "/achievements", inQueue(sdk::ServiceQueue::achievements),
                        calls->handler("achievements " + std::to_string(i)));
    }
    // A synchronous caller that gives up once its request is out.
    auto token = std::make_shared<sdk::SyncCancel>();
    auto givenUp = calls->handler("given up");
    std::thread caller([&] {
        const sdk::SyncCancel::Scope scope(token);
        restful.RequestSync(silent.url() + "/sync", {}, givenUp);
    });
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (silent.connectionCount() < 2 * kQueueBound + 1 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t connections = silent.connectionCount();
    sdk::Restful::endSession(session);
    token->cancel();
    caller.join();
    ASSERT_EQ(connections, static_cast<std::size_t>(2 * kQueueBound + 1));

    ASSERT_TRUE(calls->waitForAll());
    std::lock_guard<std::mutex> lock(calls->mutex);
    for (const auto& [name, count] : calls->counts) EXPECT_EQ(count, 1) << name;
    const std::map<std::string, std::string> expected = {
        {"answered", "200"},
        {"answered 404", "404"},
        {"refused", "failed"},
        {"too large", "failed"},
        {"handshake failed", "failed"},
        {"refused at once", "failed"},
        {"remote event", "200"},
        {"write k 1", "200"},
        {"write k 2", "200"},
        {"read k", "200"},
        {"write j refused", "failed"},
        {"read j", "200"},
        {"sent again", "200"},
        {"ranks 0", "timed out"},
        {"ranks 25", "timed out"},
        {"achievements 0", "timed out"},
        {"achievements 25", "cancelled"},
        {"given up", "cancelled"},
    };
    for (const auto& [name, outcome] : expected) {
        // A sanitizer build on a busy machine may not see a request through within its 5 s: there a
        // time-out is an end too, once.
        if (!kTimed && calls->outcomes[name] == "timed out") continue;
        EXPECT_EQ(calls->outcomes[name], outcome) << name;
    }
    if (kTimed || calls->outcomes["sent again"] != "timed out") {
        EXPECT_EQ(closingKept.arrivals("/again"), 2u);
    }
    // Never sent: nothing of it was written (no connection, no handshake, it waited until its end, it
    // failed its checks). May have been sent: written, or answered.
    std::map<std::string, std::string> reach = {
        {"refused", "never sent"},
        {"write j refused", "never sent"},
        {"handshake failed", "never sent"},
        {"refused at once", "never sent"},
        {"too large", "may have been sent"},
        {"given up", "may have been sent"},
    };
    for (int i = 0; i < kQueueBound + 2; ++i) {
        // The first of each queue were written to the silent service; the last two waited.
        const std::string way = i < kQueueBound ? "may have been sent" : "never sent";
        reach["ranks " + std::to_string(i)] = way;
        reach["achievements " + std::to_string(i)] = way;
    }
    for (const auto& [name, expectedReach] : reach) EXPECT_EQ(calls->reach[name], expectedReach) << name;
    // (A sanitizer build on a busy machine may see more requests time out.)
    if (kTimed) {
        EXPECT_EQ(calls->reach.size(), reach.size()) << "a failure more, or one fewer";
    }
    const Census after = census();
    EXPECT_TRUE(idle(after)) << text(after);
}

// A host name the name server answers as unknown: the request fails without a byte of it written,
// the first time (its lookup failed) and the next (the failure answers for the name a few seconds,
// and the request ends while it waits). In a process of its own, with a private name server.
ORLIX_SCENARIO(TransportEnd, ARequestWhoseHostIsUnknownIsNeverSent) {
    orlix::test::DeadNameServer names(orlix::test::DeadNameServer::kLocalhostOnly, "unknown-host.test");
    if (!names.problem().empty()) GTEST_SKIP() << names.problem();
    sdk::Restful restful;
    auto calls = std::make_shared<Calls>();
    restful.Request("http://unknown-host.test:8080/x", {}, calls->handler("lookup failed"));
    ASSERT_TRUE(calls->waitForAll());
    restful.Request("http://unknown-host.test:8080/y", {}, calls->handler("lookup failed a moment ago"));
    ASSERT_TRUE(calls->waitForAll());
    std::lock_guard<std::mutex> lock(calls->mutex);
    for (const char* name : {"lookup failed", "lookup failed a moment ago"}) {
        EXPECT_EQ(calls->outcomes[name], "failed") << name;
        EXPECT_EQ(calls->reach[name], "never sent") << name;
    }
    EXPECT_GE(names.unknownNameLookups(), 1u);
}

}  // namespace
