// A game that sets a stat and reads it back in the same frame: the service stores what the game set
// last and the read answers it, against a healthy stats service and one that answers late. The
// sanitizer builds are many times slower: there the forty late writes check the order they arrive in
// and that each ends once, not that every one beats its deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// The values of the stat's writes, in the order they began to arrive at the service.
std::vector<int> writesReceived(Platform& platform) {
    const std::string path = platform.stats->path(Platform::kMemberNo, kStat);
    std::vector<std::pair<std::uint64_t, int>> writes;
    for (const auto& request : platform.requestsTo(path)) {
        if (request.method != "POST") continue;
        const std::size_t colon = request.body.find(':');
        writes.emplace_back(request.arrival,
                            colon == std::string::npos ? -1 : std::atoi(request.body.c_str() + colon + 1));
    }
    std::sort(writes.begin(), writes.end());
    std::vector<int> values;
    for (const auto& write : writes) values.push_back(write.second);
    return values;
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

// Forty writes of one stat, one every 5 ms, while the service answers each 1.5 s after it came: each
// starts once the one before was sent, not answered, so all beat their deadlines.
ORLIX_SCENARIO(StatOrder, FortySetStatsToAServiceAnswering1500MsLateArriveInOrder) {
    StatSession session(1500ms);
    if (::testing::Test::HasFatalFailure()) return;
    Platform& platform = session.platform;
    constexpr int kWrites = 40;
    const auto start = Clock::now();
    for (int i = 1; i <= kWrites; ++i) {
        ASSERT_EQ(OrlixPC_SetStat(kStat, i), 0);
        OrlixPC_RunCallback();
        std::this_thread::sleep_until(start + i * 5ms);
    }
    ASSERT_TRUE(exports_test::pumpUntil([&] { return setStatOutcomes().total() >= kWrites; }, 60s))
        << "a SetStat never got its callback";
    const Outcomes outcomes = setStatOutcomes();
    const std::vector<int> arrived = writesReceived(platform);
    figures("forty SetStats of one stat, the service answering in 1.5 s: " + std::to_string(outcomes.answered) +
            " answered, " + std::to_string(outcomes.failed) + " failed, " + std::to_string(arrived.size()) +
            " arrived, " + std::to_string(stored(platform)) + " stored, in " + std::to_string(secondsSince(start)) +
            " s");
    EXPECT_EQ(outcomes.total(), static_cast<std::size_t>(kWrites)) << "a SetStat got more than one callback";
    // In the order they were made, whatever arrived.
    std::vector<int> inOrder = arrived;
    std::sort(inOrder.begin(), inOrder.end());
    EXPECT_EQ(arrived, inOrder);
    if (!arrived.empty()) {
        EXPECT_EQ(stored(platform), arrived.back());
    }
    if (kTimed) {
        EXPECT_EQ(outcomes.answered, static_cast<std::size_t>(kWrites));
        EXPECT_EQ(arrived, oneTo(kWrites));
        EXPECT_EQ(stored(platform), kWrites);
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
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
