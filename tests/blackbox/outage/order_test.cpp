// A game that sets a stat and reads it back in the same frame: the service stores what the game set
// last and the read answers it, against a healthy stats service, one that answers late and one that
// takes each write into effect a while after it arrived. A stat's writes take effect in the order the
// game made them: each is sent once the one before it was answered, and waiting so costs none of its
// own time; a SetStat made while another waits takes its place, the newest value going. UnInit keeps
// the last value set: it reaches the service once the write on its way has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

Outcomes setStatOutcomes() {
    return outcomesOf("OnSetStat", ORLIX_PC_FUNC_SET_STAT);
}

std::vector<int> oneTo(int last) {
    std::vector<int> values;
    for (int i = 1; i <= last; ++i) values.push_back(i);
    return values;
}

int stored(Platform& platform) {
    const auto stat = platform.stats->stat(Platform::kMemberNo, kStat);
    return stat ? static_cast<int>(stat->currentValue) : -1;
}

// An initialised session whose stats service knows the stat, answering late or not.
struct StatSession {
    explicit StatSession(std::chrono::milliseconds answerDelay = 0ms) {
        platform.stats->addStat(Platform::kMemberNo, kStat);
        platform.stats->setAnswerDelay(answerDelay);
        exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    }
    Platform platform;
};

ORLIX_SCENARIO(StatOrder, TwoSetStatsOfAStatInOneFrameStoreTheSecond) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    Platform& platform = session.platform;
    constexpr int kFrames = 50;
    std::vector<std::string> wrong;
    for (int frame = 0; frame < kFrames; ++frame) {
        const int second = 2 * frame + 2;
        ASSERT_EQ(OrlixPC_SetStat(kStat, second - 1), 0);
        ASSERT_EQ(OrlixPC_SetStat(kStat, second), 0);
        const std::size_t ended = 2 * static_cast<std::size_t>(frame + 1);
        ASSERT_TRUE(exports_test::pumpUntil([&] { return setStatOutcomes().total() >= ended; }))
            << "frame " << frame << ": a SetStat never got its callback";
        if (stored(platform) != second) {
            wrong.push_back("frame " + std::to_string(frame) + " stored " + std::to_string(stored(platform)));
        }
    }
    const Outcomes outcomes = setStatOutcomes();
    figures("two SetStats of one stat a frame for " + std::to_string(kFrames) + " frames: the second stored in " +
            std::to_string(kFrames - static_cast<int>(wrong.size())) + " of " + std::to_string(kFrames) +
            ", " + std::to_string(outcomes.answered) + " answered");
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(outcomes.answered, 2u * kFrames);
    EXPECT_EQ(writesReceived(platform), oneTo(2 * kFrames));
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Forty writes of one stat, one every 5 ms, to a service that takes each into effect and answers it
// 0.25 s after it came: every one is answered, none fails for the time it waited behind the others,
// and the service takes them one at a time, in the order they were made, the last one among them (a
// write made while another waited took its place).
ORLIX_SCENARIO_WITHIN(StatOrder, FortySetStatsToAServiceTakingEach250MsAreAllAnsweredAndTakenInOrder, 300) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    LateStatService service(session.platform, 250, 250);
    constexpr int kWrites = 40;
    const auto start = Clock::now();
    for (int i = 1; i <= kWrites; ++i) {
        ASSERT_EQ(OrlixPC_SetStat(kStat, i), 0);
        OrlixPC_RunCallback();
        std::this_thread::sleep_until(start + i * 5ms);
    }
    ASSERT_TRUE(exports_test::pumpUntil([&] { return setStatOutcomes().total() >= kWrites; }, 120s))
        << "a SetStat never got its callback";
    const Outcomes outcomes = setStatOutcomes();
    figures("forty SetStats of one stat, the service taking each in 0.25 s: " +
            std::to_string(outcomes.answered) + " answered, " + std::to_string(outcomes.failed) +
            " failed, at most " +
            std::to_string(service.mostAtOnce()) + " at the service at once, the last answered after " +
            std::to_string(secondsSince(start)) + " s");
    EXPECT_EQ(outcomes.total(), static_cast<std::size_t>(kWrites)) << "a SetStat got more than one callback";
    EXPECT_EQ(outcomes.answered, static_cast<std::size_t>(kWrites));
    const std::vector<int> applied = service.applied();
    EXPECT_TRUE(rising(applied)) << ::testing::PrintToString(applied);
    EXPECT_FALSE(applied.empty());
    if (!applied.empty()) {
        EXPECT_EQ(applied.back(), kWrites);
    }
    EXPECT_EQ(service.mostAtOnce(), 1);
    EXPECT_EQ(service.value(), kWrites);
    // Each OnSetStat carries what the service stored for its write, or for the write that took its
    // place: never an older value.
    const auto values = Recorder::instance().snapshot().statValues;
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_GE(values[i].currentValue, static_cast<int>(i) + 1) << i;
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Twenty bursts in which the game sets one stat thirty times, reading it back after each set, against
// a service that takes each write into effect 0 to 120 ms after it came (seeded): at the end of every
// burst the value in effect is the burst's last, and the writes took effect in the order they were
// made. Even bursts make all their calls in one frame, odd ones a set and a get a frame.
ORLIX_SCENARIO_WITHIN(StatOrder, ABurstOfSetStatsEachReadBackLeavesTheLastInEffect, 600) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    LateStatService service(session.platform, 0, 120, 20261217);
    constexpr int kBursts = 20;
    constexpr int kWrites = 30;
    std::vector<std::string> lost;
    std::vector<int> made;
    const auto start = Clock::now();
    for (int burst = 0; burst < kBursts; ++burst) {
        const bool overFrames = burst % 2 == 1;
        const std::size_t setsBefore = setStatOutcomes().total();
        const std::size_t getsBefore = statOutcomes().total();
        const int first = (burst + 1) * 100;
        for (int i = 0; i < kWrites; ++i) {
            made.push_back(first + i);
            ASSERT_EQ(OrlixPC_SetStat(kStat, first + i), 0);
            ASSERT_EQ(OrlixPC_GetStat(kStat), 0);
            if (overFrames) {
                OrlixPC_RunCallback();
                std::this_thread::sleep_for(kFrame);
            }
        }
        ASSERT_TRUE(exports_test::pumpUntil(
            [&] {
                return setStatOutcomes().total() >= setsBefore + kWrites &&
                       statOutcomes().total() >= getsBefore + kWrites;
            },
            120s))
            << "burst " << burst << ": a callback never came";
        const int last = first + kWrites - 1;
        if (service.value() != last) {
            lost.push_back("burst " + std::to_string(burst) + " ended with " +
                           std::to_string(service.value()) + " in effect, not " + std::to_string(last));
        }
    }
    const Outcomes sets = setStatOutcomes();
    const Outcomes gets = statOutcomes();
    figures(std::to_string(kBursts) + " bursts of " + std::to_string(kWrites) +
            " SetStats of one stat, each read back, at a service taking each in 0 to 120 ms: "
            "the last lost in " + std::to_string(lost.size()) + "; " + std::to_string(sets.answered) +
            " sets answered, " +
            std::to_string(sets.failed) + " failed; " + std::to_string(gets.answered) + " gets answered, " +
            std::to_string(gets.failed) + " failed; at most " + std::to_string(service.mostAtOnce()) +
            " writes at the service at once; " + std::to_string(secondsSince(start)) + " s");
    EXPECT_TRUE(lost.empty()) << lost.front();
    EXPECT_TRUE(rising(service.applied())) << ::testing::PrintToString(service.applied());
    EXPECT_EQ(service.mostAtOnce(), 1);
    EXPECT_EQ(sets.answered, made.size());
    EXPECT_EQ(sets.total(), made.size()) << "a SetStat got more than one callback";
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// UnInit while a stat's writes wait behind one that the service holds: they wait as one write, the
// last value, which is kept and goes once the held one is answered; none of the session's writes
// reaches the game afterwards, nor holds up the next session's write of the stat.
ORLIX_SCENARIO(StatOrder, UnInitKeepsTheLastSetStatWaitingBehindAHeldOne) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    Platform& platform = session.platform;
    auto hang = std::make_shared<sim::Hold>();
    hangStats(platform, hang);
    constexpr int kWrites = 10;
    for (int i = 1; i <= kWrites; ++i) ASSERT_EQ(OrlixPC_SetStat(kStat, i), 0);
    ASSERT_TRUE(hang->waitForHeld(1, 60s));
    // A transport that sends the next write before the first is answered shows it within a second.
    (void)hang->waitForArrivals(2, 1s);
    const auto uninitStart = Clock::now();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    const double uninitSeconds = secondsSince(uninitStart);
    // The service answers what it holds: the write that waited goes now.
    platform.stats->setScript({});
    hang->release();
    ASSERT_TRUE(exports_test::pumpUntil([&] { return writesReceived(platform).size() >= 2; }))
        << "the last value set never reached the service";

    // The new session's SetStat and GetStat of the stat go through the same queue and the same key as
    // the old session's writes: once they are answered, nothing of the old session is on its way.
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t setsBefore = setStatOutcomes().total();
    const std::size_t getsBefore = statOutcomes().total();
    ASSERT_EQ(OrlixPC_SetStat(kStat, 99), 0);
    ASSERT_EQ(OrlixPC_GetStat(kStat), 0);
    ASSERT_TRUE(exports_test::pumpUntil([&] {
        return setStatOutcomes().total() > setsBefore && statOutcomes().total() > getsBefore;
    }));
    const std::vector<int> arrived = writesReceived(platform);
    figures(std::to_string(kWrites) + " SetStats of one stat, the first held at UnInit: " +
            std::to_string(arrived.size()) +
            " writes reached the service in all, the next session's included; UnInit took " +
            std::to_string(uninitSeconds) + " s");
    EXPECT_EQ(arrived, (std::vector<int>{1, kWrites, 99}));
    EXPECT_EQ(setsBefore, 0u) << "a SetStat of the ended session reached the game";
    EXPECT_EQ(setStatOutcomes().total(), setsBefore + 1) << "a SetStat of the ended session reached the game";
    EXPECT_EQ(setStatOutcomes().answered, setsBefore + 1);
    EXPECT_EQ(stored(platform), 99);
    if (kTimed) {
        EXPECT_LT(uninitSeconds, 2.0) << "UnInit waited for the stat's writes";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// A SetStat made right before UnInit, while the stat's write before it is on its way to a service
// that takes 0.3 s: UnInit returns at once, and the service ends holding the value set last.
ORLIX_SCENARIO(StatOrder, ASetStatRightBeforeUnInitIsStoredBehindTheOneOnItsWay) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    LateStatService service(session.platform, 300, 300);
    ASSERT_EQ(OrlixPC_SetStat(kStat, 1), 0);
    ASSERT_TRUE(exports_test::pumpUntil([&] { return writesReceived(session.platform).size() >= 1; }));
    ASSERT_EQ(OrlixPC_SetStat(kStat, 2), 0);
    const auto uninitStart = Clock::now();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    const double uninitSeconds = secondsSince(uninitStart);
    // Long past both writes' round trips (0.3 s each); the wait only guards against a value never
    // stored.
    const bool stored = exports_test::pumpUntil([&] { return service.value() == 2; }, 30s);
    figures("SetStat right before UnInit behind one on its way: the service holds " +
            std::to_string(service.value()) + "; UnInit took " + std::to_string(uninitSeconds) + " s");
    EXPECT_TRUE(stored) << "the value set before UnInit never reached the service";
    EXPECT_EQ(service.applied(), (std::vector<int>{1, 2}));
    if (kTimed) {
        EXPECT_LT(uninitSeconds, 2.0) << "UnInit waited for the stat's writes";
    }
}

// SetStat then GetStat of the stat in one frame: the read answers what was set.
ORLIX_SCENARIO(StatOrder, AGetStatAfterASetStatInOneFrameReadsWhatWasSet) {
    StatSession session;
    if (::testing::Test::HasFatalFailure()) return;
    constexpr int kRounds = 20;
    std::vector<std::string> wrong;
    for (int round = 0; round < kRounds; ++round) {
        const int value = 100 + round;
        ASSERT_EQ(OrlixPC_SetStat(kStat, value), 0);
        ASSERT_EQ(OrlixPC_GetStat(kStat), 0);
        const std::size_t ended = static_cast<std::size_t>(round + 1);
        ASSERT_TRUE(exports_test::pumpUntil([&] {
            return statOutcomes().total() >= ended && setStatOutcomes().total() >= ended;
        })) << "round " << round << ": a callback never came";
        const auto received = Recorder::instance().snapshot();
        ASSERT_EQ(received.stats.size(), ended) << "round " << round << ": the GetStat failed";
        const int read = received.stats.back().currentValue;
        if (read != value) wrong.push_back("round " + std::to_string(round) + " read " + std::to_string(read));
    }
    figures("SetStat then GetStat of one stat in a frame: the value set read in " +
            std::to_string(kRounds - static_cast<int>(wrong.size())) + " of " + std::to_string(kRounds) + " rounds");
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
