// The end of a game's process and the unload of the library, with a real session: the game (a child
// process, tests/blackbox/lifetime/exit_game.cpp) signs in against the simulated platform here, puts requests
// in flight whose answers this test holds back, and then exits or unloads the library in each way a
// game may. Each must end with exit code 0, within the deadline, and without a word from a sanitizer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

struct Case {
    const char* mode;
    std::set<std::string> held;  // the routes whose answers stay held while the game ends
    const char* lastLine;        // the game's last line before it ends
};

const std::set<std::string> kServices = {route::stats, route::achievements, route::ranks, route::customEvent};

std::string describe(const ChildResult& result) {
    if (WIFEXITED(result.status)) return "exit code " + std::to_string(WEXITSTATUS(result.status));
    if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
    return "status " + std::to_string(result.status);
}

// Runs the game in mode against a fresh platform; answers its run. For the unload modes the held
// answers are let go (and written) once the game has unloaded the library, and the game is told to
// go on.
ChildResult runGame(const std::string& program, const Case& c) {
    exports_test::Platform platform;
    auto held = std::make_shared<HeldAnswers>();
    installHeldRoutes(platform, held, platform.service().httpUrl());
    held->holdNext(1, c.held);
    const OrlixPCConfig config = platform.config();
    bool told = false;
    std::vector<std::string> args = {program, c.mode, config.env, platform.scratch(), ORLIX_SDK_LIBRARY};
    // A request still in flight when the process ends is, by design, never completed (nothing waits
    // for it, remote events included: the last ones of UnInit are usually still on their way), so its
    // task state is still allocated at exit and the leak checker would report exactly that. The leak
    // check is off for the game; everything else of the sanitizers stays on. Leaks of a session are
    // the cycles test's business, where nothing is in flight at the end.
    const std::map<std::string, std::string> environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    ChildResult result = runChildInteractive(
        args, environment,
        [&](const std::string& output) -> std::string {
            if (told || output.find("waiting\n") == std::string::npos) return {};
            told = true;
            for (const auto& r : c.held) EXPECT_TRUE(held->waitForArrivals(r, 1)) << r;
            held->release(1);
            // Written back before the game goes on: the late answers meet an unloaded library.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (held->answeredAfterHold() < c.held.size() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_EQ(held->answeredAfterHold(), c.held.size());
            return "go\n";
        },
        60s);
    // The held answers go to a game that has ended; the platform stops after them.
    held->releaseForGood();
    return result;
}

void expectCleanEnd(const std::string& program, const Case& c) {
    SCOPED_TRACE(std::string(program) + " " + c.mode);
    const ChildResult result = runGame(program, c);
    EXPECT_FALSE(result.killed) << "the game hung:\n" << result.output;
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0)
        << describe(result) << "\n" << result.output;
    EXPECT_FALSE(sanitizerSpoke(result.output)) << result.output;
    EXPECT_NE(result.output.find(std::string(c.lastLine) + "\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("OnError"), std::string::npos) << result.output;
}

const std::vector<Case>& exitCases() {
    static const std::vector<Case> cases = {
        {"exit-initialising", {route::serverConfig}, "initialising"},
        {"exit-busy", kServices, "busy"},
        {"exit-in-callback", {route::achievements, route::ranks, route::customEvent}, "exit in callback"},
        {"exit-from-thread", kServices, "exit from another thread"},
    };
    return cases;
}

TEST(ProcessEnd, GameLinkedToTheLibraryExitsCleanlyInEveryState) {
    for (const Case& c : exitCases()) expectCleanEnd(ORLIX_EXIT_GAME_LINKED, c);
}

TEST(ProcessEnd, GameThatLoadedTheLibraryExitsCleanlyInEveryState) {
    for (const Case& c : exitCases()) expectCleanEnd(ORLIX_EXIT_GAME_DL, c);
}

// dlopen, a session, UnInit with requests in flight, dlclose; the answers arrive after the unload and
// the game goes on with its own work before it ends.
TEST(LibraryUnload, UnloadAfterUnInitWithAnswersStillComing) {
    expectCleanEnd(ORLIX_EXIT_GAME_DL, {"unload-after-uninit", kServices, "done"});
}

// dlclose while the session is open, its timers running and requests in flight. The library stays
// mapped (it is linked "nodelete": an HTTP worker may be inside one of its handlers at any time), so
// the session lives on: loaded again, the library still has it, its late answers reach the game, and
// UnInit ends it.
TEST(LibraryUnload, UnloadWithTheSessionOpenKeepsTheSession) {
    expectCleanEnd(ORLIX_EXIT_GAME_DL, {"unload-while-busy", kServices, "done"});
}

}  // namespace
}  // namespace lifetime_test
