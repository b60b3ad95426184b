// What a game that quits right after its last calls can expect, in its own process: the game
// (tests/blackbox/lifetime/exit_game.cpp, run from a copy in the platform's scratch folder) sets a stat
// twice, the first set on its way to a stats service of this test that answers each set 0.3 s after it
// came (storing it then), stashes a custom event, and ends at once: UnInit and return from main, return
// from main without UnInit, or exit() from inside a game callback. Each way, the process's exit sends
// the set left waiting once the first has ended, and the service ends holding the second value. Against
// services that hang, the exit gives what it waits for one second in all: the process ends within
// 1.2 s of the return from main, and the play-time report's file stays. The sessions wait on real time
// (the hung case plays a minute, so that a play-time report is due at the end): each case is a test of
// its own, and they run side by side. Timing is asserted in the plain build only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/platform/Hold.h"
#include "tests/support/Timed.h"
#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

using Clock = std::chrono::steady_clock;

// The product's bound on a game's exit whatever the services do: its grace of 1 s, and a margin for
// the release of the session (the play time saved to disk) and the process's own end.
constexpr auto kExitBound = 1200ms;
// The service the product's promise names. The sanitizers' builds, which skip timed bounds, get a
// quicker one: the two sets still meet at the exit, with the margin those builds spend on their own
// slowness.
constexpr std::chrono::milliseconds kAnswerIn = orlix::test::kTimed ? 300ms : 100ms;

// The stats service of the test: a set is stored, and answered, kAnswerIn after it came; or, hung, never
// answered until the test lets it go. Reads are answered at once.
class StatService {
  public:
    StatService(exports_test::Platform& platform, std::shared_ptr<sim::Hold> hang)
        : state_(std::make_shared<State>()) {
        platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
        platform.stats->addStat(exports_test::Platform::kMemberNo, "deaths", sim::StatsRoutes::Stat{3});
        platform.stats->setScript([state = state_, hang](const sim::RecordedRequest& request) {
            const std::string statId = request.path.substr(request.path.rfind('/') + 1);
            if (request.method != "POST") {
                return sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame",)"
                                             R"("stats_id":")" +
                                                 statId +
                                                 R"("},"member_no":1001,)"
                                                 R"("current_value":3,"updated_at":1700000000000}})");
            }
            const std::size_t colon = request.body.find(':');
            const int value = colon == std::string::npos ? -1 : std::atoi(request.body.c_str() + colon + 1);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->arrived;
            }
            state->changed.notify_all();
            const sim::Reply answer =
                sim::Reply::json(200, R"({"code":0,"value":{"current_value":)" + std::to_string(value) +
                                          R"(,"updated":true,"error_message":""}})");
            if (hang) return sim::Reply::held(hang, answer);
            std::this_thread::sleep_for(kAnswerIn);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->stored.push_back(value);
            }
            return answer;
        });
    }

    // Waits (a deadline only against hangs) until count sets came.
    bool waitForSets(std::size_t count) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 60s, [&] { return state_->arrived >= count; });
    }
    // The values stored, in their order.
    std::vector<int> stored() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->stored;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
        std::vector<int> stored;
    };
    std::shared_ptr<State> state_;
};

struct Quit {
    const char* mode;  // exit_game.cpp's
    const char* how;
};

const Quit kQuits[] = {
    {"stat-uninit", "UnInit, then return from main"},
    {"stat-return", "return from main without UnInit"},
    {"stat-exit-in-callback", "exit() from inside a game callback"},
};

// Plays the mode against the platform as it stands; answers the run and the time from the game's
// "returning at" to the end of its process (nothing when the line is missing).
GameRun quit(exports_test::Platform& platform, const StatService& service, const char* mode,
             std::optional<Clock::duration>& toEnd,
             const std::map<std::string, std::string>& environment = {}) {
    const GameEnd end{mode, "returning at ", false};
    GameRun run = playAndEnd(
        platform, ORLIX_EXIT_GAME_LINKED, end,
        [&] { EXPECT_TRUE(service.waitForSets(1)) << "the first set"; }, environment);
    const Clock::time_point ended = Clock::now();
    std::smatch at;
    if (std::regex_search(run.result.output, at, std::regex("returning at ([0-9]+)"))) {
        toEnd = ended - Clock::time_point(std::chrono::nanoseconds(std::stoll(at[1])));
        orlix::test::showFigures(
            std::string("[ figures  ] ") + mode + ": the process ended " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*toEnd).count()) +
            " ms after the game's return");
    }
    return run;
}

TEST(QuitRightAfterTheLastSet, AServiceAnsweringIn300MsEndsHoldingTheLastValue) {
    for (const Quit& q : kQuits) {
        SCOPED_TRACE(q.how);
        exports_test::Platform platform;
        const StatService service(platform, nullptr);
        std::optional<Clock::duration> toEnd;
        const GameRun run = quit(platform, service, q.mode, toEnd);
        expectCleanEnd(run);
        ASSERT_TRUE(toEnd.has_value()) << run.result.output;
        EXPECT_EQ(service.stored(), (std::vector<int>{1, 2}))
            << "the set left waiting goes once the first ended, before the process ends";
        EXPECT_EQ(platform.log->customEventCount(), 1u) << "the custom event stashed at the end";
        if (orlix::test::kTimed) {
            EXPECT_LE(*toEnd, kExitBound);
        }
    }
}

// The stats, custom event and play-time services hang: the exit waits one second for them in all,
// and the play-time report's minute stays in its file.
TEST(QuitRightAfterTheLastSet, AgainstHungServicesTheProcessEndsWithinItsGraceAndKeepsTheMinutes) {
    exports_test::Platform platform;
    const auto hang = std::make_shared<sim::Hold>();
    const StatService service(platform, hang);
    platform.game->setScript([hang](const sim::RecordedRequest&) {
        return sim::Reply::held(hang, sim::Reply::json(200, R"({"code":0,"value":{"play_time":1}})"));
    });
    platform.log->setScript([hang](const sim::RecordedRequest&) {
        return sim::Reply::held(hang, sim::Reply::json(200, R"({"result":200})"));
    });
    std::optional<Clock::duration> toEnd;
    const GameRun run = quit(platform, service, "stat-uninit", toEnd, {{"ORLIX_GAME_PLAY_SECONDS", "61"}});
    hang->release();
    expectCleanEnd(run);
    ASSERT_TRUE(toEnd.has_value()) << run.result.output;
    if (orlix::test::kTimed) {
        EXPECT_LE(*toEnd, kExitBound);
    }
    EXPECT_TRUE(service.stored().empty());
    ASSERT_EQ(platform.requestsTo(sim::GameRoutes::kPath).size(), 1u) << "the last report, once";
    EXPECT_EQ(unsentReports(platform).size(), 1u) << "the minute played stays in its file";
}

}  // namespace
}  // namespace lifetime_test
