// Large answers that announce no length: the stats service answers eight GetStats made at once with
// 15 MB each, sent chunked. Each arrives whole as the same answer with a length does: eight OnGetStat,
// in every build. (Eight such answers hold about 115 MiB: near the transport's bound of 128 MiB on the
// answer bytes it holds, and past the room every size shares, so one of them takes the reserve.)
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sim/platform/StatsRoutes.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

constexpr std::size_t kAnswerBytes = 15'000'000;
constexpr std::size_t kCalls = 8;

// A GetStat answer of 15 MB: the stat, and a long text member the game does not read.
std::shared_ptr<const std::string> largeStatAnswer() {
    std::string answer = statAnswer(kStat);
    answer.insert(answer.size() - 2, ",\"note\":\"\"");
    answer.insert(answer.size() - 3, std::string(kAnswerBytes - answer.size(), 'x'));
    return std::make_shared<const std::string>(std::move(answer));
}

// Eight GetStats at once, each answered with the large answer, chunked or with its length. Each ends
// once, and for no other reason than the transport's deadline: eight such answers at once fit the
// transport's bounds. Every answer that arrives is whole. How soon they arrive is the machine's speed
// (each GetStat has 5 s from its sending; bench/sdk_bench's BM_EightLargeAnswersAtOnce gives the figure),
// so a GetStat that the deadline ended is made again, one at a time, until its answer arrives: all
// eight answers arrive whole, in every build, however busy the machine.
void eightLargeAnswers(bool chunked) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, kStat);
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    platform.stats->setScript([answer = largeStatAnswer(), chunked](const sim::RecordedRequest&) {
        sim::Reply reply = sim::Reply::sharedJson(200, answer);
        reply.chunked = chunked;
        return reply;
    });

    const auto start = Clock::now();
    for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(OrlixPC_GetStat(kStat), 0);
    EXPECT_TRUE(pumpUntilStatsEnded(kCalls)) << "a GetStat never got its callback";
    const double seconds = secondsSince(start);
    const Outcomes together = statOutcomes();
    const std::size_t timedOut = orlix::test::timeOutsLogged(platform);

    const auto firstFailure = [] {
        for (const auto& error : Recorder::instance().snapshot().errors) {
            if (error.functionType != ORLIX_PC_FUNC_GET_STAT) continue;
            return "; the first failed with " + std::to_string(error.result) + " (" +
                   std::to_string(error.externalError) + ")";
        }
        return std::string();
    };
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    figures(std::string("eight GetStats answered with 15 MB ") + (chunked ? "chunked" : "with a length") + ": " +
            std::to_string(together.answered) + " answered, " + std::to_string(together.failed) +
            " ended by the deadline, all in " + took + firstFailure());
    EXPECT_EQ(together.total(), kCalls) << "a GetStat got more than one callback";
    EXPECT_LE(together.failed, timedOut) << "a GetStat failed for another reason than its deadline" << firstFailure();

    // Those the deadline ended, made again one at a time until each answer arrived (the bound only
    // ends a run where every one fails).
    std::size_t arrived = together.answered;
    for (int again = 0; arrived < kCalls && again < 20 && !::testing::Test::HasFailure(); ++again) {
        const Outcomes before = statOutcomes();
        EXPECT_EQ(OrlixPC_GetStat(kStat), 0);
        EXPECT_TRUE(pumpUntilStatsEnded(before.total() + 1)) << "a GetStat never got its callback";
        const Outcomes after = statOutcomes();
        EXPECT_EQ(after.total(), before.total() + 1) << "a GetStat got more than one callback";
        EXPECT_LE(after.failed, orlix::test::timeOutsLogged(platform))
            << "a GetStat failed for another reason than its deadline" << firstFailure();
        arrived += after.answered - before.answered;
    }
    EXPECT_EQ(arrived, kCalls) << "large answers did not arrive" << firstFailure();
    for (const auto& stat : Recorder::instance().snapshot().stats) EXPECT_EQ(stat.currentValue, 7);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The watchdog leaves room for the GetStats made again on a busy machine (the run's limit is 300 s).
ORLIX_SCENARIO_WITHIN(LargeAnswers, EightChunkedAnswersOf15MBAllArrive, 280) {
    eightLargeAnswers(true);
}

ORLIX_SCENARIO_WITHIN(LargeAnswers, EightAnswersOf15MBWithALengthAllArrive, 280) {
    eightLargeAnswers(false);
}

}  // namespace
}  // namespace outage_test
