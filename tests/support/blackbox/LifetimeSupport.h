#pragma once
// What the lifetime suites share: answers the test holds back and lets go when it chooses (so that
// "the answer arrives after UnInit" or "after the process ended" happens every run, not by chance),
// a census of the process's threads by name, child processes run with their output collected, and a
// game that plays a session for a while and ends it, with what it left behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Harness.h"
#include "support/ChildProcess.h"
#include "sim/platform/PlatformService.h"

namespace lifetime_test {

using namespace std::chrono_literals;

// The routes of the platform whose answers can be held.
namespace route {
inline const std::string serverConfig = "server-config";
inline const std::string policy = "policy";
inline const std::string member = "member";
inline const std::string shutdown = "shutdown";
inline const std::string stats = "stats";
inline const std::string achievements = "achievements";
inline const std::string ranks = "ranks";
inline const std::string customEvent = "custom-event";
}  // namespace route

// Held answers. A request that arrives while its route is held waits, on its server thread, until the
// test releases the ticket that was current when it arrived (or releases everything for good). Every
// arrival is counted per route, so the test waits for "the request is at the server" as a condition.
class HeldAnswers {
public:
    ~HeldAnswers() { releaseForGood(); }

    // From now on, requests arriving at these routes are held under this ticket; others are answered.
    void holdNext(std::uint64_t ticket, std::set<std::string> routes);
    // Lets every answer held under a ticket up to and including this one go.
    void release(std::uint64_t upToTicket);
    // Lets everything go, now and later (nothing is held any more).
    void releaseForGood();

    // Waits (a generous deadline that only guards against hangs) until count requests arrived at the
    // route since the start; false on the deadline.
    bool waitForArrivals(const std::string& route, std::size_t count) const;
    std::size_t arrivals(const std::string& route) const;
    // Answers that were held and have been let go (their handlers returned).
    std::size_t answeredAfterHold() const;

    // For a route's script: counts the arrival, waits while held, then answers reply.
    sim::Reply pass(const std::string& route, sim::Reply reply);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t ticket_ = 0;
    std::set<std::string> held_;
    std::uint64_t released_ = 0;
    bool forGood_ = false;
    std::map<std::string, std::size_t> arrivals_;
    std::size_t answeredAfterHold_ = 0;
};

// Scripts the initialisation and service routes of the platform (configuration, policy, member,
// shutdown, stats, achievements, ranks, custom events) with good answers that pass through held.
void installHeldRoutes(exports_test::Platform& platform, const std::shared_ptr<HeldAnswers>& held,
                       const std::string& httpUrl);

// The names (/proc/self/task/<tid>/comm) of the process's threads; one entry per thread.
std::vector<std::string> threadNames();
std::size_t countNamed(const std::vector<std::string>& names, const std::string& name);
// How often text occurs in the log file of the platform's scratch folder (the library writes every
// line through at once).
std::size_t countInLog(const exports_test::Platform& platform, const std::string& text);

// Names the calling thread. Threads started by a thread take its name at their start (Linux), which
// tells the threads a call started apart from those that were there before.
void nameThisThread(const char* name);

// Child processes with their output collected (shared with the other scenario suites).
using orlix::test::ChildResult;
using orlix::test::runChild;
using orlix::test::runChildInteractive;

// Runs the disabled test `Suite.DISABLED_Name` of this executable in a child, with extra arguments
// (and variables added to the environment). deadline: only against hangs; zero for the usual one.
ChildResult runScenario(const std::string& suiteAndName, const std::vector<std::string>& extraArguments = {},
                        const std::string& directory = {},
                        const std::map<std::string, std::string>& extraEnvironment = {},
                        std::chrono::seconds deadline = std::chrono::seconds(0));

// True when a sanitizer reported anything in this output.
bool sanitizerSpoke(const std::string& output);

// Runs the scenario in a child and fails the calling test unless the child passed, exited with 0 and
// no sanitizer spoke; the child's "[ figures  ]" lines are shown either way. Answers the child's run.
ChildResult expectScenario(const std::string& suiteAndName, const std::vector<std::string>& extraArguments = {},
                           const std::map<std::string, std::string>& extraEnvironment = {});
// The same check of a scenario's run made elsewhere (several run side by side, each on a thread of its
// own, are checked on the test's thread).
void expectScenarioPassed(const std::string& suiteAndName, const ChildResult& result);

// ---- A session played for a while in the game of exit_game.cpp, then ended ----------------------------

// The longest UnInit may take, and the longest the process may take to end after the game's last line.
// Waiting for a hung service would last until the last report's 5 s deadline. UnInit writes the
// unsent file (a sync to the disk) and joins the report task's workers: a few milliseconds, 0.3 s
// with every processor busy and the disk shared. The end adds the exit's grace of 1 s in all for a
// last report in flight: 1.3 s at the most so far.
inline constexpr std::chrono::milliseconds kUnInitBound{2500};
inline constexpr std::chrono::milliseconds kEndBound{3000};

// One way for the game to end.
struct GameEnd {
    const char* mode;      // the game's mode (exit_game.cpp)
    const char* lastLine;  // the line it prints last before its process ends
    bool timesUnInit;      // it calls OrlixPC_UnInit and prints what it took
};
inline constexpr GameEnd kEndWithUnInit{"play-uninit", "returning\n", true};

// What a game's run came to.
struct GameRun {
    ChildResult result;
    std::optional<std::chrono::steady_clock::duration> toEnd;  // from its last line to the end of its process
    std::optional<long long> unInitMicros;
};

std::string describe(const ChildResult& result);

// Runs the game (the program at gameProgram, from a copy in the scratch folder, where its popup store
// lands) against platform, ending as end says, under no umask at all (the library's files must be
// private whatever the game's umask), with extraEnvironment over the platform's. Once the game is
// signed in (OnInitComplete), beforeGo runs (the game waits meanwhile), then the game is told to end.
// deadline: only against hangs.
GameRun playAndEnd(exports_test::Platform& platform, const std::string& gameProgram, const GameEnd& end,
                   const std::function<void()>& beforeGo,
                   const std::map<std::string, std::string>& extraEnvironment = {},
                   std::chrono::seconds deadline = std::chrono::seconds(240));

// The game ended cleanly: exit code 0, no sanitizer report, its last line printed.
void expectCleanEnd(const GameRun& run);
// UnInit returned at once and the process ended soon after its last line: shown as figures, bounded in
// the plain build only.
void expectQuick(const GameRun& run, const GameEnd& end);

// The unsent play-time reports the library left anywhere under the platform's scratch folder (the data
// folder, or the home folder when the data folder's Unsent folder is not the player's own).
std::vector<std::filesystem::path> unsentReports(const exports_test::Platform& platform);
// The data folder's Unsent folder for the platform's environment (an address: "ETC").
std::filesystem::path unsentFolder(const exports_test::Platform& platform);
// A query parameter of a request, decoded; empty when it is missing.
std::string queryParam(const sim::RecordedRequest& request, const std::string& key);

// A scenario: the child's body (a disabled test, run only in the child) and the parent test that runs
// it. The library keeps process-wide state, so each scenario has a process of its own.
#define LIFETIME_SCENARIO(Suite, Name)                                                            \
    static void Suite##_##Name##_body();                                                          \
    TEST(Suite##Child, DISABLED_##Name) { Suite##_##Name##_body(); }                              \
    TEST(Suite, Name) { ::lifetime_test::expectScenario(#Suite "Child.DISABLED_" #Name); }        \
    static void Suite##_##Name##_body()

// Only the child's body of a scenario, for a parent test that checks more than the child's result.
#define LIFETIME_SCENARIO_BODY(Suite, Name)                                                       \
    static void Suite##_##Name##_body();                                                          \
    TEST(Suite##Child, DISABLED_##Name) { Suite##_##Name##_body(); }                              \
    static void Suite##_##Name##_body()

}  // namespace lifetime_test
