/*
 * Lets a test hold back a simulated platform's answers, then runs scenarios and a game as child
 * processes and judges how they ended. Route scripts pass each reply through one shared
 * HeldAnswers, where server threads sleep on a condition variable while the test's thread waits
 * for arrivals and releases tickets. Scenario runs re-execute this test binary, and their output
 * and exit status decide the result. A game run goes further: it waits for the game's prompt, runs
 * the caller's step, tells the game to end and times what follows, and the expect functions then
 * read the collected GameRun.
 */
#include "LifetimeSupport.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "sim/platform/AchievementRoutes.h"
#include "sim/platform/CustomLogRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/MemberRoutes.h"
#include "sim/platform/PolicyRoutes.h"
#include "sim/platform/ServerConfigRoutes.h"
#include "sim/platform/ShutdownRoutes.h"
#include "sim/platform/StatsRoutes.h"
#include "support/Timed.h"

namespace lifetime_test {
namespace fs = std::filesystem;

// The new route set replaces the old one, while requests already waiting keep the ticket they
// arrived under. Tickets must rise from call to call: after release(3), holding under ticket 3
// again holds nothing, because pass() finds released_ >= 3 at once.
void HeldAnswers::holdNext(std::uint64_t ticket, std::set<std::string> routes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket_ = ticket;
    held_ = std::move(routes);
}

void HeldAnswers::release(std::uint64_t upToTicket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark moves upwards only, so release(1) after release(2) changes nothing.
        if (upToTicket > released_) released_ = upToTicket;
    }
    changed_.notify_all();
}

void HeldAnswers::releaseForGood() {
    {
        // The flag is set under the mutex so that a waiter which has just tested its condition,
        // but is not asleep yet, cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        forGood_ = true;
    }
    changed_.notify_all();
}

// The count runs from the start and is not reset by holdNext: to wait for a route's second
// request, ask for 2.
bool HeldAnswers::waitForArrivals(const std::string& route, std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
        auto it = arrivals_.find(route);
        return it != arrivals_.end() && it->second >= count;
    });
}

std::size_t HeldAnswers::arrivals(const std::string& route) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = arrivals_.find(route);
    return it == arrivals_.end() ? 0 : it->second;
}

std::size_t HeldAnswers::answeredAfterHold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answeredAfterHold_;
}

// Counting the arrival and fixing its ticket happen under one lock, so a test that has seen the
// arrival knows which release frees it. Example: a request arrives under ticket 1, then
// holdNext(2) is called and another arrives; release(1) frees the first alone, and the second
// waits for release(2).
sim::Reply HeldAnswers::pass(const std::string& route, sim::Reply reply) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_[route];
    const bool held = !forGood_ && held_.count(route) > 0;
    // A copy, because holdNext may change ticket_ while this request sleeps.
    const std::uint64_t ticket = ticket_;
    // Wakes waitForArrivals before this thread goes to sleep itself; a held request would
    // otherwise go unnoticed until some later change.
    changed_.notify_all();
    if (!held) return reply;
    // The deadline only keeps a broken run from holding a server thread for ever.
    changed_.wait_for(lock, 60s, [&] { return forGood_ || released_ >= ticket; });
    // Counted with the lock held again, and also when the deadline ended the wait. The reply is
    // returned after this, so the count does not show that the client has received it.
    ++answeredAfterHold_;
    changed_.notify_all();
    return reply;
}

// The scripts capture held by value, so each shares ownership of it. The release in its destructor
// therefore runs once the last copy is gone: a test that merely drops its own pointer frees no
// waiting request.
void installHeldRoutes(exports_test::Platform& platform, const std::shared_ptr<HeldAnswers>& held,
                       const std::string& httpUrl) {
    auto addresses = sim::ServerConfigRoutes::allAddresses(httpUrl);
    // Must come before the body is built: it sends the library's log traffic to the simulated
    // platform.
    addresses["logs_tallyhub"] = httpUrl + exports_test::Platform::kLogPath;
    const std::string configBody = sim::ServerConfigRoutes::configBody(addresses);
    platform.serverConfig->setScript([held, configBody](const sim::RecordedRequest&) {
        return held->pass(route::serverConfig, sim::Reply::json(200, configBody));
    });
    platform.policy->setScript([held](const sim::RecordedRequest&) {
        return held->pass(route::policy, sim::Reply::json(200, sim::PolicyRoutes::kDefaultBody));
    });
    platform.member->setScript([held](const sim::RecordedRequest&) {
        return held->pass(route::member, sim::Reply::json(200, R"({"result":"000","value":{"member_no":)" +
                                                                   std::to_string(exports_test::Platform::kMemberNo) +
                                                                   R"(,"nickname":"player"}})"));
    });
    platform.shutdown->setScript([held](const sim::RecordedRequest&) {
        return held->pass(route::shutdown,
                          sim::Reply::json(200, R"({"code":0,"value":{"shutdown_user":false,"shutdown_time":0,)"
                                                R"("current_time":1700000000,"messages":[],"inadvance_minutes":[],)"
                                                R"("exposure_time":10}})"));
    });
    // The routes exist once their content does; the scripts below answer for them.
    platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    platform.stats->addStat(exports_test::Platform::kMemberNo, "deaths", sim::StatsRoutes::Stat{7});
    platform.achievements->addAchievement(exports_test::Platform::kMemberNo, "first",
                                          R"({"achievement_id":"first","value":3})");
    platform.leaderboards->addLeaderboard("weekly", {{exports_test::Platform::kMemberNo, 50, 1, "player", ""}});
    platform.stats->setScript([held](const sim::RecordedRequest& request) {
        // Fixed answers: a POST reports 8, yet a later read still reports 7, and a read names
        // "kills" whichever stat was asked for.
        if (request.method == "POST") {
            return held->pass(route::stats, sim::Reply::json(200, R"({"code":0,"value":{"current_value":8,)"
                                                                  R"("updated":true,"error_message":""}})"));
        }
        return held->pass(route::stats,
                          sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame",)"
                                                R"("stats_id":"kills"},"member_no":1001,"current_value":7,)"
                                                R"("updated_at":1700000000000}})"));
    });
    platform.achievements->setScript([held](const sim::RecordedRequest&) {
        // The list is empty although an achievement was added above; the ranks below are answered
        // the same way.
        return held->pass(route::achievements, sim::Reply::json(200, R"({"code":0,"value":[]})"));
    });
    platform.leaderboards->setScript([held](const sim::RecordedRequest&) {
        return held->pass(route::ranks, sim::Reply::json(200, R"({"code":0,"value":{"total_count":0,"list":[]}})"));
    });
    // Whatever reaches the log service counts as an arrival at the custom-event route, whichever
    // event it carries.
    platform.log->setScript([held](const sim::RecordedRequest&) {
        return held->pass(route::customEvent, sim::Reply::json(200, R"({"result":200})"));
    });
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    // An empty result means the listing could not be opened, since a running process has at least
    // one thread.
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread that ended between the listing and the read is gone: not counted.
        if (comm && std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Compares whole names. Linux keeps at most 15 characters of a thread's name, so a longer name
// matches nothing.
std::size_t countNamed(const std::vector<std::string>& names, const std::string& name) {
    std::size_t n = 0;
    for (const auto& each : names) n += each == name ? 1 : 0;
    return n;
}

// A name over 15 characters is refused by the call and the thread keeps its former name.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::size_t countInLog(const exports_test::Platform& platform, const std::string& text) {
    const std::string log = platform.logFileText();
    std::size_t n = 0;
    // Occurrences do not overlap: "aa" is found twice in "aaaa". The text must not be empty, or
    // the search would not advance.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

ChildResult runScenario(const std::string& suiteAndName, const std::vector<std::string>& extraArguments,
                        const std::string& directory, const std::map<std::string, std::string>& extraEnvironment,
                        std::chrono::seconds deadline) {
    // The link names the running binary whatever the working directory or the way it was started.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=" + suiteAndName, "--gtest_also_run_disabled_tests"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    // A longer run of the cycles (scripts/cycles.sh) gets a deadline to match: 100 ms a cycle.
    // Only against hangs: a sanitized run on a busy machine takes a few times its usual time.
    if (deadline.count() == 0) deadline = 300s;
    if (const char* cycles = std::getenv("ORLIX_LIFETIME_CYCLES")) {
        // Can only lengthen the deadline: 6000 cycles give 600 s, while 2000 give 200 s and leave
        // the usual 300 s in place. Text that is not a number counts as 0.
        deadline = std::max(deadline, std::chrono::seconds(std::atoll(cycles) / 10));
    }
    return runChild(args, directory, extraEnvironment, deadline);
}

// The output is searched because the exit code is not enough: UndefinedBehaviorSanitizer can print
// a "runtime error:" and let the program finish with 0. A scenario must not print one of these
// marks itself.
bool sanitizerSpoke(const std::string& output) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                             "ThreadSanitizer", "SUMMARY:"}) {
        if (output.find(mark) != std::string::npos) return true;
    }
    return false;
}

ChildResult expectScenario(const std::string& suiteAndName, const std::vector<std::string>& extraArguments,
                           const std::map<std::string, std::string>& extraEnvironment) {
    ChildResult result = runScenario(suiteAndName, extraArguments, {}, extraEnvironment);
    expectScenarioPassed(suiteAndName, result);
    return result;
}

void expectScenarioPassed(const std::string& suiteAndName, const ChildResult& result) {
    orlix::test::showFigures(result.output);
    // A filter that matches no test also exits with 0, but reports 0 tests passed. Asking for one
    // passed test catches a misspelt scenario name.
    const bool passed = result.output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0 && passed && !sanitizerSpoke(result.output))
        << "scenario " << suiteAndName << " failed:\n"
        << result.output;
}

// ---- A session played for a while ----------------------------------------------------------------------

std::string describe(const ChildResult& result) {
    if (WIFEXITED(result.status)) return "exit code " + std::to_string(WEXITSTATUS(result.status));
    if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
    return "status " + std::to_string(result.status);
}

GameRun playAndEnd(exports_test::Platform& platform, const std::string& gameProgram, const GameEnd& end,
                   const std::function<void()>& beforeGo, const std::map<std::string, std::string>& extraEnvironment,
                   std::chrono::seconds deadline) {
    using Clock = std::chrono::steady_clock;
    const fs::path game = fs::path(platform.scratch()) / "game" / "exit_game";
    fs::create_directories(game.parent_path());
    // Throws when the copy already exists, so each run needs a platform with a fresh scratch
    // folder.
    fs::copy_file(gameProgram, game);
    const OrlixPCConfig config = platform.config();
    GameRun run;
    bool told = false;
    std::optional<Clock::time_point> lastLine;
    // The leak check is off for the game: the last report may be in flight when it ends (see
    // exit_test.cpp).
    std::map<std::string, std::string> environment = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"ORLIX_GAME_UMASK", "0"}};
    // Replaces whole values: a caller that passes ASAN_OPTIONS must repeat detect_leaks=0 to keep
    // it.
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    run.result = runChildInteractive(
        {game.string(), end.mode, config.env, platform.scratch()}, environment,
        [&](const std::string& output) -> std::string {
            // Checked before the early return below, because the last line comes after the game
            // was told to go. The first sighting sets the time.
            if (!lastLine && output.find(end.lastLine) != std::string::npos) lastLine = Clock::now();
            if (told || output.find("waiting\n") == std::string::npos) return {};
            // Keeps beforeGo and the "go" to a single time, however often the output is looked at
            // again.
            told = true;
            beforeGo();
            return "go\n";
        },
        deadline);
    // Stays empty when the last line was not seen, which expectCleanEnd reports as a failure.
    if (lastLine) run.toEnd = Clock::now() - *lastLine;
    std::smatch took;
    // For example, "uninit took 1234 us" gives 1234; without such a line the value stays empty.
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

void expectQuick(const GameRun& run, const GameEnd& end) {
    if (end.timesUnInit) {
        // Ends this function on failure, which protects the dereferences of unInitMicros below.
        ASSERT_TRUE(run.unInitMicros.has_value()) << run.result.output;
        orlix::test::showFigures("[ figures  ] UnInit took " + std::to_string(*run.unInitMicros) + " us");
    }
    if (run.toEnd) {
        orlix::test::showFigures(
            "[ figures  ] the process ended " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*run.toEnd).count()) +
            " ms after its last line");
    }
    // The figures above are shown in any build; the bounds below apply to timed ones.
    if (!orlix::test::kTimed) return;
    if (end.timesUnInit) {
        EXPECT_LE(*run.unInitMicros, std::chrono::microseconds(kUnInitBound).count());
    }
    if (run.toEnd) {
        EXPECT_LE(*run.toEnd, kEndBound);
    }
}

std::vector<fs::path> unsentReports(const exports_test::Platform& platform) {
    std::vector<fs::path> found;
    // With an error code the walk does not throw: a folder that cannot be opened gives an empty
    // list, and an error on the way ends the walk with what was found so far.
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(platform.scratch()), error), last; it != last;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        if (name.rfind("Playtime_", 0) == 0) found.push_back(it->path());
    }
    return found;
}

// Only builds the path; the folder need not exist.
fs::path unsentFolder(const exports_test::Platform& platform) {
    return fs::path(platform.scratch()) / "data" / "ORLIXETC" / "Logs" / "Unsent";
}

// A missing parameter and one with an empty value look the same to the caller.
std::string queryParam(const sim::RecordedRequest& request, const std::string& key) {
    const auto found = request.params.find(key);
    return found == request.params.end() ? std::string() : found->second;
}

}  // namespace lifetime_test
