#include "support/ScenarioChild.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "support/ChildProcess.h"

namespace orlix::test {

void showFigures(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[ figures  ]", 0) == 0) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void expectScenarioPasses(const std::string& suiteAndName, std::chrono::seconds deadline) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A child that hangs is a failure, not a stuck run.
    const ChildResult child = runChild(
        {self, "--gtest_filter=" + suiteAndName, "--gtest_also_run_disabled_tests"}, {}, {}, deadline);
    const std::string& output = child.output;
    showFigures(output);
    const int status = child.status;
    // A scenario that cannot run here (it needs root, say) skipped in the child: so does its test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "scenario " << suiteAndName << " skipped:\n" << output;
    }
    const bool ranOne = output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && ranOne) << "scenario " << suiteAndName
                                                                          << " failed:\n" << output;
}

}  // namespace orlix::test
