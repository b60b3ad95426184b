// The library's load and unload, and the end of a process with requests in flight, each in a child
// process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orlix::test::ChildResult;

// A child that hangs (at exit, for example) is a failure, not a stuck test run.
ChildResult runChild(const std::vector<std::string>& args, const std::string& directory) {
    return orlix::test::runChild(args, directory, {}, 60s);
}

class ScratchDirectory {
  public:
    ScratchDirectory() {
        std::string tmpl = (fs::temp_directory_path() / "orlix-load-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~ScratchDirectory() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
        return names;
    }
    std::string path;
};

TEST(LibraryLoad, LoadAndUnloadWithoutACallLeavesNoTrace) {
    struct Case {
        const char* what;
        bool markerFile;
        bool consoleSwitch;
    };
    for (const Case c : {Case{"plain", false, false}, Case{"console marker file", true, false},
                         Case{"console switch", false, true}}) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        if (c.markerFile) std::ofstream(dir.path + "/.orlixconsole.json") << "{}";
        std::vector<std::string> args{ORLIX_LOAD_CHILD, ORLIX_SDK_LIBRARY};
        if (c.consoleSwitch) args.push_back("-orlixconsole");
        ChildResult result = runChild(args, dir.path);
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << "see the exit codes in load_child.cpp";
        EXPECT_EQ(result.output, "");  // no console output
        std::vector<std::string> expected;
        if (c.markerFile) expected.push_back(".orlixconsole.json");
        EXPECT_EQ(dir.entries(), expected);  // no log file or anything else written
    }
}

TEST(ProcessExit, ExitWithACoreInstalledAndRequestsInFlightDoesNotCrash) {
    auto platform = orlix::test::startPlatform();
    platform->setFallback([](const sim::RecordedRequest&) {
        sim::Reply r = sim::Reply::json(200, "{}");
        r.delay = 15ms;
        return r;
    });
    orlix::test::SilentEndpoint silent;
    ScratchDirectory dir;
    // Different moments of exit relative to the answers.
    // The last waits long enough for requests to reach the service even on a busy machine.
    for (const char* waitMs : {"0", "10", "25", "60", "1000"}) {
        SCOPED_TRACE(waitMs);
        ChildResult result = runChild(
            {ORLIX_EXIT_CHILD, platform->httpUrl() + "/slow", silent.url() + "/cfg", waitMs}, dir.path);
        ASSERT_TRUE(WIFEXITED(result.status))
            << "ended by signal " << (WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0) << "\n"
            << result.output;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
        EXPECT_NE(result.output.find("core released"), std::string::npos) << result.output;
    }
    EXPECT_GT(platform->requestCount(), 0u);
}

}  // namespace
