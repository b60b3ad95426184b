// A service of the platform hangs (it takes requests and answers none) while the game keeps asking it:
// the other services, the next session and the remote events must not wait behind it. Forty GetStats
// are more than the transport lets into one service at a time, so some of them wait in its queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/platform/BillingRoutes.h"
#include "sim/platform/GameRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/StatsRoutes.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

constexpr int kHungRequests = 40;
// Requests the transport lets into one service at a time.
constexpr std::size_t kServiceBound = 24;
// The longest a call or a new session's Init beside the hung services may take: waiting behind them
// lasts until their requests end, 4 to 5 s after they were made; unhindered, 0.3 s at the most here
// with every processor busy.
constexpr double kBesideHungSeconds = 2.5;

// GetStats of kHungRequests stats, each with a route of its own at the stats service.
void askStats(Platform& platform, const std::string& prefix) {
    for (int i = 0; i < kHungRequests; ++i) {
        const std::string id = prefix + std::to_string(i);
        platform.stats->addStat(Platform::kMemberNo, id);
        ASSERT_EQ(OrlixPC_GetStat(id.c_str()), 0);
    }
}

void askRanks() {
    for (int i = 0; i < kHungRequests; ++i) ASSERT_EQ(OrlixPC_GetRank(kLeaderboard, 1, 10, false), 0);
}

ORLIX_SCENARIO(HungService, RanksAndTheShopAreAnsweredWhileStatsHang) {
    Platform platform;
    sim::BillingRoutes::install(platform.service(), "mygame", "outage-prefix-00019", "outage-iv-000016");
    platform.leaderboards->addLeaderboard(kLeaderboard, {{Platform::kMemberNo, 50, 1, "player", ""}});
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    auto hang = std::make_shared<sim::Hold>();
    hangStats(platform, hang);

    askStats(platform, "stat-");
    if (::testing::Test::HasFatalFailure()) return;
    // The service holds what the transport let through; the wait only bounds a transport that lets
    // nothing through.
    hang->waitForHeld(1, 3s);
    const auto asked = Clock::now();
    ASSERT_EQ(OrlixPC_GetRank(kLeaderboard, 1, 10, false), 0);
    // A synchronous export, made while the stats still hang: its request is the shop's own.
    const auto shopStart = Clock::now();
    const int shop = OrlixPC_IAPInit("outage-shop-key");
    const double shopSeconds = secondsSince(shopStart);
    Outcomes ranks;
    exports_test::pumpUntil(
        [&] { return (ranks = outcomesOf("OnGetRank", ORLIX_PC_FUNC_GET_RANK)).total() > 0; }, 30s);
    const double rankSeconds = secondsSince(asked);
    figures("stats hung; " + std::to_string(hang->arrivals()) + " of " + std::to_string(kHungRequests) +
            " GetStats reached the service; GetRank " + (ranks.answered ? "answered" : "failed") + " after " +
            std::to_string(rankSeconds) + " s; OrlixPC_IAPInit answered " + std::to_string(shop) + " after " +
            std::to_string(shopSeconds) + " s");

    EXPECT_EQ(ranks.answered, 1u) << "GetRank waited behind the hung stats and failed";
    EXPECT_EQ(shop, 0) << "OrlixPC_IAPInit waited behind the hung stats";
    if (kTimed) {
        EXPECT_LE(rankSeconds, kBesideHungSeconds) << "GetRank waited behind the hung stats";
        EXPECT_LE(shopSeconds, kBesideHungSeconds) << "OrlixPC_IAPInit waited behind the hung stats";
    }
    hang->release();
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// UnInit while the services named hang with forty requests each, then a new session: its
// initialisation does not wait behind them.
void expectNewSessionAtOnce(bool ranksHangToo) {
    Platform platform;
    platform.leaderboards->addLeaderboard(kLeaderboard, {{Platform::kMemberNo, 50, 1, "player", ""}});
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    auto statsHang = std::make_shared<sim::Hold>();
    auto ranksHang = std::make_shared<sim::Hold>();
    hangStats(platform, statsHang);
    askStats(platform, "stat-");
    if (ranksHangToo) {
        hangRanks(platform, ranksHang);
        askRanks();
    }
    if (::testing::Test::HasFatalFailure()) return;
    // The services hold what the transport let through before the session ends; the wait only bounds
    // a transport that lets nothing through to one of them.
    statsHang->waitForHeld(1, 3s);
    if (ranksHangToo) ranksHang->waitForHeld(1, 3s);
    const auto uninitStart = Clock::now();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    const double uninitSeconds = secondsSince(uninitStart);

    const double initSeconds = initAndTime(platform.config());
    const bool complete = OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_INITIALIZED;
    figures(std::string("hung: stats") + (ranksHangToo ? " and ranks" : "") + ", " +
            std::to_string(statsHang->arrivals()) + " + " + std::to_string(ranksHang->arrivals()) +
            " requests reached them; UnInit took " + std::to_string(uninitSeconds) + " s; the next Init " +
            (complete ? "completed" : "failed") + " after " + std::to_string(initSeconds) + " s");
    EXPECT_TRUE(complete) << "the new session's initialisation waited behind the hung services and failed";
    if (kTimed) {
        EXPECT_LE(initSeconds, kBesideHungSeconds)
            << "the new session's initialisation waited behind the hung services";
    }
    statsHang->release();
    ranksHang->release();
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO(HungService, ANewSessionDoesNotWaitBehindHungStats) {
    expectNewSessionAtOnce(false);
}

ORLIX_SCENARIO(HungService, ANewSessionDoesNotWaitBehindHungStatsAndRanks) {
    expectNewSessionAtOnce(true);
}

// The stats requests of the ended session that reached the stats service.
std::size_t statsArrivals(Platform& platform, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& request : platform.service().requests()) {
        const std::string id = request.path.substr(request.path.rfind('/') + 1);
        n += request.path.rfind("/stats/", 0) == 0 && id.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// A session of a minute makes a play-time report at UnInit; a shorter one reports nothing, so that
// part is checked only when ORLIX_SCENARIO_MINUTE is set (a minute of real time).
bool playAMinute() {
    return std::getenv("ORLIX_SCENARIO_MINUTE") != nullptr;
}

ORLIX_SCENARIO(HungService, UnInitDropsTheRequestsStillWaiting) {
    Platform platform;
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    if (playAMinute()) exports_test::pumpUntil([] { return false; }, 61s);
    auto hang = std::make_shared<sim::Hold>();
    hangStats(platform, hang);
    askStats(platform, "held-");
    if (::testing::Test::HasFatalFailure()) return;
    // What the transport lets into the service arrives at once; the wait only bounds a transport that
    // lets fewer through.
    hang->waitForHeld(kServiceBound, 3s);
    const std::size_t heldAtUnInit = hang->held();
    const std::size_t reportsBefore = platform.requestsTo(sim::GameRoutes::kPath).size();
    const auto uninitStart = Clock::now();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    const double uninitSeconds = secondsSince(uninitStart);
    const std::size_t reportsAtUnInit = platform.requestsTo(sim::GameRoutes::kPath).size() - reportsBefore;
    // The service answers what it holds: a request the transport still had would go out now.
    hang->release();

    // A new session's GetStat goes through the same service queue as the old session's requests:
    // once it is answered, nothing of the old session is still on its way.
    platform.stats->setScript({});
    platform.stats->addStat(Platform::kMemberNo, "probe");
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t before = statOutcomes().total();
    ASSERT_EQ(OrlixPC_GetStat("probe"), 0);
    ASSERT_TRUE(exports_test::pumpUntil([&] { return statOutcomes().total() > before; }));
    const std::size_t arrived = statsArrivals(platform, "held-");
    // The remote events are no part of the session: neither those its GetStats raised nor UnInit's.
    const bool askedEvents = platform.waitForEvent("pcsdk.getstat.try", kHungRequests);
    const bool uninitEvent = platform.waitForEvent("pcsdk.uninit.success");
    figures(std::to_string(heldAtUnInit) + " GetStats held at UnInit, " + std::to_string(arrived) + " of " +
            std::to_string(kHungRequests) + " reached the stats service in all; their events " +
            (askedEvents ? "arrived" : "missing") + ", \"pcsdk.uninit.success\" " +
            (uninitEvent ? "arrived" : "missing") + "; UnInit took " + std::to_string(uninitSeconds) +
            " s and made play-time reports: " +
            (playAMinute() ? std::to_string(reportsAtUnInit)
                           : std::string("not checked (a session under a minute)")));
    EXPECT_LE(arrived, kServiceBound) << "requests waiting at UnInit were sent after it";
    EXPECT_TRUE(askedEvents) << "remote events of the GetStats were dropped with them";
    EXPECT_TRUE(uninitEvent) << "the remote event of UnInit was dropped";
    if (playAMinute()) {
        EXPECT_EQ(reportsAtUnInit, 1u) << "the final play-time report did not reach its service";
        // Its own queue: it waits behind nothing the hung service holds.
        if (kTimed) {
            EXPECT_LE(uninitSeconds, kBesideHungSeconds)
                << "the final play-time report waited behind the hung stats";
        }
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
