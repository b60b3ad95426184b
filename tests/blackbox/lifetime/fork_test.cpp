// A game that forks after OrlixPC_Init (to run a helper, a crash reporter, a shell command): the child
// has only the thread that forked, none of the library's, and a lock one of them held at the fork
// stays locked in the child for good. The child's exit, and its OrlixPC_UnInit, must end cleanly: the
// library answers there as one that is not initialised (OrlixPC_Init too) and touches nothing of the
// parent's. The parent's session goes on as before. Each fork comes while the library's threads are at
// work (a request in flight, its log lines and remote events being written); under the sanitizers only
// once they are done (see kForkWhenIdle). The library's threads outlive UnInit: a child forked after it
// is refused as well.
//
// A game that forks before its first OrlixPC_Init (a launcher that daemonises, a crash handler set up
// first; fork_game.cpp, a process of its own with no thread but its main one), having called exports
// that send remote events: each child initialises, reads a stat from the platform and ends its session
// as any process does, and sends the events the process made before the fork once it initialised.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

// What the forked child does before exit(0); answers the exit code (0: as it should be).
enum class ChildWay { exitAtOnce, unInitThenExit, initThenExit };

int childBody(ChildWay way, exports_test::Platform& platform) {
    if (way == ChildWay::exitAtOnce) return 0;
    if (way == ChildWay::initThenExit) {
        OrlixPCConfig config = platform.config();
        const OrlixPCCallback table = exports_test::fullCallbacks();
        if (OrlixPC_Init(&config, &table) != ORLIX_PC_RESULT_NOT_INITIALIZED) return 7;
        if (OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_NONE) return 8;
        return 0;
    }
    if (OrlixPC_UnInit() != ORLIX_PC_RESULT_NOT_INITIALIZED) return 3;
    if (OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_NONE) return 4;
    if (OrlixPC_GetStat("kills") != ORLIX_PC_RESULT_NOT_INITIALIZED) return 5;
    if (OrlixPC_RunCallback() != ORLIX_PC_RESULT_NOT_INITIALIZED) return 6;
    return 0;
}

const char* nameOf(ChildWay way) {
    switch (way) {
        case ChildWay::exitAtOnce: return "exit(0)";
        case ChildWay::unInitThenExit: return "OrlixPC_UnInit, then exit(0)";
        case ChildWay::initThenExit: return "OrlixPC_Init, then exit(0)";
    }
    return "";
}

// The child's status; a child still running after the deadline (only against hangs) is killed.
int waitForChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the forked child hung";
            return status;
        }
        std::this_thread::sleep_for(2ms);
    }
    return status;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// GCC 12's sanitizer runtimes do not hold their own locks across fork (its AddressSanitizer has no
// fork handler at all): a parent's thread inside malloc or free at the fork, holding the allocator's
// locks, leaves the child's first allocation (the exit handlers of the TLS and HTTP libraries make
// some) waiting for good. Under them the child is forked only once the stat's answer and its remote
// event are through, when the library's threads sleep; the plain build forks while they work.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForkWhenIdle = true;
#else
constexpr bool kForkWhenIdle = false;
#endif

// Forks a child that goes the way given; answers whether it exited with 0.
bool forkAndWait(ChildWay way, exports_test::Platform& platform) {
    // What this process has buffered is not the child's to write again.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) std::exit(childBody(way, platform));
    const int status = waitForChild(pid);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << nameOf(way) << ": " << describe(status);
    return ok;
}

LIFETIME_SCENARIO_BODY(Fork, ChildExitsAndUnInitsCleanly) {
    exports_test::Platform platform;
    platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    std::size_t asked = 0;
    for (const ChildWay way : {ChildWay::exitAtOnce, ChildWay::unInitThenExit, ChildWay::initThenExit}) {
        int clean = 0;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
            ++asked;
            if (kForkWhenIdle) {
                ASSERT_TRUE(exports_test::pumpUntilCall("OnGetStat", asked));
                ASSERT_TRUE(platform.waitForEvent("pcsdk.onstat", asked));
            }
            clean += forkAndWait(way, platform) ? 1 : 0;
        }
        orlix::test::showFigures("[ figures  ] " + std::string(nameOf(way)) + " in a forked child: " +
                                 std::to_string(clean) + " of 10 clean");
    }
    // The parent's session is untouched: every answer arrives, and UnInit ends it.
    EXPECT_TRUE(exports_test::pumpUntilCall("OnGetStat", asked));
    EXPECT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    // After UnInit the library's threads still run: a child forked now cannot initialise either.
    if (kForkWhenIdle) {
        ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.success"));
    }
    EXPECT_TRUE(forkAndWait(ChildWay::initThenExit, platform));
}

// The leak check is off for the scenario: in a forked child, what only the parent's other threads
// referenced can no longer be reached, and the checker at the child's exit would take it for leaks.
TEST(Fork, ChildExitsAndUnInitsCleanly) {
    expectScenario("ForkChild.DISABLED_ChildExitsAndUnInitsCleanly", {}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
}

// The game, run from a copy in the platform's scratch folder (where its popup store lands), asks for
// the library's version and the achievements, then forks ten children before any OrlixPC_Init, its one thread
// still its only one; each child signs in, reads the stat, un-initialises and returns from main. The
// remote events go to the platform from the start (the log host the game loads with): the three of
// the calls before the fork reach it once per child, sent after the child's OrlixPC_Init, and never
// from the game itself, which never initialises. Each child ends only once its events arrived (its
// end would drop those still on their way).
TEST(Fork, AProcessForkedBeforeInitUsesTheLibraryAsAnyProcess) {
    namespace fs = std::filesystem;
    exports_test::Platform platform;
    platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    const fs::path game = fs::path(platform.scratch()) / "game" / "fork_game";
    fs::create_directories(game.parent_path());
    fs::copy_file(ORLIX_FORK_GAME, game);
    const OrlixPCConfig config = platform.config();
    const char* const beforeFork[] = {"pcsdk.getsdkversion.try", "pcsdk.getsdkversion.success",
                                      "pcsdk.getallachievement.try"};
    std::size_t released = 0;
    const ChildResult run = orlix::test::runChildInteractive(
        {game.string(), config.env, platform.scratch(), "10", "wait"},
        {{"ORLIX_LOG_HOST", platform.service().httpUrl()}},
        [&](const std::string& output) -> std::string {
            std::size_t over = 0;
            for (auto at = output.find("session over"); at != std::string::npos;
                 at = output.find("session over", at + 1)) {
                ++over;
            }
            if (over == released) return {};
            // One child waits at a time: it goes once its events are at the platform.
            for (const char* type : beforeFork) (void)platform.waitForEvent(type, over);
            (void)platform.waitForEvent("pcsdk.init.try_sync", over);
            released = over;
            return "\n";
        },
        300s);
    const std::size_t count = run.output.find("clean ");
    if (count != std::string::npos) {
        orlix::test::showFigures("[ figures  ] forked before OrlixPC_Init: " +
                                 run.output.substr(count, run.output.find('\n', count) - count));
    }
    EXPECT_FALSE(run.killed) << "the game hung:\n" << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describe(run.status) << "\n" << run.output;
    EXPECT_NE(run.output.find("clean 10 of 10"), std::string::npos) << run.output;
    EXPECT_FALSE(sanitizerSpoke(run.output)) << run.output;
    // Each child's stat request reached the platform.
    EXPECT_EQ(platform.requestsTo(platform.stats->path(exports_test::Platform::kMemberNo, "kills")).size(), 10u);
    // The events of the calls before the fork, once per child.
    for (const char* type : beforeFork) EXPECT_EQ(platform.eventCount(type), 10u) << type;
    EXPECT_EQ(platform.eventCount("pcsdk.init.try_sync"), 10u);
}

}  // namespace
}  // namespace lifetime_test
