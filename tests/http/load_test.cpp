// The library's load and unload, and the end of a process with requests in flight, each in a child
// process of its own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Endpoints.h"
#include "support/SimPlatform.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ChildResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs program with args in directory, its standard output and error collected.
ChildResult runChild(const std::vector<std::string>& args, const std::string& directory) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    ChildResult result;
    if (rc == 0) {
        // A child that hangs (at exit, for example) is a failure, not a stuck test run.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{pipeFds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                kill(pid, SIGKILL);
                result.output += "\n[child killed: still running after 60 s]";
                break;
            }
            ssize_t n = read(pipeFds[0], buf, sizeof(buf));
            if (n <= 0) break;
            result.output.append(buf, static_cast<size_t>(n));
        }
        waitpid(pid, &result.status, 0);
    }
    close(pipeFds[0]);
    return result;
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
        ChildResult result =
            runChild({ORLIX_EXIT_CHILD, platform->httpUrl() + "/slow", silent.url() + "/cfg", waitMs}, dir.path);
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << (WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0)
                                              << "\n" << result.output;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
        EXPECT_NE(result.output.find("core released"), std::string::npos) << result.output;
    }
    EXPECT_GT(platform->requestCount(), 0u);
}

}  // namespace
