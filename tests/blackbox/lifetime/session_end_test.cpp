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
// its own and they run side by side. Timing is asserted in the plain build only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/platform/Hold.h"
#include "support/FileText.h"
#include "support/Timed.h"
#include "tests/support/FileMode.h"
#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using orlix::test::kTimed;

// The longest UnInit may take, and the longest the process may take to end after the game's last line.
// Waiting for the hung service would last until the last report's 5 s deadline. UnInit writes the
// unsent file (a sync to the disk) and joins the report task's workers: a few milliseconds, 0.3 s
// with every processor busy and the disk shared. The end adds the exit's 0.5 s grace for a last
// report in flight: 0.8 s at the most so far.
constexpr auto kUnInitBound = 2500ms;
constexpr auto kEndBound = 3s;
// Played before the end: past the first whole minute of play.
constexpr auto kPlayed = 61s;

enum class End { uninit, returnFromMain, exitInCallback };

// Each way to end: the test's name, and the mode the game is run in.
struct EndWay {
    const char* name;
    const char* mode;
};

EndWay wayOf(End end) {
    switch (end) {
        case End::uninit: return {"UnInit", "play-uninit"};
        case End::returnFromMain: return {"ReturnFromMain", "play-return"};
        case End::exitInCallback: return {"ExitInCallback", "play-exit-in-callback"};
    }
    return {"", ""};
}

const char* nameOf(End end) { return wayOf(end).name; }
const char* modeOf(End end) { return wayOf(end).mode; }

// The test's name says the way to end; so does its listing.
void PrintTo(End end, std::ostream* out) { *out << nameOf(end); }

// What a game's run came to.
struct GameRun {
    ChildResult result;
    std::optional<Clock::duration> toEnd;  // from its last line to the end of its process
    std::optional<long long> unInitMicros;
};

std::string describe(const ChildResult& result) {
    if (WIFEXITED(result.status)) return "exit code " + std::to_string(WEXITSTATUS(result.status));
    if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
    return "status " + std::to_string(result.status);
}

// Runs the game in the mode of end against platform, from a copy in the scratch folder, under no umask
// at all (the library's files must be private whatever the game's umask). Once the game is signed in,
// beforeGo runs (the game waits meanwhile), then the game is told to end.
GameRun playAndEnd(exports_test::Platform& platform, End end, const std::function<void()>& beforeGo) {
    const fs::path game = fs::path(platform.scratch()) / "game" / "exit_game";
    fs::create_directories(game.parent_path());
    fs::copy_file(ORLIX_EXIT_GAME_LINKED, game);
    const OrlixPCConfig config = platform.config();
    GameRun run;
    bool told = false;
    std::optional<Clock::time_point> lastLine;
    // The leak check is off for the game: the last report may be in flight when it ends (see
    // exit_test.cpp).
    run.result = runChildInteractive(
        {game.string(), modeOf(end), config.env, platform.scratch()},
        {{"ASAN_OPTIONS", "detect_leaks=0"}, {"ORLIX_GAME_UMASK", "0"}},
        [&](const std::string& output) -> std::string {
            const char* last = end == End::exitInCallback ? "exit in callback\n" : "returning\n";
            if (!lastLine && output.find(last) != std::string::npos) lastLine = Clock::now();
            if (told || output.find("waiting\n") == std::string::npos) return {};
            told = true;
            beforeGo();
            return "go\n";
        },
        240s);
    if (lastLine) run.toEnd = Clock::now() - *lastLine;
    std::smatch took;
    if (std::regex_search(run.result.output, took, std::regex("uninit took ([0-9]+) us"))) {
        run.unInitMicros = std::stoll(took[1]);
    }
    return run;
}

void expectCleanEnd(const GameRun& run) {
    EXPECT_FALSE(run.result.killed) << "the game hung:\n" << run.result.output;
    EXPECT_TRUE(WIFEXITED(run.result.status) && WEXITSTATUS(run.result.status) == 0)
        << describe(run.result) << "\n" << run.result.output;
    EXPECT_FALSE(sanitizerSpoke(run.result.output)) << run.result.output;
    EXPECT_TRUE(run.toEnd.has_value()) << run.result.output;
}

void expectQuick(const GameRun& run, End end) {
    if (end == End::uninit) {
        ASSERT_TRUE(run.unInitMicros.has_value()) << run.result.output;
        orlix::test::showFigures("[ figures  ] UnInit took " + std::to_string(*run.unInitMicros) + " us");
    }
    if (run.toEnd) {
        orlix::test::showFigures("[ figures  ] the process ended " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*run.toEnd).count()) +
                                 " ms after its last line");
    }
    if (!kTimed) return;
    if (end == End::uninit) {
        EXPECT_LE(*run.unInitMicros, std::chrono::microseconds(kUnInitBound).count());
    }
    if (run.toEnd) {
        EXPECT_LE(*run.toEnd, kEndBound);
    }
}

// The unsent play-time reports the library left in the user's folders (the data folder, or the home
// folder when the data folder's Unsent folder is not the player's own).
std::vector<fs::path> unsentReports(const exports_test::Platform& platform) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(platform.scratch()), error), last; it != last;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("Playtime_", 0) == 0) found.push_back(it->path());
    }
    return found;
}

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

// The data folder's Unsent folder for the platform's environment (an address: "ETC").
fs::path unsentFolder(const exports_test::Platform& platform) {
    return fs::path(platform.scratch()) / "data" / "ORLIXETC" / "Logs" / "Unsent";
}

std::string param(const sim::RecordedRequest& request, const std::string& key) {
    const auto found = request.params.find(key);
    return found == request.params.end() ? std::string() : found->second;
}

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
        EXPECT_EQ(param(reports[0], "play_time"), "1");
        const auto unsent = unsentReports(platform);
        if (!hung) {
            EXPECT_TRUE(unsent.empty()) << unsent.front();
        } else {
            ASSERT_EQ(unsent.size(), 1u);
            EXPECT_TRUE(
                std::regex_match(unsent[0].filename().string(), std::regex(R"(Playtime_1001_[0-9]{13}\.json)")))
                << unsent[0];
            EXPECT_EQ(modeOf(unsent[0]), 0600u);
            if (foreignUnsent) {
                EXPECT_TRUE(fs::is_empty(unsentFolder(platform))) << "another user's folder is not written into";
                EXPECT_EQ(unsent[0].parent_path(), fs::path(platform.scratch()) / ".local/share/ORLIXETC/Logs/Unsent-0");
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
            EXPECT_EQ(saved.at("transaction_id").as_string(), param(reports[0], "transaction_id"))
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
            taken->minutes[param(request, "transaction_id")] += std::stoll(param(request, "play_time"));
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
