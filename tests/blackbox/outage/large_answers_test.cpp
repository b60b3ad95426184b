// Large answers that announce no length: the stats service answers eight GetStats made at once with
// 15 MB each, sent chunked. Each arrives as the same answer with a length does: eight OnGetStat, in
// every build. (Eight such answers hold about 115 MiB: near the transport's bound of 128 MiB on the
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

// Eight GetStats at once, each answered with the large answer, chunked or with its length.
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
    const Outcomes stats = statOutcomes();

    const exports_test::Received received = Recorder::instance().snapshot();
    std::string firstFailure;
    for (const auto& error : received.errors) {
        if (error.functionType != ORLIX_PC_FUNC_GET_STAT) continue;
        firstFailure = "; the first failed with " + std::to_string(error.result) + " (" +
                       std::to_string(error.externalError) + ")";
        break;
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.2f s", seconds);
    figures(std::string("eight GetStats answered with 15 MB ") + (chunked ? "chunked" : "with a length") + ": " +
            std::to_string(stats.answered) + " answered, " + std::to_string(stats.failed) + " failed, all in " +
            took + firstFailure);
    EXPECT_EQ(stats.answered, kCalls) << "large answers did not arrive" << firstFailure;
    EXPECT_EQ(stats.total(), kCalls) << "a GetStat got more than one callback";
    for (const auto& stat : received.stats) EXPECT_EQ(stat.currentValue, 7);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO(LargeAnswers, EightChunkedAnswersOf15MBAllArrive) {
    eightLargeAnswers(true);
}

ORLIX_SCENARIO(LargeAnswers, EightAnswersOf15MBWithALengthAllArrive) {
    eightLargeAnswers(false);
}

}  // namespace
}  // namespace outage_test
