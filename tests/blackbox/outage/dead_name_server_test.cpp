// A player whose name server never answers (offline, behind a captive portal, broken DNS): a lookup
// takes 10 s before it gives up. The library keeps its deadlines through a lookup, and nothing else
// waits for one: not a request to a host the hosts file knows, not UnInit, a new session or the end
// of the game. Each scenario runs in private mount and network namespaces of its child (root only;
// skipped where refused), with the simulated platform started inside them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/ChildProcess.h"
#include "support/PrivateHosts.h"
#include "support/ProcessCensus.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

// A name only the (dead) name server could answer.
constexpr const char* kLookedUpHost = "platform.orlix.test";
// The longest UnInit, a new session's Init or the end of the game may take while a lookup runs: a wait
// for the lookup lasts until it gives up, 10 s after it began (4.8 s still when UnInit comes 5.2 s
// in); unhindered, 0.15 s at the most here with every processor busy.
constexpr double kBesideALookupSeconds = 2.5;

// The platform's configuration with its API host named by a name that must be looked up.
struct LookedUpConfig {
    explicit LookedUpConfig(Platform& platform)
        : env(std::string(kLookedUpHost) + ":" + std::to_string(platform.service().httpsPort())),
          config(platform.config()) {
        config.env = env.c_str();
    }
    std::string env;
    OrlixPCConfig config;
};

ORLIX_SCENARIO(DeadNameServer, InitAgainstALookedUpHostFailsAtItsDeadline) {
    orlix::test::DeadNameServer names;
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    LookedUpConfig lookedUp(platform);

    const double seconds = initAndTime(lookedUp.config);
    const exports_test::Received received = Recorder::instance().snapshot();
    figures("Init against a host that must be looked up ended after " + std::to_string(seconds) +
            " s in state " + std::to_string(OrlixPC_GetInitState()) + "; " + std::to_string(names.queries()) +
            " queries reached the name server");
    ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_FAILED);
    ASSERT_EQ(received.errors.size(), 1u);
    EXPECT_EQ(received.errors[0].functionType, ORLIX_PC_FUNC_INIT);
    EXPECT_EQ(received.errors[0].result, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL);
    // Ends at about 4 s, with the scenario's processors busy too; held up by the lookup, it would end
    // with the lookup at 10 s.
    if (kTimed) {
        EXPECT_LE(seconds, 7.0) << "the request's deadline did not hold through its lookup";
    }
    // Ends the failed session (and answers 100: it was not initialised).
    OrlixPC_UnInit();
}

// Init against the looked-up host, then after `after` UnInit and a new session against localhost,
// which the hosts file knows: UnInit and the new session's initialisation wait for no lookup (the
// initialisation completes at once, as on a healthy platform).
void expectNewSessionAtOnceAfter(std::chrono::milliseconds after) {
    orlix::test::DeadNameServer names;
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    LookedUpConfig lookedUp(platform);
    const OrlixPCCallback table = exports_test::fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&lookedUp.config, &table), 0);
    exports_test::pumpUntil([] { return false; }, after);
    const auto uninitStart = Clock::now();
    // Ends the session, still initialising or failed by then (answering 100).
    OrlixPC_UnInit();
    const double uninitSeconds = secondsSince(uninitStart);

    const double seconds = initAndTime(platform.config());
    const bool complete = OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_INITIALIZED;
    figures("UnInit " + std::to_string(after.count()) + " ms after the Init against a looked-up host took " +
            std::to_string(uninitSeconds) + " s; the next Init against localhost " +
            (complete ? "completed" : "failed") + " after " + std::to_string(seconds) + " s");
    EXPECT_TRUE(complete) << "the new session's request waited behind the lookup and failed";
    if (kTimed) {
        EXPECT_LE(uninitSeconds, kBesideALookupSeconds) << "UnInit waited for the lookup";
        EXPECT_LE(seconds, kBesideALookupSeconds) << "the new session's request waited behind the lookup";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The lookup still runs: UnInit and the new session do not wait for it.
ORLIX_SCENARIO(DeadNameServer, UnInitDuringALookupThenANewSessionCompletesAtOnce) {
    expectNewSessionAtOnceAfter(300ms);
}

// The looked-up host's request is past its deadline, its lookup still running: a request to a host
// of the hosts file (the new session's) is answered at once.
ORLIX_SCENARIO(DeadNameServer, AKnownHostIsAnsweredWhileALookupOutlivesItsRequest) {
    expectNewSessionAtOnceAfter(5200ms);
}

// What the process runs and holds while twenty custom events wait for their end, the highest of
// regular samples.
struct Holdings {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t threadsBefore = 0;      // just before the first request
    std::size_t descriptorsBefore = 0;
};

// The descriptors apart from the servers', the fewer of two counts in a row: a count reads the kernel's
// table of TCP sockets, which can leave out a few of the servers' while connections come and go (a
// busy machine showed 15 at once), while what a lookup holds is in both.
std::size_t descriptorsHeld(const std::set<int>& servers) {
    const std::size_t first = orlix::test::descriptorsApartFromServers(servers);
    return std::min(first, orlix::test::descriptorsApartFromServers(servers));
}

Holdings holdingsWhileTwentyCustomEvents(const std::set<int>& servers) {
    constexpr std::size_t kRequests = 20;
    const std::size_t before = outcomesOf("OnSendCustomEvent", ORLIX_PC_FUNC_STASH_CUSTOM_EVENT).total();
    OrlixPCCustomEventParameter params[] = {{"stage", "1"}};
    Holdings most;
    most.threadsBefore = orlix::test::threadCount();
    most.descriptorsBefore = descriptorsHeld(servers);
    for (std::size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(OrlixPC_StashCustomEvent("outage", "names", "dead", 1.0f, params, 1), 0);
    }
    exports_test::pumpUntil(
        [&] {
            most.threads = std::max(most.threads, orlix::test::threadCount());
            most.descriptors = std::max(most.descriptors, descriptorsHeld(servers));
            return outcomesOf("OnSendCustomEvent", ORLIX_PC_FUNC_STASH_CUSTOM_EVENT).total() >=
                   before + kRequests;
        },
        60s);
    EXPECT_EQ(outcomesOf("OnSendCustomEvent", ORLIX_PC_FUNC_STASH_CUSTOM_EVENT).total(), before + kRequests)
        << "a custom event never got its callback";
    return most;
}

// Custom events go to the log host, with the remote events. A first session sends twenty to a host of
// the hosts file; the second sends twenty to a host that must be looked up. What the second holds
// beyond the first is the lookups' share.
ORLIX_SCENARIO(DeadNameServer, TwentyRequestsToALookedUpHostHoldFewThreadsAndDescriptors) {
    orlix::test::DeadNameServer names;
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    const std::set<int> servers = {platform.service().httpPort(), platform.service().httpsPort()};
    const std::string port = std::to_string(platform.service().httpPort());

    platform.setLogAddress("http://localhost:" + port + Platform::kLogPath);
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    const Holdings known = holdingsWhileTwentyCustomEvents(servers);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    platform.setLogAddress("http://logs.orlix.test:" + port + Platform::kLogPath);
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    const Holdings lookedUp = holdingsWhileTwentyCustomEvents(servers);
    const auto grown = [](std::size_t most, std::size_t before) { return most > before ? most - before : 0; };
    figures("twenty custom events: to a known host at most " + std::to_string(known.threads) + " threads and " +
            std::to_string(known.descriptors) + " descriptors (" + std::to_string(known.descriptorsBefore) +
            " before them); to a looked-up host at most " + std::to_string(lookedUp.threads) + " threads and " +
            std::to_string(lookedUp.descriptors) + " descriptors (" + std::to_string(lookedUp.threadsBefore) +
            " and " + std::to_string(lookedUp.descriptorsBefore) + " before them); " +
            std::to_string(names.queries()) + " queries reached the name server");
    if (kTimed) {
        // Measured from what the session held just before the requests. One lookup thread and its
        // resolver's sockets, not a thread and a socket or more per request: on a busy machine the
        // descriptors grow by up to 8 (the resolver's sockets and the process's other work), never 20.
        EXPECT_LE(grown(lookedUp.threads, lookedUp.threadsBefore), 2u) << "each lookup holds a thread of its own";
        EXPECT_LE(grown(lookedUp.descriptors, lookedUp.descriptorsBefore), 12u)
            << "each lookup holds descriptors of its own";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

#ifdef ORLIX_EXIT_GAME_LINKED
// The game (tests/blackbox/lifetime/exit_game.cpp) returns from main 0.3 s after Init against the
// looked-up host.
ORLIX_SCENARIO(DeadNameServer, AGameReturningFromMainDuringALookupEnds) {
    orlix::test::DeadNameServer names;
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    LookedUpConfig lookedUp(platform);
    Clock::time_point returning{};
    // A process still running at its end is by design never completed: no leak check at its exit.
    const orlix::test::ChildResult game = orlix::test::runChildInteractive(
        {ORLIX_EXIT_GAME_LINKED, "exit-in-lookup", lookedUp.env, platform.scratch()},
        {{"ASAN_OPTIONS", "detect_leaks=0"}},
        [&](const std::string& output) {
            if (returning == Clock::time_point{} && output.find("returning\n") != std::string::npos)
                returning = Clock::now();
            return std::string();
        },
        30s);
    const double seconds = secondsSince(returning);
    figures("the game returned from main 0.3 s into the lookup and ended " + std::to_string(seconds) +
            " s later");
    ASSERT_NE(returning, Clock::time_point{}) << game.output;
    EXPECT_FALSE(game.killed) << game.output;
    EXPECT_TRUE(WIFEXITED(game.status) && WEXITSTATUS(game.status) == 0) << game.output;
    if (kTimed) {
        EXPECT_LE(seconds, kBesideALookupSeconds) << "the end of the game waited for the lookup";
    }
}
#endif

}  // namespace
}  // namespace outage_test
