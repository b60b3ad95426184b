// A game at 60 frames a second asking for stats while part of the platform is slow or hangs: the log
// path, a log host of its own, the stats service itself. What the game asks for is answered, the
// remote events keep up with a healthy log host, and a hung one is not flooded with connections.
// The sanitizer builds play shorter and check only that every GetStat ends in exactly one callback.
#include <gtest/gtest.h>

#include <string>

#include "support/Endpoints.h"
#include "support/LogHost.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

constexpr std::chrono::milliseconds playTime(std::chrono::seconds timed) {
    return kTimed ? std::chrono::milliseconds(timed) : std::chrono::milliseconds(3000);
}

// How long a GetStat may wait for its answer beside the hung log path. Behind the events that wait for
// it, a GetStat would wait for their 5 s deadline, or end unsent in its last second; unhindered, it is
// answered within milliseconds.
constexpr auto kAnswerWithin = 2500ms;

// What a game's play made: its GetStats, those of them made kAnswerWithin or more before the end, and
// the answers it had received when it stopped.
struct Played {
    std::size_t calls = 0;
    std::size_t callsLongBeforeTheEnd = 0;
    std::size_t answeredAtTheEnd = 0;
};

// Plays for `time`, with perFrame GetStats each frame.
Played playStats(std::chrono::milliseconds time, int perFrame) {
    Played played;
    const auto longBeforeTheEnd = Clock::now() + time - kAnswerWithin;
    playFrames(time, [&] {
        for (int i = 0; i < perFrame; ++i) {
            EXPECT_EQ(OrlixPC_GetStat(kStat), 0);
            ++played.calls;
        }
        if (Clock::now() < longBeforeTheEnd) played.callsLongBeforeTheEnd = played.calls;
    });
    played.answeredAtTheEnd = statOutcomes().answered;
    return played;
}

// Every GetStat ends in exactly one callback, whatever the platform did.
Outcomes expectEachEndedOnce(std::size_t calls) {
    EXPECT_TRUE(pumpUntilStatsEnded(calls)) << "a GetStat never got its callback";
    const Outcomes outcomes = statOutcomes();
    EXPECT_EQ(outcomes.total(), calls) << "a GetStat got more than one callback";
    return outcomes;
}

// An initialised session whose remote events go to a log host of their own, answering after a delay.
struct SessionWithLogHost {
    explicit SessionWithLogHost(std::chrono::milliseconds logAnswerDelay)
        : logHost(logAnswerDelay, kServerThreads) {
        platform.stats->addStat(Platform::kMemberNo, kStat);
        platform.setLogAddress(logHost.url());
        exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    }
    // First: it sets the process environment before any thread starts.
    Platform platform;
    orlix::test::LogHost logHost;
};

std::string share(std::size_t part, std::size_t whole) {
    return std::to_string(part) + " of " + std::to_string(whole);
}

ORLIX_SCENARIO(BusyPlatform, EveryStatIsAnsweredWhileTheLogPathHangs) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, kStat);
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    // The log service on the API host takes every event and answers none.
    auto hang = std::make_shared<sim::Hold>();
    platform.service().route("POST", Platform::kLogPath, [hang](const sim::RecordedRequest&) {
        return sim::Reply::held(hang, sim::Reply::json(200, "{}"));
    });

    const Played play = playStats(playTime(10s), 3);
    const std::size_t calls = play.calls;
    const Outcomes outcomes = expectEachEndedOnce(calls);
    figures("log path hung, three GetStats a frame: " + share(outcomes.answered, calls) + " answered, " +
            std::to_string(outcomes.failed) + " failed; when the game stopped, " +
            share(play.answeredAtTheEnd, play.callsLongBeforeTheEnd) +
            " GetStats made 2.5 s before were answered; " + std::to_string(hang->arrivals()) +
            " events reached the hung log path");
    if (kTimed) {
        EXPECT_EQ(outcomes.answered, calls) << "GetStats waited behind the hung log path";
        // Nor did the answered ones wait: every GetStat older than kAnswerWithin had its answer.
        EXPECT_GE(play.answeredAtTheEnd, play.callsLongBeforeTheEnd)
            << "GetStats waited behind the hung log path";
    }
    hang->release();
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO(BusyPlatform, NoEventIsDroppedWhileTheLogHostAnswersIn50Ms) {
    SessionWithLogHost session(50ms);
    if (::testing::Test::HasFatalFailure()) return;
    orlix::test::LogHost& logHost = session.logHost;

    // Each GetStat raises three events: "try" and "success" at the call, "pcsdk.onstat" at its answer.
    const std::size_t calls = playStats(playTime(10s), 1).calls;
    const Outcomes outcomes = expectEachEndedOnce(calls);
    const char* types[] = {"pcsdk.getstat.try", "pcsdk.getstat.success", "pcsdk.onstat"};
    std::size_t counts[3] = {};
    auto arrivedAll = [&] {
        const auto events = logHost.events();
        for (auto& count : counts) count = 0;
        for (const auto& event : events) {
            for (int i = 0; i < 3; ++i) counts[i] += event.type == types[i] ? 1 : 0;
        }
        return counts[0] >= calls && counts[1] >= calls && counts[2] >= outcomes.answered;
    };
    // Events still on their way arrive within their deadline; the wait only guards against hangs.
    const bool all = exports_test::pumpUntil(arrivedAll, 15s);
    figures("log host answering in 50 ms, one GetStat a frame: " + share(outcomes.answered, calls) +
            " answered; events received: try " + share(counts[0], calls) + ", success " +
            share(counts[1], calls) + ", onstat " + share(counts[2], outcomes.answered) + "; " +
            std::to_string(logHost.connectionCount()) + " connections to the log host");
    if (kTimed) {
        EXPECT_TRUE(all) << "remote events were dropped while the log host was healthy";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO(BusyPlatform, AStatsServiceAnsweringIn300MsKeepsUpWithAFrame) {
    // The remote events go to a log host of their own: every connection to the API host is a stats one.
    SessionWithLogHost session(0ms);
    if (::testing::Test::HasFatalFailure()) return;
    Platform& platform = session.platform;
    slowStats(platform, 300ms);

    const std::size_t connectionsBefore = platform.service().connectionCount();
    const std::size_t calls = playStats(playTime(10s), 1).calls;
    const Outcomes outcomes = expectEachEndedOnce(calls);
    const std::size_t connections = platform.service().connectionCount() - connectionsBefore;
    figures("stats answering in 0.3 s, one GetStat a frame: " + share(outcomes.answered, calls) +
            " answered, " + std::to_string(outcomes.failed) + " failed, over " + std::to_string(connections) +
            " new connections to the stats service");
    if (kTimed) {
        EXPECT_GE(outcomes.answered * 100, calls * 95) << "fewer than 95 % of the GetStats were answered";
        // A service queue has 24 requests in flight at most. The stand-in closes a connection idle for
        // 1 s, so the connections a lull leaves idle are opened again: up to as many again (a few
        // hundred when each request costs one).
        EXPECT_LE(connections, 48u) << "GetStats cost connections of their own";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO(BusyPlatform, ALogHostThatNeverAnswersGetsFewConnections) {
    Platform platform;
    orlix::test::SilentEndpoint silentLog;
    platform.stats->addStat(Platform::kMemberNo, kStat);
    platform.setLogAddress(silentLog.url() + Platform::kLogPath);
    const auto start = Clock::now();
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;

    const std::size_t calls = playStats(playTime(20s), 3).calls;
    const double seconds = secondsSince(start);
    const std::size_t connections = silentLog.connectionCount();
    const Outcomes outcomes = expectEachEndedOnce(calls);
    figures("log host never answering, three GetStats a frame for " + std::to_string(seconds) + " s: " +
            std::to_string(connections) + " connections to it (" + std::to_string(silentLog.bytesReceived()) +
            " bytes), " + share(outcomes.answered, calls) + " GetStats answered");
    if (kTimed) {
        EXPECT_LE(static_cast<double>(connections), seconds) << "more than one new connection a second";
        // The posts that wait for the log host take no connection a GetStat waits for.
        EXPECT_EQ(outcomes.answered, calls) << "GetStats waited behind the posts to the silent log host";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
