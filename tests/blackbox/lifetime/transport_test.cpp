// What the transport holds in a game's process over a session, black-box through the shared library:
// the descriptors and memory of a game that keeps calling while the log service never answers, and
// the sockets left behind by many short sessions once the service closed its idle connections. Each
// scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"
#include "sim/platform/ServerConfigRoutes.h"
#include "support/Endpoints.h"
#include "support/ProcessCensus.h"

namespace lifetime_test {
namespace {

using exports_test::Platform;
using exports_test::Recorder;
using Clock = std::chrono::steady_clock;

// The remote events of the last seconds are still waiting for their answers when the child ends, and
// a request in flight at the end of the process is by design never completed: its state is still
// allocated at exit, which is all the leak checker would report. The leak check is off for this child
// (everything else of the sanitizers stays on); leaks of a session are the cycles test's business.
TEST(TransportHoldings, AGameCallingWhileTheLogServiceNeverAnswersHoldsFewDescriptors) {
    expectScenario("TransportHoldingsChild.DISABLED_AGameCallingWhileTheLogServiceNeverAnswersHoldsFewDescriptors", {},
                   {{"ASAN_OPTIONS", "detect_leaks=0"}});
}

LIFETIME_SCENARIO_BODY(TransportHoldings, AGameCallingWhileTheLogServiceNeverAnswersHoldsFewDescriptors) {
    // The log service accepts every connection, reads every event and never answers.
    orlix::test::SilentEndpoint silentLog;
    Platform platform;
    auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
    addresses["logs_tallyhub"] = silentLog.url() + Platform::kLogPath;
    platform.serverConfig->setAddresses(addresses);
    const std::set<int> servers = {platform.service().httpPort(), platform.service().httpsPort(), silentLog.port()};

    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t residentAfterInit = orlix::test::residentBytes();
    const std::size_t descriptorsAfterInit = orlix::test::descriptorsApartFromServers(servers);

    // A game at 60 frames a second making three cheap exports per frame (each sends remote events),
    // for 15 s.
    constexpr auto kFrame = std::chrono::microseconds(16667);
    constexpr auto kPlayed = std::chrono::seconds(15);
    std::size_t mostDescriptors = 0;
    std::size_t mostResident = residentAfterInit;
    std::size_t tokens = 0, users = 0, frames = 0;
    const auto start = Clock::now();
    for (auto next = start; Clock::now() < start + kPlayed; next += kFrame, ++frames) {
        ASSERT_EQ(OrlixPC_GetToken(), 0);
        ASSERT_EQ(OrlixPC_GetUser(), 0);
        ASSERT_EQ(OrlixPC_GetToken(), 0);
        tokens += 2;
        users += 1;
        OrlixPC_RunCallback();
        // The census reads the kernel's socket tables: a few times a second is enough.
        if (frames % 10 == 0) mostDescriptors = std::max(mostDescriptors, orlix::test::descriptorsApartFromServers(servers));
        mostResident = std::max(mostResident, orlix::test::residentBytes());
        std::this_thread::sleep_until(next + kFrame);
    }
    // The game's own calls were answered all along.
    EXPECT_TRUE(exports_test::pumpUntil([&] {
        return Recorder::instance().count("OnToken") >= tokens && Recorder::instance().count("OnUser") >= users;
    }));
    const std::size_t logConnections = silentLog.connectionCount();
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    std::printf("[ figures  ] %zu frames; descriptors open apart from the services: %zu after Init, at most %zu; "
                "resident memory %.1f MiB after Init, at most %.1f MiB; %zu connections to the log service\n",
                frames, descriptorsAfterInit, mostDescriptors, residentAfterInit / 1048576.0, mostResident / 1048576.0,
                logConnections);
    EXPECT_LT(mostDescriptors, 64u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // An instrumented build keeps freed memory aside for a while: the bound holds for the real library.
    EXPECT_LT(mostResident - residentAfterInit, 64u * 1024u * 1024u) << "memory grew while the log service hung";
#endif
}

LIFETIME_SCENARIO(TransportHoldings, ManyShortSessionsLeaveNoSocketInCloseWait) {
    Platform platform;
    const std::set<int> servers = {platform.service().httpPort(), platform.service().httpsPort()};
    const OrlixPCCallback table = exports_test::minimalCallbacks();
#if defined(__SANITIZE_ADDRESS__)
    // An instrumented session is many times slower; a few dozen still show what piles up.
    constexpr int kSessions = 50;
#else
    constexpr int kSessions = 1000;
#endif
    const auto start = Clock::now();
    for (int n = 1; n <= kSessions; ++n) {
        exports_test::initAndComplete(platform, table);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(OrlixPC_UnInit(), 0) << "session " << n;
        // The platform's record of every request would grow with each session.
        platform.service().clearRequests();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The service closes every connection kept open; the library, no longer initialised, is not
    // sending anything that would make it look at them.
    platform.service().closeIdleConnections();
    const auto guard = Clock::now() + 60s;
    while (platform.service().idleConnections() > 0 && Clock::now() < guard) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(platform.service().idleConnections(), 0u);
    const auto closed = Clock::now();
    std::size_t left = orlix::test::ownClientSockets(servers, orlix::test::TcpState::closeWait);
    const std::size_t atClose = left;
    while (left > 0 && Clock::now() < closed + 5s) {
        std::this_thread::sleep_for(20ms);
        left = orlix::test::ownClientSockets(servers, orlix::test::TcpState::closeWait);
    }
    std::printf("[ figures  ] %d sessions in %.1f s; %zu sockets in CLOSE_WAIT when the service closed its idle "
                "connections, %zu of them 5 s later\n",
                kSessions, seconds, atClose, left);
    EXPECT_EQ(left, 0u) << "sockets still in CLOSE_WAIT 5 s after the service closed them";
}

}  // namespace
}  // namespace lifetime_test
