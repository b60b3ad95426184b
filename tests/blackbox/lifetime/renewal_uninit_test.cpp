// OrlixPC_UnInit while the background renewal is busy, through the public header against the
// simulated platform: the renewal's add-in waits for a lock the game holds across UnInit, or the
// service holds the renewal request. UnInit returns while the renewal thread is still blocked (it
// does not wait for it); a thread waiting for the service is woken by UnInit and ends, and one in an
// add-in ends once let go. Either reaches nobody: no further add-in, no callback, no request, no
// remote event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

using exports_test::Platform;
using exports_test::Recorder;
using Endpoint = sim::AuthRoutes::Endpoint;

constexpr const char* kRenewal = "renew";
constexpr const char* kRenewalThread = "orlix-renewal";

// A session whose launcher token lives a second, so its first renewal is due at once; the renewal
// request is held at the service until the test lets it go.
struct RenewingSession {
    // Before the platform, which reads the launcher data from the environment.
    const bool shortLived = setenv("expire_in", "1", 1) == 0;
    Platform platform;
    std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();

    // Initialises the library, registers the add-ins and waits until the renewal request is held.
    void start(std::initializer_list<OrlixPCAddInCallback> addIns) {
        ASSERT_TRUE(shortLived);
        platform.auth->setScript(Endpoint::renew, [held = held](const sim::RecordedRequest&) {
            return held->pass(kRenewal, sim::Reply::json(200, R"({"result":"000","value":{"access_token":"renewed-1",)"
                                                              R"("refresh_token":"renewed-refresh-1","expire_in":3600}})"));
        });
        held->holdNext(1, {kRenewal});
        exports_test::initAndComplete(platform, exports_test::fullCallbacks());
        for (OrlixPCAddInCallback addIn : addIns) {
            ASSERT_STRNE(OrlixPC_RegisterAddInCallback(&addIn).accessToken, "");
        }
        ASSERT_TRUE(held->waitForArrivals(kRenewal, 1));
    }
};

bool renewalThreadsEnded() {
    return exports_test::pumpUntil([] { return countNamed(threadNames(), kRenewalThread) == 0; });
}

// Remote events go out in the order they were taken: once the event of a call made now has arrived,
// every event taken before it has too.
void awaitEarlierEvents(Platform& platform) {
    const std::size_t before = platform.eventCount("pcsdk.uninit.fail");
    EXPECT_EQ(OrlixPC_UnInit(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_TRUE(platform.waitForEvent("pcsdk.uninit.fail", before + 1));
}

// OrlixPC_UnInit, timed. It is meant to return within 100 ms (0.03 s here with every processor busy);
// the scenarios allow 2.5 s, half of the shortest wait for the blocked renewal (the request's 5 s
// deadline; the add-in's is 20 s).
std::int64_t timedUnInitMs() {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    const auto took = std::chrono::steady_clock::now() - begun;
    std::printf("[ figures  ] UnInit took %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// What the add-ins of the first scenario saw.
std::timed_mutex g_gameLock;
enum : int { notCalled, waiting, gotTheLock, gaveUp };
std::atomic<int> g_blocked{notCalled};
std::atomic<int> g_laterCalls{0};

void addInWaitingForTheGame(const char*) {
    g_blocked = waiting;
    // Bounded only so that a library that waits for this add-in fails the test instead of hanging.
    if (g_gameLock.try_lock_for(std::chrono::seconds(20))) {
        g_blocked = gotTheLock;
        g_gameLock.unlock();
    } else {
        g_blocked = gaveUp;
    }
}

void laterAddIn(const char*) { ++g_laterCalls; }

LIFETIME_SCENARIO(RenewalAtUnInit, AnAddInWaitingForTheGamesLockDoesNotHoldUpUnInit) {
    RenewingSession session;
    session.start({&addInWaitingForTheGame, &laterAddIn});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Platform& platform = session.platform;

    std::unique_lock<std::timed_mutex> gameLock(g_gameLock);
    session.held->release(1);
    ASSERT_TRUE(exports_test::pumpUntil([] { return g_blocked == waiting; })) << "the add-in was not called";
    const std::int64_t took = timedUnInitMs();
    EXPECT_EQ(g_blocked, waiting) << "UnInit returned only once the add-in stopped waiting for the game";
    EXPECT_LT(took, 2500) << "the add-in waits 20 s";
    gameLock.unlock();

    ASSERT_TRUE(exports_test::pumpUntil([] { return g_blocked != waiting; }));
    EXPECT_EQ(g_blocked, gotTheLock);
    EXPECT_TRUE(renewalThreadsEnded());
    EXPECT_EQ(g_laterCalls, 0) << "an add-in was called after UnInit";
    EXPECT_EQ(Recorder::instance().count("OnRenewToken"), 0u);
    EXPECT_EQ(platform.auth->requestCount(Endpoint::renew), 1u);
    awaitEarlierEvents(platform);
    EXPECT_EQ(platform.eventCount("pcsdk.onrenewtoken"), 1u) << "the one sent before the add-ins ran";
}

std::atomic<int> g_addInCalls{0};
void countingAddIn(const char*) { ++g_addInCalls; }

// Requests to the platform other than remote events.
std::size_t serviceRequests(Platform& platform) {
    std::size_t n = 0;
    for (const auto& request : platform.service().requests()) n += request.path != Platform::kLogPath ? 1 : 0;
    return n;
}

// UnInit also wakes the renewal thread: it ends while the service still holds the answer, so the
// transport's deadline is not what ended it (the log says the request was cancelled, not timed out).
LIFETIME_SCENARIO(RenewalAtUnInit, ARenewalRequestHeldByTheServiceDoesNotHoldUpUnInit) {
    RenewingSession session;
    session.start({&countingAddIn});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Platform& platform = session.platform;
    const std::shared_ptr<HeldAnswers>& held = session.held;

    const std::int64_t took = timedUnInitMs();
    EXPECT_EQ(held->answeredAfterHold(), 0u) << "UnInit returned only once the service answered";
    EXPECT_LT(took, 2500) << "the transport gives up on the request after 5 s";
    const auto unInit = std::chrono::steady_clock::now();
    const std::size_t requests = serviceRequests(platform);
    EXPECT_TRUE(renewalThreadsEnded());
    std::printf("[ figures  ] from UnInit to the end of the renewal thread: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - unInit).count());
    EXPECT_EQ(held->answeredAfterHold(), 0u);
    EXPECT_EQ(countInLog(platform, "http request cancelled"), 1u);
    EXPECT_EQ(countInLog(platform, "http request timed out"), 0u);

    held->release(1);
    ASSERT_TRUE(exports_test::pumpUntil([&] { return held->answeredAfterHold() == 1; }));
    EXPECT_EQ(g_addInCalls, 0);
    EXPECT_EQ(Recorder::instance().count("OnRenewToken"), 0u);
    EXPECT_EQ(platform.auth->requestCount(Endpoint::renew), 1u);
    awaitEarlierEvents(platform);
    EXPECT_EQ(serviceRequests(platform), requests) << "a request went out after UnInit";
    EXPECT_EQ(platform.eventCount("pcsdk.onrenewtoken"), 0u);
}

}  // namespace
}  // namespace lifetime_test
