// A game that sets a stat every frame for a minute and reads it twice a second, against stats services
// of the test's own answering in 20 ms, 200 ms and 1 s, and against one that hangs. Whatever the rate, a
// stat has one write on its way and one waiting: every call is answered exactly once, within a few round
// trips of it, the SetStats not yet answered stay few, the writes reach the service in the order they
// were made and it ends holding the last value set. Against the hung service the memory stays flat, UnInit
// returns at once, and the last value still reaches the service once it answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Endpoints.h"
#include "support/ProcessCensus.h"
#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

constexpr auto kPlayed = 60s;
// A GetStat every this many frames: twice a second.
constexpr int kFramesPerRead = 30;
// What the machine may add to a call's round trips: the frame it waits to be pumped, the transport's
// and the handler threads' turns. Generous: a sanitizer build on a busy machine takes many times as long.
const Clock::duration kSlack = kTimed ? Clock::duration(3s) : Clock::duration(8s);
// The transport's deadline for a request.
constexpr Clock::duration kDeadline = 5s;

// What the game's thread saw: when each call was made, and each callback in the order it came. Written
// by the game's thread only (the callbacks run inside OrlixPC_RunCallback).
struct Tally {
    std::vector<Clock::time_point> setCalls;
    std::vector<int> setValues;
    std::vector<Clock::time_point> getCalls;
    std::vector<int> getAfterValue;  // the value of the stat's SetStat made just before the GetStat
    // OnSetStat, or OnError of a SetStat; the value an OnSetStat carried (-1 for an error).
    std::vector<Clock::time_point> setAnswers;
    std::vector<int> setAnswerValues;
    std::vector<Clock::time_point> getAnswers;
    std::vector<int> getAnswerValues;
    std::size_t setFailed = 0;
    std::size_t getFailed = 0;
    // Failed SetStats and GetStats with another result than the one a transport failure (its deadline
    // among them) gives.
    std::size_t failedOtherwise = 0;
    std::size_t otherErrors = 0;
    std::size_t refused = 0;  // calls answered with a result other than 0
    std::size_t mostUnanswered = 0;

    std::size_t unansweredSets() const { return setCalls.size() - setAnswers.size(); }
};

Tally g_tally;
OrlixPCCallback g_recorder;

void onSetStat(OrlixPCStatValue value) {
    g_tally.setAnswers.push_back(Clock::now());
    g_tally.setAnswerValues.push_back(value.currentValue);
    g_recorder.OnSetStat(value);
}

void onGetStat(OrlixPCStat stat) {
    g_tally.getAnswers.push_back(Clock::now());
    g_tally.getAnswerValues.push_back(stat.currentValue);
    g_recorder.OnGetStat(stat);
}

void onError(OrlixPCError error) {
    const bool statCall =
        error.functionType == ORLIX_PC_FUNC_SET_STAT || error.functionType == ORLIX_PC_FUNC_GET_STAT;
    if (statCall && (error.result != ORLIX_PC_RESULT_EXCEPTION || error.externalError != 0)) {
        ++g_tally.failedOtherwise;
    }
    if (error.functionType == ORLIX_PC_FUNC_SET_STAT) {
        g_tally.setAnswers.push_back(Clock::now());
        g_tally.setAnswerValues.push_back(-1);
        ++g_tally.setFailed;
    } else if (error.functionType == ORLIX_PC_FUNC_GET_STAT) {
        g_tally.getAnswers.push_back(Clock::now());
        g_tally.getAnswerValues.push_back(-1);
        ++g_tally.getFailed;
    } else {
        ++g_tally.otherErrors;
    }
    g_recorder.OnError(error);
}

// The recorder's table, with the stat callbacks and OnError tallied on their way to it.
OrlixPCCallback tallyingCallbacks() {
    g_recorder = exports_test::fullCallbacks();
    OrlixPCCallback table = g_recorder;
    table.OnSetStat = onSetStat;
    table.OnGetStat = onGetStat;
    table.OnError = onError;
    return table;
}

// The game: each frame sets every stat to the frame's number, and every kFramesPerRead frames reads the
// first. Before each frame it notes how many SetStats are still unanswered. frameDone(frame) runs after
// each frame's calls.
void play(const std::vector<std::string>& stats, const std::function<void(int)>& frameDone = {}) {
    int frame = 0;
    playFrames(kPlayed, [&] {
        g_tally.mostUnanswered = std::max(g_tally.mostUnanswered, g_tally.unansweredSets());
        ++frame;
        for (const auto& stat : stats) {
            g_tally.setCalls.push_back(Clock::now());
            g_tally.setValues.push_back(frame);
            if (OrlixPC_SetStat(stat.c_str(), frame) != 0) ++g_tally.refused;
        }
        if (frame % kFramesPerRead == 0) {
            g_tally.getCalls.push_back(Clock::now());
            g_tally.getAfterValue.push_back(frame);
            if (OrlixPC_GetStat(stats.front().c_str()) != 0) ++g_tally.refused;
        }
        if (frameDone) frameDone(frame);
    });
}

// Pumps until every call got its callback; false when the guard (only against hangs) passed first.
bool pumpUntilAllAnswered() {
    return exports_test::pumpUntil(
        [] {
            return g_tally.setAnswers.size() >= g_tally.setCalls.size() &&
                   g_tally.getAnswers.size() >= g_tally.getCalls.size();
        },
        120s);
}

// The calls a frame-paced game makes in `window`, of `perFrame` each frame.
std::size_t callsIn(Clock::duration window, std::size_t perFrame) {
    return perFrame * static_cast<std::size_t>(window / kFrame + 1);
}

// The longest time from a call to its callback, calls and callbacks matched in their order.
Clock::duration longestWait(const std::vector<Clock::time_point>& calls,
                            const std::vector<Clock::time_point>& answers) {
    Clock::duration longest{};
    for (std::size_t i = 0; i < std::min(calls.size(), answers.size()); ++i) {
        longest = std::max(longest, answers[i] - calls[i]);
    }
    return longest;
}

double inSeconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A minute of the frame game against a service whose every answer takes `answerMs`.
void playAgainstAnsweringService(int answerMs) {
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, kStat);
    LateStatService service(platform, answerMs, answerMs, 1, true);
    exports_test::initAndComplete(platform, tallyingCallbacks());
    if (::testing::Test::HasFatalFailure()) return;

    play({kStat});
    ASSERT_TRUE(pumpUntilAllAnswered()) << g_tally.unansweredSets() << " SetStats never answered";
    // Any callback past the one of each call would come within these frames.
    playFrames(500ms, [] {});

    // A call is answered within a few of the service's round trips. In an instrumented build on a
    // busy machine the writes ahead of it may each take up to the transport's deadline: the call is
    // then answered within two deadlines (the write on its way, then its own), as against a hung
    // service below.
    const Clock::duration window =
        kTimed ? 3 * std::chrono::milliseconds(answerMs) + kSlack
               : std::max<Clock::duration>(3 * std::chrono::milliseconds(answerMs), 2 * kDeadline) + kSlack;
    const Clock::duration setWait = longestWait(g_tally.setCalls, g_tally.setAnswers);
    const Clock::duration getWait = longestWait(g_tally.getCalls, g_tally.getAnswers);
    const std::vector<int> applied = service.applied();
    const int last = g_tally.setValues.back();
    figures("a stat set every frame for 60 s, read twice a second, the service answering in " +
            std::to_string(answerMs) + " ms: " + std::to_string(g_tally.setCalls.size()) + " SetStats, " +
            std::to_string(g_tally.setFailed) + " failed, at most " + std::to_string(g_tally.mostUnanswered) +
            " unanswered, the longest " + std::to_string(inSeconds(setWait)) + " s; " +
            std::to_string(g_tally.getCalls.size()) + " GetStats, " + std::to_string(g_tally.getFailed) +
            " failed, the longest " + std::to_string(inSeconds(getWait)) + " s; " +
            std::to_string(applied.size()) + " writes reached the service, the last " +
            std::to_string(applied.empty() ? -1 : applied.back()));

    EXPECT_EQ(g_tally.refused, 0u);
    EXPECT_EQ(g_tally.setAnswers.size(), g_tally.setCalls.size()) << "a SetStat got more than one callback";
    EXPECT_EQ(g_tally.getAnswers.size(), g_tally.getCalls.size()) << "a GetStat got more than one callback";
    if (kTimed) {
        EXPECT_EQ(g_tally.setFailed, 0u);
        EXPECT_EQ(g_tally.getFailed, 0u);
    } else {
        // An instrumented build on a busy machine can take longer than the transport's 5 s for a call
        // that waits behind the stat's writes: such a call may end by that deadline, and is then
        // answered as a transport failure, never as a refusal or an error of the service.
        EXPECT_EQ(g_tally.failedOtherwise, 0u) << "a call failed for another reason than the transport";
    }
    EXPECT_EQ(g_tally.otherErrors, 0u);
    EXPECT_LE(g_tally.mostUnanswered, callsIn(window, 1)) << "the SetStats not yet answered piled up";
    EXPECT_LE(setWait, window) << "a SetStat was answered " << inSeconds(setWait) << " s after its call";
    EXPECT_LE(getWait, window) << "a GetStat was answered " << inSeconds(getWait) << " s after its call";
    // Each answer carries what the service stored for its call's value or for a later one, never an
    // older one; a read reads at least what the SetStat made before it stored. A call that failed
    // (-1) is judged above.
    for (std::size_t i = 0; i < g_tally.setAnswerValues.size(); ++i) {
        if (g_tally.setAnswerValues[i] == -1 && !kTimed) continue;
        ASSERT_GE(g_tally.setAnswerValues[i], g_tally.setValues[i]) << "SetStat " << i;
    }
    for (std::size_t i = 0; i < g_tally.getAnswerValues.size(); ++i) {
        if (g_tally.getAnswerValues[i] == -1 && !kTimed) continue;
        ASSERT_GE(g_tally.getAnswerValues[i], g_tally.getAfterValue[i]) << "GetStat " << i;
    }
    EXPECT_TRUE(rising(applied)) << "the writes reached the service out of the order they were made";
    EXPECT_EQ(service.value(), last) << "the service does not hold the last value set";
    EXPECT_EQ(service.mostAtOnce(), 1);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

ORLIX_SCENARIO_WITHIN(FrameStats, AStatSetEveryFrameKeepsUpWithAServiceAnsweringIn20Ms, 400) {
    playAgainstAnsweringService(20);
}

ORLIX_SCENARIO_WITHIN(FrameStats, AStatSetEveryFrameKeepsUpWithAServiceAnsweringIn200Ms, 400) {
    playAgainstAnsweringService(200);
}

ORLIX_SCENARIO_WITHIN(FrameStats, AStatSetEveryFrameKeepsUpWithAServiceAnsweringIn1S, 400) {
    playAgainstAnsweringService(1000);
}

// Four stats set every frame for a minute while the stats service hangs (it holds every request until
// the transport gives it up at its deadline): every call is answered, with a time-out, within two
// deadlines of it; the SetStats not yet answered and the memory stay flat; UnInit returns at once; and
// once the service answers again, each stat's last value reaches it, after at most the write that was
// on its way and the one waiting.
ORLIX_SCENARIO_WITHIN(FrameStats, AStatSetEveryFrameAgainstAHungServiceStaysBoundedAndUnInitKeepsItsLastValue,
                      400) {
    const std::vector<std::string> stats = {"kills", "deaths", "wins", "level"};
    Platform platform;
    for (const auto& stat : stats) platform.stats->addStat(Platform::kMemberNo, stat);
    // Every failed call raises a remote event, which the platform (in this process) would record: the
    // events go where none is taken, so the heap holds what the game's process holds.
    const orlix::test::ClosedPort noLogHost;
    platform.setLogAddress(noLogHost.url() + Platform::kLogPath);
    exports_test::initAndComplete(platform, tallyingCallbacks());
    if (::testing::Test::HasFatalFailure()) return;
    auto hang = std::make_shared<sim::Hold>();
    hangStats(platform, hang);

    // The heap once the first deadlines have passed (every kind of wait has begun), and at the end.
    std::size_t heapEarly = 0;
    play(stats, [&](int frame) {
        if (frame == 15 * 60) heapEarly = orlix::test::heapInUseBytes();
    });
    const std::size_t heapLate = orlix::test::heapInUseBytes();
    std::vector<std::size_t> writesAtUnInit;
    for (const auto& stat : stats) writesAtUnInit.push_back(writesReceived(platform, stat).size());
    const std::size_t callbacksAtUnInit = g_tally.setAnswers.size() + g_tally.getAnswers.size();
    const std::size_t setCalls = g_tally.setCalls.size();
    const std::size_t getCalls = g_tally.getCalls.size();
    const std::size_t setsAnswered = g_tally.setAnswers.size();
    const auto uninitStart = Clock::now();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    const double uninitSeconds = secondsSince(uninitStart);

    // The service answers again: what the transport kept goes now.
    platform.stats->setScript({});
    hang->release();
    const int last = g_tally.setValues.back();
    const bool lastStored = exports_test::pumpUntil(
        [&] {
            for (const auto& stat : stats) {
                const std::vector<int> writes = writesReceived(platform, stat);
                if (writes.empty() || writes.back() != last) return false;
            }
            return true;
        },
        60s);

    const Clock::duration window = 2 * kDeadline + kSlack;
    const long heapGrowth = static_cast<long>(heapLate) - static_cast<long>(heapEarly);
    figures("four stats set every frame for 60 s against a hung service: " + std::to_string(setCalls) +
            " SetStats, " + std::to_string(setsAnswered) + " answered by UnInit, at most " +
            std::to_string(g_tally.mostUnanswered) + " unanswered; heap from 15 s to 60 s " +
            std::to_string(heapGrowth / 1024) + " KiB; UnInit took " + std::to_string(uninitSeconds) +
            " s; the last values " + (lastStored ? "reached" : "never reached") + " the service");

    EXPECT_EQ(g_tally.refused, 0u);
    EXPECT_LE(g_tally.mostUnanswered, callsIn(window, stats.size()))
        << "the SetStats not yet answered piled up";
    // Every call made before the last two deadlines was answered, each once.
    EXPECT_GE(setsAnswered + callsIn(window, stats.size()), setCalls);
    EXPECT_LE(setsAnswered, setCalls);
    EXPECT_LE(g_tally.getAnswers.size(), getCalls);
    EXPECT_EQ(g_tally.otherErrors, 0u);
    // After UnInit nothing reaches the game.
    EXPECT_EQ(g_tally.setAnswers.size() + g_tally.getAnswers.size(), callbacksAtUnInit);
    EXPECT_TRUE(lastStored) << "a stat's last value set before UnInit never reached the service";
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const std::vector<int> writes = writesReceived(platform, stats[i]);
        EXPECT_TRUE(rising(writes)) << stats[i];
        // The one on its way (should it not have arrived by UnInit) and the one waiting.
        EXPECT_LE(writes.size(), writesAtUnInit[i] + 2) << stats[i] << ": more than one write waited";
    }
    if (kTimed) {
        EXPECT_LT(uninitSeconds, 2.0) << "UnInit waited for the hung service";
        // Each waiting write was 2 KiB and more: four stats a frame for 45 s took over 20 MiB.
        if (heapEarly != 0) {
            EXPECT_LT(heapGrowth, 8l * 1024 * 1024) << "the memory grew with the calls";
        }
    }
}

}  // namespace
}  // namespace outage_test
