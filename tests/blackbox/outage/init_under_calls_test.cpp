// A game that calls a cheap export in a tight loop (hundreds of thousands of calls a second, each
// raising remote events): the other requests do not wait behind the events' work, while its
// initialisation runs and while every event fails as soon as it starts. How long the initialisation
// takes beside such a loop is a figure of bench/sdk_bench (BM_InitWhileTheGameCallsInATightLoop).
#include <gtest/gtest.h>

#include <string>

#include "support/PrivateHosts.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

ORLIX_SCENARIO(InitUnderCalls, InitCompletesWhileTheGameCallsGetSDKVersionInATightLoop) {
    Platform platform;
    OrlixPCConfig config = platform.config();
    // Errors only: the log file is not what is measured.
    config.logLevel = 2;
    const OrlixPCCallback table = exports_test::fullCallbacks();
    auto complete = [] {
        return Recorder::instance().count("OnInitComplete") > 0 ||
               OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_FAILED;
    };

    const auto start = Clock::now();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    // The loop ends with the initialisation, or after 5 s (10 s in the slow sanitizer builds). Init
    // behind the calls' events would wait as long as the game calls, so this catches it; completing
    // takes 0.06 s here, 0.3 s at a load of 25 on 8 processors. Not much longer: with no bound on
    // their events, more calls would take the machine's memory.
    const auto loopEnd = start + (kTimed ? 5s : 10s);
    std::size_t calls = 0;
    bool completeInLoop = false;
    while (!completeInLoop && Clock::now() < loopEnd) {
        for (int i = 0; i < 100; ++i) OrlixPC_GetSDKVersion();
        calls += 100;
        OrlixPC_RunCallback();
        completeInLoop = complete();
    }
    const double seconds = secondsSince(start);
    exports_test::pumpUntil(complete, 30s);
    const double afterLoop = secondsSince(start);
    figures(std::to_string(calls) + " OrlixPC_GetSDKVersion calls in " + std::to_string(seconds) +
            " s; Init " + (completeInLoop ? "completed within them" : "did not complete within them") +
            ", in state " + std::to_string(OrlixPC_GetInitState()) + " " + std::to_string(afterLoop) +
            " s after OrlixPC_Init");
    EXPECT_TRUE(completeInLoop) << "the initialisation waited while the game called";
    EXPECT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The log host's name does not exist: once its lookup has failed, each remote event ends as soon as
// it starts and gives its place back at once, so a game raising events as fast as it calls could
// keep the transport feeding events. A GetStat made in the middle of the loop is answered while the
// game goes on calling.
ORLIX_SCENARIO(InitUnderCalls, AGetStatIsAnsweredWhileEveryEventFailsAtOnce) {
    const char* const unknown = kUnknownLogName;
    orlix::test::DeadNameServer names(orlix::test::DeadNameServer::kLocalhostOnly, unknown);
    SKIP_WITHOUT_NAMESPACES(names);
    Platform platform;
    sendEventsToUnknownName(platform);
    OrlixPCConfig config = platform.config();
    config.logLevel = 2;
    ASSERT_LT(initAndTime(config), 30.0) << "the initialisation did not end";
    ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);

    // The loop ends with the GetStat's callback, or after 60 s: only against a hang.
    const auto start = Clock::now();
    const auto loopEnd = start + 60s;
    // The sanitizer builds call many times slower: fewer calls show the events failing there too.
    const std::size_t callsBeforeAsking = kTimed ? 100000 : 10000;
    std::size_t calls = 0;
    bool asked = false;
    bool answered = false;
    while (!answered && Clock::now() < loopEnd) {
        for (int i = 0; i < 100; ++i) OrlixPC_GetSDKVersion();
        calls += 100;
        // Asked once the events have been failing for a while: the name was looked up and refused.
        if (!asked && names.unknownNameLookups() > 0 && calls >= callsBeforeAsking) {
            ASSERT_EQ(OrlixPC_GetStat(kStat), 0);
            asked = true;
        }
        OrlixPC_RunCallback();
        answered = statOutcomes().total() > 0;
    }
    figures(std::to_string(calls) + " OrlixPC_GetSDKVersion calls in " + std::to_string(secondsSince(start)) +
            " s, their events to " + unknown + "; the GetStat " +
            (answered ? "answered within them" : "not answered within them"));
    EXPECT_TRUE(asked) << "the log host's name was never looked up: the scenario shows nothing";
    EXPECT_TRUE(answered) << "the GetStat waited while the game raised events that failed at once";
    EXPECT_EQ(statOutcomes().answered, statOutcomes().total()) << "the GetStat failed";
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
