// A service that answers megabytes while the game keeps asking it: the stats service answers every
// GetStat with 5 MB, one a frame, while the ranks are healthy and asked once a frame too. Every rank
// must still be answered, and the game's process must hold no more of the large answers than the
// transport's bound. How long a rank waits is a figure of bench/sdk_bench (BM_RankBesideMegabyteAnswers),
// not a bound here: the slowest takes 0.02 s here, 0.18 s with every processor busy, and 0.67 s with
// answers read whole and every service's handlers in one lane, a fault a slower machine would hide.
// The sanitizer builds play shorter and check only that every call ends in exactly one callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/StatsRoutes.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kAnswerBytes = 5 * kMiB;
// The transport's bound on the answer bytes it holds, and what else the play may add to the process
// (the two handlers' parses, curl's and the simulated platform's buffers).
constexpr std::size_t kAnswerBound = 128 * kMiB;
constexpr std::size_t kBeside = 64 * kMiB;

// A GetStat answer of 5 MB: the stat, and a long text member the game does not read.
std::shared_ptr<const std::string> largeStatAnswer() {
    std::string answer = statAnswer(kStat);
    const std::string note = ",\"note\":\"\"";
    answer.insert(answer.size() - 2, note);
    answer.insert(answer.size() - 3, std::string(kAnswerBytes - answer.size(), 'x'));
    return std::make_shared<const std::string>(std::move(answer));
}

// A rank page whose one entry carries the page asked for as its score: each answer names its call.
sim::Reply rankPageNamingItsCall(const sim::RecordedRequest& request) {
    const auto page = request.params.find("page_index");
    const std::string call = page == request.params.end() ? "0" : page->second;
    return sim::Reply::json(200, R"({"code":0,"value":{"total_count":1,"list":[{"user_id":"1001","score":)" + call +
                                     R"(,"rank":1,"user_name":"player","profile_image":""}]}})");
}

// A field of /proc/self/status in bytes ("VmHWM", the peak resident memory so far, or "VmRSS").
std::size_t statusBytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    std::size_t kib = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kib = std::strtoull(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib * 1024;
}

std::string megabytes(std::size_t bytes) {
    return std::to_string(bytes / kMiB) + " MiB";
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

ORLIX_SCENARIO(FairAnswers, EveryRankIsAnsweredWhileStatsAnswerMegabytes) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, kStat);
    platform.leaderboards->addLeaderboard(kLeaderboard, {{Platform::kMemberNo, 50, 1, "player", ""}});
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    platform.stats->setScript(
        [answer = largeStatAnswer()](const sim::RecordedRequest&) { return sim::Reply::sharedJson(200, answer); });
    platform.leaderboards->setScript(rankPageNamingItsCall);

    // When each GetRank was called (by its page, from 1) and when each OnGetRank ran, in its order.
    std::vector<Clock::time_point> called(1);
    std::vector<Clock::time_point> answered;
    Recorder::instance().onCall("OnGetRank", [&] { answered.push_back(Clock::now()); });

    const std::size_t residentBefore = statusBytes("VmRSS");
    const auto played = kTimed ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(3s);
    playFrames(played, [&] {
        EXPECT_EQ(OrlixPC_GetStat(kStat), 0);
        called.push_back(Clock::now());
        EXPECT_EQ(OrlixPC_GetRank(kLeaderboard, static_cast<unsigned>(called.size() - 1), 10, false), 0);
    });
    const std::size_t calls = called.size() - 1;

    Outcomes ranks;
    const bool ended = exports_test::pumpUntil(
        [&] {
            ranks = outcomesOf("OnGetRank", ORLIX_PC_FUNC_GET_RANK);
            return ranks.total() >= calls && statOutcomes().total() >= calls;
        },
        60s);
    EXPECT_TRUE(ended) << "a GetRank or GetStat never got its callback";
    const Outcomes stats = statOutcomes();
    EXPECT_EQ(ranks.total(), calls) << "a GetRank got more than one callback";
    EXPECT_EQ(stats.total(), calls) << "a GetStat got more than one callback";
    const std::size_t residentPeak = statusBytes("VmHWM");

    // Each answer's latency, from the call its page names.
    const exports_test::Received received = Recorder::instance().snapshot();
    std::vector<double> latencies;
    for (std::size_t i = 0; i < received.rankPages.size() && i < answered.size(); ++i) {
        const auto& page = received.rankPages[i].first;
        if (page.size() != 1 || page[0].score < 1 || static_cast<std::size_t>(page[0].score) > calls) {
            ADD_FAILURE() << "an answer names no call";
            continue;
        }
        latencies.push_back(std::chrono::duration<double>(answered[i] - called[page[0].score]).count());
    }
    std::string firstFailure;
    for (const auto& error : received.errors) {
        if (error.functionType != ORLIX_PC_FUNC_GET_RANK) continue;
        firstFailure = "; the first GetRank failed with " + std::to_string(error.result) + " (" +
                       std::to_string(error.externalError) + ")";
        break;
    }
    std::sort(latencies.begin(), latencies.end());
    const double most = latencies.empty() ? 0 : latencies.back();
    const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];

    // Once every answer has gone, the memory they took goes back.
    exports_test::pumpUntil([] { return false; }, 1s);
    const std::size_t residentAfter = statusBytes("VmRSS");
    figures("stats answering 5 MB to a GetStat a frame, a GetRank a frame: " + std::to_string(ranks.answered) +
            " of " + std::to_string(calls) + " GetRanks answered, latency max " + seconds(most) + ", p99 " +
            seconds(p99) + "; GetStats " + std::to_string(stats.answered) + " answered, " +
            std::to_string(stats.failed) + " failed; resident memory " + megabytes(residentBefore) +
            " before, peak " + megabytes(residentPeak) + ", " + megabytes(residentAfter) + " after" +
            firstFailure);
    if (kTimed) {
        EXPECT_EQ(ranks.answered, calls) << "GetRanks failed behind the large stats answers";
        EXPECT_LE(residentPeak, residentBefore + kAnswerBound + kBeside)
            << "the large answers took memory past the transport's bound";
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace
}  // namespace outage_test
