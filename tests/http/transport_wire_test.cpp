// The transport where connections and addresses misbehave: a host whose first address refuses, a
// write the service took whole and then closed unanswered, kept connections the service closed while
// they were idle, handlers that send requests of their own, and sockets the service closed. (A burst
// far beyond the connections a host is given: transport_burst_test.cpp.)
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/clients/BillingRest.h"
#include "sdk/clients/CustomLogRest.h"
#include "sdk/clients/GameRest.h"
#include "sdk/clients/StatsRest.h"
#include "sdk/http/Delivery.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/PrivateHosts.h"
#include "support/ProcessCensus.h"
#include "support/ScenarioChild.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Reply;

using sdk::transport::describe;

// Every handler call of a group of requests, shared with the handlers (which may outlive a test that
// failed) and waited for as a condition. The deadlines of the waits only guard against hangs.
struct Tally : std::enable_shared_from_this<Tally> {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int answered200 = 0;
    int failures = 0;
    std::vector<std::string> unexpected;  // what came instead of a 200

    sdk::ResponseHandler handler() {
        return [self = shared_from_this()](const sdk::HttpResponse& r, std::exception_ptr e) {
            self->record(r, e);
        };
    }
    void record(const sdk::HttpResponse& r, const std::exception_ptr& e) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        if (!e && r.status == 200) {
            ++answered200;
        } else {
            ++failures;
            if (unexpected.size() < 10) {
                unexpected.push_back("status " + std::to_string(r.status) + ": " + describe(e));
            }
        }
        changed.notify_all();
    }
    bool waitForCalls(int count, std::chrono::seconds guard = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, guard, [&] { return calls >= count; });
    }
    std::string unexpectedText() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const auto& u : unexpected) text += "\n  " + u;
        return text;
    }
};

// Sends count GETs to url in waves of `wave` at once, each wave answered before the next leaves: the
// transport keeps connections between waves and needs new ones within a wave.
void sendInWaves(sdk::Restful& restful, const std::string& url, int count, int wave, Tally& tally) {
    for (int sent = 0; sent < count;) {
        const int n = std::min(wave, count - sent);
        for (int i = 0; i < n; ++i) restful.Request(url, {}, tally.handler());
        sent += n;
        ASSERT_TRUE(tally.waitForCalls(sent)) << "a request was never answered";
    }
}

void waitUntil(const std::function<bool()>& done, std::chrono::seconds guard = 60s) {
    const auto end = Clock::now() + guard;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(5ms);
}

// ----- a host whose first address refuses ------------------------------------------------------------

// In a child of its own, with a hosts file in which localhost names ::1 before 127.0.0.1 (as on a
// fresh Debian machine), against the simulated platform, which listens on 127.0.0.1 only.
TEST(TransportAddressesChild, DISABLED_EveryRequestIsAnsweredWhenTheFirstAddressRefuses) {
    const std::string problem = orlix::test::usePrivateHostsFile(orlix::test::kIpv6FirstHosts);
    if (!problem.empty()) GTEST_SKIP() << problem;
    if (orlix::test::firstAddressFamily("localhost") != AF_INET6) {
        GTEST_SKIP() << "the resolver here does not answer ::1 first for localhost";
    }
    auto platform = orlix::test::startPlatform();
    platform->route("GET", "/item",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"code":0})"); });
    sdk::Restful restful;
    const std::string bases[] = {"http://localhost:" + std::to_string(platform->httpPort()),
                                 platform->httpsUrl("localhost")};
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        auto tally = std::make_shared<Tally>();
        // Waves that outgrow the connections kept from the waves before: new connections are made
        // while kept ones are in use and come back.
        int sent = 0;
        for (const int wave : {1, 3, 8, 16, 32, 40}) {
            for (int i = 0; i < wave; ++i) restful.Request(base + "/item", {}, tally->handler());
            sent += wave;
            ASSERT_TRUE(tally->waitForCalls(sent)) << "a request was never answered";
        }
        std::lock_guard<std::mutex> lock(tally->mutex);
        EXPECT_EQ(tally->calls, 100);
        EXPECT_EQ(tally->answered200, 100) << tally->failures << " of 100 failed, among them:" << [&] {
            std::string text;
            for (const auto& u : tally->unexpected) text += "\n  " + u;
            return text;
        }();
    }
}

TEST(TransportAddresses, EveryRequestIsAnsweredWhenTheFirstAddressRefuses) {
    orlix::test::expectScenarioPasses(
        "TransportAddressesChild.DISABLED_EveryRequestIsAnsweredWhenTheFirstAddressRefuses");
}

// ----- writes closed unanswered, kept connections closed while idle ---------------------------------

class TransportConnectionTest : public ::testing::Test {
  protected:
    // The two services of a test: plain and over TLS.
    std::vector<std::string> hosts() const { return {platform->httpUrl(), platform->httpsUrl()}; }

    // Leaves a kept connection to host behind: one answered request.
    void keepAConnection(const std::string& host) {
        auto warm = std::make_shared<Tally>();
        restful.Request(host + "/warm", {}, warm->handler());
        ASSERT_TRUE(warm->waitForCalls(1));
        ASSERT_EQ(warm->answered200, 1) << warm->unexpectedText();
    }

    std::unique_ptr<sim::PlatformService> platform = orlix::test::startPlatform();
    sdk::Restful restful;

    void SetUp() override {
        platform->route("GET", "/warm", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    }

    // Sends requests until the service has kept connections, has the service close them, and waits
    // until none of this process's sockets to it is left in CLOSE_WAIT, 10 s at most; with
    // keepOneInFlight, a request to a service that never answers is in flight all that time. Answers
    // the sockets left.
    std::size_t closeWaitLeftAfterTheServiceClosed(bool keepOneInFlight);
};

// What a client's closures received: a success or an error, once.
struct ClientOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    int successes = 0;
    int errors = 0;

    void success() {
        std::lock_guard<std::mutex> lock(mutex);
        ++successes;
        changed.notify_all();
    }
    void error() {
        std::lock_guard<std::mutex> lock(mutex);
        ++errors;
        changed.notify_all();
    }
    bool waitForOne() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return successes + errors > 0; });
    }
};

// A write that changes state at a service, sent as the library sends it on a kept connection that
// the service closes unanswered, reaches it once and fails once; a SetStat, which sets the same value
// when it is sent twice, may go once more, unchanged, on a new connection, and fails once.
TEST_F(TransportConnectionTest, AWriteTheServiceTookAndClosedUnansweredReachesItOnceAndFailsOnce) {
    struct Case {
        const char* name;
        const char* path;  // where it goes, answered by closing the connection
        std::function<void(const std::string& host, const std::shared_ptr<ClientOutcome>&)> send;
        bool sentAgainUnchanged = false;
    };
    const auto onError = [](const std::shared_ptr<ClientOutcome>& o) {
        return [o](OrlixPCError) { o->error(); };
    };
    const Case cases[] = {
        {"SetStat", "/stats/v2.0/service/mygame/member/1001/kills",
         [&](const std::string& host, const std::shared_ptr<ClientOutcome>& o) {
             auto stats = std::make_shared<sdk::StatsRest>();
             stats->SetStat(
                 host, "mygame", 1001, "kills", 25, "tok-123", [o](bool, const auto&) { o->success(); },
                 onError(o));
         },
         true},
        {"StartPurchase", "/shop/v3.0/mygame/purchase",
         [&](const std::string& host, const std::shared_ptr<ClientOutcome>& o) {
             auto billing = std::make_shared<sdk::BillingRest>();
             sdk::InternalKvrInfo kvr;
             kvr.nation = "KR";
             kvr.timeZone = "Asia/Seoul";
             kvr.utcOffset = 540;
             kvr.lang = "ko";
             billing->StartPurchase(
                 host, "mygame", "ko", "shop-key-0123456789", 77, {{1001, 1.5, 2}}, 3.0, kvr, "tok-123",
                 [o](bool, const auto&) { o->success(); }, onError(o));
         }},
        {"custom event", "/std_orlix",
         [&](const std::string& host, const std::shared_ptr<ClientOutcome>& o) {
             auto customLog = std::make_shared<sdk::CustomLogRest>(nullptr);
             customLog->StashCustomEvent(
                 host + "/std_orlix", "boss", "pve", "raid", 2.5f, {{"stage", "3"}},
                 [o](bool) { o->success(); }, onError(o));
         }},
        {"play-time report", "/game/v2.0/setgamelog",
         [&](const std::string& host, const std::shared_ptr<ClientOutcome>& o) {
             auto game = std::make_shared<sdk::GameRest>();
             game->SetPlaytime(
                 host, "mygame", 60, "3f0c3e0e-0000-4000-8000-000000000001", "tok-123",
                 [o](bool, const auto&) { o->success(); }, onError(o));
         }},
        {"service POST", "/write",
         [&](const std::string& host, const std::shared_ptr<ClientOutcome>& o) {
             restful.Request(
                 host + "/write",
                 sdk::serviceRequestOptions(sdk::ServiceQueue::general, 1, "tok-123", R"({"value":1})"),
                 [o](const sdk::HttpResponse& r, std::exception_ptr e) {
                     if (!e && r.status == 200) {
                         o->success();
                     } else {
                         o->error();
                     }
                 });
         }},
    };
    for (const Case& c : cases) {
        platform->route("POST", c.path, [](const sim::RecordedRequest&) { return Reply::hangUp(); });
    }
    for (const std::string& host : hosts()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " to " + host);
            keepAConnection(host);
            const std::size_t before = platform->requests().size();
            auto outcome = std::make_shared<ClientOutcome>();
            c.send(host, outcome);
            ASSERT_TRUE(outcome->waitForOne()) << "no closure was called";
            // A second sending would have reached the service before the failure was known.
            std::vector<sim::RecordedRequest> arrivals;
            const auto all = platform->requests();
            for (std::size_t i = before; i < all.size(); ++i) {
                if (all[i].path == c.path) arrivals.push_back(all[i]);
            }
            ASSERT_GE(arrivals.size(), 1u);
            if (c.sentAgainUnchanged) {
                EXPECT_LE(arrivals.size(), 2u) << "the write was sent more than once again";
                for (const auto& again : arrivals) {
                    EXPECT_EQ(again.body, arrivals.front().body);
                    EXPECT_EQ(again.header("transaction-id"), arrivals.front().header("transaction-id"));
                }
            } else {
                EXPECT_EQ(arrivals.size(), 1u) << "the write reached the service more than once";
            }
            std::lock_guard<std::mutex> lock(outcome->mutex);
            EXPECT_EQ(outcome->errors, 1);
            EXPECT_EQ(outcome->successes, 0);
        }
    }
}

TEST_F(TransportConnectionTest, GetsOnKeptConnectionsTheServiceClosedWhileIdleAreAnsweredOnce) {
    std::atomic<int> arrivals{0};
    platform->route("GET", "/item", [&](const sim::RecordedRequest&) {
        arrivals.fetch_add(1);
        return Reply::json(200, R"({"code":0})");
    });
    constexpr int kAtOnce = 3;
    for (const std::string& host : hosts()) {
        SCOPED_TRACE(host);
        // Several connections kept: three requests at once.
        auto first = std::make_shared<Tally>();
        sendInWaves(restful, host + "/item", kAtOnce, kAtOnce, *first);
        ASSERT_EQ(first->answered200, kAtOnce) << first->unexpectedText();

        // The service closes every kept connection; the client still holds them.
        platform->closeIdleConnections();
        waitUntil([&] { return platform->idleConnections() == 0; });
        ASSERT_EQ(platform->idleConnections(), 0u);
        arrivals = 0;

        auto second = std::make_shared<Tally>();
        sendInWaves(restful, host + "/item", kAtOnce, kAtOnce, *second);
        EXPECT_EQ(second->calls, kAtOnce);
        EXPECT_EQ(second->answered200, kAtOnce) << second->unexpectedText();
        // Sent once more on a new connection at most, and answered there once.
        EXPECT_EQ(arrivals.load(), kAtOnce);
    }
}

TEST_F(TransportConnectionTest, AServiceClosingItsIdleConnectionLeavesTheOtherServicesKeptConnection) {
    auto other = orlix::test::startPlatform();
    other->route("GET", "/warm", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    const std::set<int> closingPorts = {platform->httpPort(), platform->httpsPort()};
    keepAConnection(platform->httpsUrl());
    keepAConnection(other->httpsUrl());
    const auto otherLastUsed = Clock::now();
    const std::size_t otherConnections = other->connectionCount();

    // One service closes its idle connection; the transport lets that socket go.
    platform->closeIdleConnections();
    waitUntil([&] { return platform->idleConnections() == 0; });
    waitUntil([&] {
        return orlix::test::ownClientSockets(closingPorts, orlix::test::TcpState::established) +
                   orlix::test::ownClientSockets(closingPorts, orlix::test::TcpState::closeWait) ==
               0;
    });
    ASSERT_EQ(orlix::test::ownClientSockets(closingPorts, orlix::test::TcpState::closeWait), 0u);

    keepAConnection(other->httpsUrl());
    // The other service closes an idle connection by itself after 1 s; past that, a new connection
    // says nothing about the transport.
    if (Clock::now() - otherLastUsed > 900ms) GTEST_SKIP() << "the machine took too long to tell";
    EXPECT_EQ(other->connectionCount(), otherConnections) << "the other service's kept connection was let go";
}

// ----- handlers that send requests of their own -----------------------------------------------------

TEST_F(TransportConnectionTest, HandlersThatSendSynchronousRequestsComplete) {
    platform->route("GET", "/outer",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"n":1})"); });
    platform->route("GET", "/inner",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"n":2})"); });
    const std::string outer = platform->httpUrl() + "/outer";
    const std::string inner = platform->httpUrl() + "/inner";

    struct Nested {
        std::mutex mutex;
        std::condition_variable changed;
        int outerDone = 0;
        int innerAnswered = 0;
        std::vector<std::string> faults;
    };
    auto nested = std::make_shared<Nested>();
    // An outer handler: sends a synchronous request and checks that its handler ran before it returned.
    auto outerHandler = [nested, inner](const sdk::HttpResponse& r, std::exception_ptr e) {
        sdk::Restful restful;
        int innerStatus = -1;
        restful.RequestSync(inner, {}, [&](const sdk::HttpResponse& ir, std::exception_ptr ie) {
            innerStatus = ie ? 0 : ir.status;
        });
        std::lock_guard<std::mutex> lock(nested->mutex);
        if (e || r.status != 200) nested->faults.push_back("outer: " + describe(e));
        if (innerStatus == 200) {
            ++nested->innerAnswered;
        } else {
            nested->faults.push_back("inner status " + std::to_string(innerStatus));
        }
        ++nested->outerDone;
        nested->changed.notify_all();
    };
    const auto waitForOuter = [&](int count) {
        std::unique_lock<std::mutex> lock(nested->mutex);
        return nested->changed.wait_for(lock, 60s, [&] { return nested->outerDone >= count; });
    };

    // From the handler of an asynchronous request.
    restful.Request(outer, {}, outerHandler);
    ASSERT_TRUE(waitForOuter(1)) << "a Request handler that calls RequestSync never completed";
    // From the handler of a synchronous request: returns after both handlers.
    restful.RequestSync(outer, {}, outerHandler);
    {
        std::lock_guard<std::mutex> lock(nested->mutex);
        EXPECT_EQ(nested->outerDone, 2);
    }
    // Many answers at once, each of whose handlers waits on a request of its own.
    constexpr int kAtOnce = 8;
    for (int i = 0; i < kAtOnce; ++i) restful.Request(outer, {}, outerHandler);
    ASSERT_TRUE(waitForOuter(2 + kAtOnce)) << "handlers that call RequestSync at once never all completed";
    std::lock_guard<std::mutex> lock(nested->mutex);
    EXPECT_EQ(nested->innerAnswered, 2 + kAtOnce);
    EXPECT_TRUE(nested->faults.empty()) << nested->faults.front();
}

// ----- sockets the service closed --------------------------------------------------------------------

std::size_t TransportConnectionTest::closeWaitLeftAfterTheServiceClosed(bool keepOneInFlight) {
    platform->route("GET", "/item",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"code":0})"); });
    const std::set<int> ports = {platform->httpPort(), platform->httpsPort()};
    for (const std::string& host : hosts()) {
        auto tally = std::make_shared<Tally>();
        sendInWaves(restful, host + "/item", 20, 4, *tally);
        EXPECT_EQ(tally->answered200, 20) << tally->unexpectedText();
    }
    // Connections are kept (the service may have closed them already: it keeps them 1 s), so there is
    // something for the service to close.
    EXPECT_GT(orlix::test::ownClientSockets(ports, orlix::test::TcpState::established) +
                  orlix::test::ownClientSockets(ports, orlix::test::TcpState::closeWait),
              0u);
    orlix::test::SilentEndpoint silent;
    auto inFlight = [&] {
        restful.Request(silent.url() + "/never", {}, [](const sdk::HttpResponse&, std::exception_ptr) {});
    };
    if (keepOneInFlight) inFlight();

    platform->closeIdleConnections();
    waitUntil([&] { return platform->idleConnections() == 0; });
    EXPECT_EQ(platform->idleConnections(), 0u);
    // The transport sees the close without a request of its own to send.
    const auto closed = Clock::now();
    auto lastSent = closed;
    std::size_t left = orlix::test::ownClientSockets(ports, orlix::test::TcpState::closeWait);
    while (left > 0 && Clock::now() < closed + 10s) {
        std::this_thread::sleep_for(20ms);
        // Each request to the silent service lasts 5 s: a new one every second keeps one in flight.
        if (keepOneInFlight && Clock::now() - lastSent > 1s) {
            inFlight();
            lastSent = Clock::now();
        }
        left = orlix::test::ownClientSockets(ports, orlix::test::TcpState::closeWait);
    }
    return left;
}

TEST_F(TransportConnectionTest, NoSocketStaysInCloseWaitAfterTheServiceClosedIt) {
    EXPECT_EQ(closeWaitLeftAfterTheServiceClosed(false), 0u)
        << "sockets still in CLOSE_WAIT 10 s after the service closed them";
}

TEST_F(TransportConnectionTest, NoSocketStaysInCloseWaitWhileOtherRequestsAreInFlight) {
    EXPECT_EQ(closeWaitLeftAfterTheServiceClosed(true), 0u)
        << "sockets still in CLOSE_WAIT 10 s after the service closed them, with requests in flight all "
           "along";
}

}  // namespace
