#include "sdk/platform/Process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace {

using namespace sdk::platform;

TEST(Process, CommandLineStartsWithTheProgram) {
    const auto args = commandLineArguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_test"), std::string::npos) << args[0];
    EXPECT_EQ(commandLine().rfind(args[0], 0), 0u);
}

TEST(Process, ExecutableAndDirectories) {
    const std::string exe = executablePath();
    EXPECT_EQ(exe.front(), '/');
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_test");
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(currentDirectory(), buffer);
}

TEST(Process, EnvironmentVariables) {
    orlix_test::ScopedEnv set("ORLIX_PROCESS_TEST_VALUE", "x y");
    orlix_test::ScopedEnv empty("ORLIX_PROCESS_TEST_EMPTY", "");
    orlix_test::ScopedEnv unset("ORLIX_PROCESS_TEST_UNSET", std::nullopt);
    EXPECT_EQ(environmentVariable("ORLIX_PROCESS_TEST_VALUE"), std::optional<std::string>("x y"));
    EXPECT_EQ(environmentVariable("ORLIX_PROCESS_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(environmentVariable("ORLIX_PROCESS_TEST_UNSET"), std::nullopt);
}

TEST(Process, ProcessAndThreadIds) {
    EXPECT_EQ(processId(), static_cast<int>(getpid()));
    EXPECT_EQ(threadId(), static_cast<unsigned long long>(getpid())) << "the main thread's id is the pid";
    unsigned long long other = 0;
    std::thread([&] { other = threadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, threadId());
}

std::atomic<int> g_childSteps{0};
void countChildStep() noexcept { g_childSteps.fetch_add(1); }

// The exit code of a forked child that answers code(); the parent waits for it.
template <class Code>
int inForkedChild(Code code) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(code());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

// The flag every export checks: set in a child forked once the library's threads may run (and in that
// child's own children), with the step run once in each; never in the process that forked, nor in a
// child forked before the library started any thread, which is a process like any other.
TEST(Process, AForkedChildIsToldApartFromItsParent) {
    watchForks(&countChildStep);
    watchForks(nullptr);  // a second call changes nothing
    EXPECT_FALSE(isForkedChild());
    // Before any thread of the library: the child and its own child are free.
    EXPECT_EQ(inForkedChild([] { return !isForkedChild() && g_childSteps.load() == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(inForkedChild([] {
                  return inForkedChild([] { return !isForkedChild() && g_childSteps.load() == 0 ? 0 : 1; });
              }),
              0);
    // A free child whose own library then starts threads: its children are not.
    EXPECT_EQ(inForkedChild([] {
                  markThreadsStarting();
                  return inForkedChild([] { return isForkedChild() && g_childSteps.load() == 1 ? 0 : 1; });
              }),
              0);
    EXPECT_FALSE(isForkedChild());

    markThreadsStarting();
    EXPECT_FALSE(isForkedChild()) << "the process that forks is never a forked child";
    EXPECT_EQ(inForkedChild([] { return isForkedChild() && g_childSteps.load() == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(inForkedChild([] {
                  return inForkedChild([] { return isForkedChild() && g_childSteps.load() == 2 ? 0 : 1; });
              }),
              0);
    EXPECT_FALSE(isForkedChild());
    EXPECT_EQ(g_childSteps.load(), 0);
}

}  // namespace
