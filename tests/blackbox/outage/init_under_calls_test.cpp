// A game that calls a cheap export in a tight loop while its initialisation runs (hundreds of
// thousands of calls a second, each raising remote events): the initialisation's requests do not wait
// behind the events' work. Timed, so it runs with no other test beside it.
#include <gtest/gtest.h>

#include <string>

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
    // The loop ends with the initialisation, or after 1 s (10 s in the slow sanitizer builds): with no
    // bound on their events, more calls would take the machine's memory.
    const auto loopEnd = start + (kTimed ? 1s : 10s);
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
    if (kTimed) {
        EXPECT_LE(seconds, 0.1) << "the initialisation waited behind the calls' remote events";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
