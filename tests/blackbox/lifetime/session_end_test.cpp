// The end of a session played for more than a minute, in a game's own process: the game
// (tests/blackbox/lifetime/exit_game.cpp, run from a copy in the platform's scratch folder, where its
// popup store lands) signs in against the simulated platform here, plays, and ends with OrlixPC_UnInit,
// by returning from main without it, or by exit() from inside a game callback; each with the play-time
// service answering, then with it hung. The end never waits on the network: UnInit returns at once,
// and the process ends within a second. No minute is lost: answered, the last report arrives once and
// no unsent file is left; hung, the minute is in an unsent-report file that carries the report's
// transaction id, private to the player (0600, in folders the library made 0700, whatever the game's
// umask), and never in an Unsent folder of another user's. With a report every minute and a service
// that answers after 5 s, the periodic report on its way at the end runs on: each minute is counted
// once, by the service or in an unsent file. Minutes pass in real time, so each way to end is a test of
// its own and they run side by side. Timing is asserted in the plain build only, and so is an answer
// within the exit's grace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpprest/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/platform/Hold.h"
#include "support/FileText.h"
#include "tests/support/FileMode.h"
#include "tests/support/Timed.h"
#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

namespace fs = std::filesystem;

// Played before the end: past the first whole minute of play.
constexpr auto kPlayed = 61s;

enum class End { uninit, returnFromMain, exitInCallback };

// Each way to end: the test's name, and how the game ends.
struct EndWay {
    const char* name;
    GameEnd game;
};

EndWay wayOf(End end) {
    switch (end) {
        case End::uninit: return {"UnInit", kEndWithUnInit};
        case End::returnFromMain: return {"ReturnFromMain", {"play-return", "returning\n", false}};
        case End::exitInCallback: return {"ExitInCallback", {"play-exit-in-callback", "exit in callback\n", false}};
    }
    return {"", {"", "", false}};
}

const char* nameOf(End end) { return wayOf(end).name; }

// The test's name says the way to end; so does its listing.
void PrintTo(End end, std::ostream* out) { *out << nameOf(end); }

GameRun playAndEnd(exports_test::Platform& platform, End end, const std::function<void()>& beforeGo) {
    return lifetime_test::playAndEnd(platform, ORLIX_EXIT_GAME_LINKED, wayOf(end).game, beforeGo);
}

void expectQuick(const GameRun& run, End end) { lifetime_test::expectQuick(run, wayOf(end).game); }

// Every folder under the scratch folder.
std::set<fs::path> foldersIn(const exports_test::Platform& platform) {
    std::set<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(platform.scratch()), error), last; it != last;
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) found.insert(it->path());
    }
    return found;
}

using orlix::test::modeOf;

class SessionEnd : public ::testing::TestWithParam<End> {};

TEST_P(SessionEnd, AfterAMinuteOfPlayNeverWaitsOnTheNetworkAndLosesNoMinute) {
    const End end = GetParam();
    for (const bool hung : {false, true}) {
        SCOPED_TRACE(hung ? "the play-time service hung" : "the play-time service answering");
        exports_test::Platform platform;
        platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
        auto hold = std::make_shared<sim::Hold>();
        if (hung) {
            platform.game->setScript([hold](const sim::RecordedRequest&) {
                return sim::Reply::held(hold, sim::Reply::json(200, R"({"code":0,"value":{"play_time":1}})"));
            });
        }
        // Another user's Unsent folder that everyone may write to, as in a data folder shared between
        // users: the report must not go there (root hands the folder to nobody).
        const bool foreignUnsent = hung && end == End::returnFromMain && ::geteuid() == 0;
        if (foreignUnsent) {
            fs::create_directories(unsentFolder(platform));
            ASSERT_EQ(::chown(unsentFolder(platform).c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(unsentFolder(platform).c_str(), 0777), 0);
        }
        fs::create_directories(fs::path(platform.scratch()) / "game");  // the test's own
        const std::set<fs::path> before = foldersIn(platform);
        const GameRun run = playAndEnd(platform, end, [] { std::this_thread::sleep_for(kPlayed); });
        // The held answers go to a game that has ended.
        hold->release();
        expectCleanEnd(run);
        expectQuick(run, end);
        for (const auto& folder : foldersIn(platform)) {
            if (before.count(folder) == 0) {
                EXPECT_EQ(modeOf(folder), 0700u) << "made by the library: " << folder;
            }
        }

        const auto reports = platform.requestsTo(sim::GameRoutes::kPath);
        ASSERT_EQ(reports.size(), 1u) << "the last report, once";
        EXPECT_EQ(queryParam(reports[0], "play_time"), "1");
        const auto unsent = unsentReports(platform);
        // Answered, the report's file goes with the answer. The exit grants the report on its way at
        // most its grace: in the instrumented builds the answer may come after it, and the report then
        // stays in its file (with its transaction id, checked below), never when the service took it.
        const bool answerLate = !hung && !orlix::test::kTimed && !unsent.empty();
        if (answerLate) {
            EXPECT_EQ(countInLog(platform, "report " + queryParam(reports[0], "transaction_id") + " of 1min accepted"),
                      0u)
                << "accepted, yet its file stays: " << platform.logFileText();
        }
        if (!hung && !answerLate) {
            EXPECT_TRUE(unsent.empty()) << unsent.front();
        } else {
            ASSERT_EQ(unsent.size(), 1u);
            EXPECT_TRUE(
                std::regex_match(unsent[0].filename().string(), std::regex(R"(Playtime_1001_[0-9]{13}\.json)")))
                << unsent[0];
            EXPECT_EQ(modeOf(unsent[0]), 0600u);
            if (foreignUnsent) {
                EXPECT_TRUE(fs::is_empty(unsentFolder(platform))) << "another user's folder is not written into";
                EXPECT_EQ(unsent[0].parent_path(), fs::path(platform.scratch()) / ".local/share/ORLIXETC-0/Logs/Unsent");
                EXPECT_EQ(countInLog(platform, "[Playtime] the folder " + unsentFolder(platform).string() +
                                                   " is not used for unsent reports (belongs to another user (uid 65534))"),
                          1u)
                    << platform.logFileText();
            } else {
                EXPECT_EQ(unsent[0].parent_path(), unsentFolder(platform));
            }
            const auto saved = web::json::value::parse(orlix::test::readFile(unsent[0].string()));
            EXPECT_EQ(saved.at("game_id").as_string(), "mygame");
            EXPECT_EQ(saved.at("playtime").as_integer(), 1);
            EXPECT_EQ(saved.at("member_no").as_number().to_uint64(), exports_test::Platform::kMemberNo);
            EXPECT_EQ(saved.at("transaction_id").as_string(), queryParam(reports[0], "transaction_id"))
                << "the platform's tools can tell the report it may have taken";
        }
        if (end == End::exitInCallback) {
            const std::string store = orlix::test::readFile(platform.scratch() + "/game/.orlix.popup.json");
            EXPECT_NE(store.find("\"1001-77\""), std::string::npos) << "the popup hidden before exit: " << store;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, SessionEnd, ::testing::Values(End::uninit, End::returnFromMain, End::exitInCallback),
                         [](const ::testing::TestParamInfo<End>& info) { return std::string(nameOf(info.param)); });

// A report every minute (as the game profile of the launcher data says) and a service that takes each
// report at once but answers only after 5 s, past the report's deadline: the session ends a second
// after the periodic report reached the service, 61 s into play. That report is not given up: it runs
// on, its minute in an unsent file with its transaction id, and no later report carries that minute
// again. The minutes the service took plus those in unsent files, counted once per transaction id, are
// the one whole minute played, whichever way the game ends.
class SessionEndPeriodic : public ::testing::TestWithParam<End> {};

TEST_P(SessionEndPeriodic, TheReportOnItsWayAtTheEndRunsOnAndEveryMinuteIsCountedOnce) {
    const End end = GetParam();
    exports_test::Platform platform({{"playtime_interval", "60"}, {"playtime_retry_interval", "60"}});
    platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    struct Taken {
        std::mutex mutex;
        std::condition_variable arrived;
        std::map<std::string, long long> minutes;  // transaction id to minutes
    };
    auto taken = std::make_shared<Taken>();
    platform.game->setScript([taken](const sim::RecordedRequest& request) {
        {
            std::lock_guard<std::mutex> lock(taken->mutex);
            taken->minutes[queryParam(request, "transaction_id")] += std::stoll(queryParam(request, "play_time"));
        }
        taken->arrived.notify_all();
        sim::Reply answer = sim::Reply::json(200, R"({"code":0,"value":{"play_time":1}})");
        answer.delay = 5s;
        return answer;
    });
    const GameRun run = playAndEnd(platform, end, [&] {
        std::unique_lock<std::mutex> lock(taken->mutex);
        ASSERT_TRUE(taken->arrived.wait_for(lock, 150s, [&] { return !taken->minutes.empty(); }))
            << "no periodic report";
        lock.unlock();
        std::this_thread::sleep_for(1s);
    });
    expectCleanEnd(run);
    expectQuick(run, end);

    std::map<std::string, long long> counted;
    {
        std::lock_guard<std::mutex> lock(taken->mutex);
        counted = taken->minutes;
    }
    const std::map<std::string, long long> reached = counted;
    for (const auto& file : unsentReports(platform)) {
        const auto saved = web::json::value::parse(orlix::test::readFile(file.string()));
        counted[saved.at("transaction_id").as_string()] = saved.at("playtime").as_integer();
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    long long minutes = 0;
    for (const auto& [id, each] : counted) minutes += each;
    EXPECT_EQ(minutes, 1) << reached.size() << " reports reached the service, " << unsentReports(platform).size()
                          << " unsent files\n" << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, SessionEndPeriodic,
                         ::testing::Values(End::uninit, End::returnFromMain, End::exitInCallback),
                         [](const ::testing::TestParamInfo<End>& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace lifetime_test
