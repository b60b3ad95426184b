// The token-source choice and the two launcher-data tasks, each run in a child process whose command
// line and environment are exactly what the case gives (the tasks read the process's own).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// exitCode stays -1 when the pipe or the spawn fails and is also -1 when a signal ended the child,
// so a test that expects 0 fails in those cases. values holds the child's key=value lines, and
// output keeps its raw standard output for failure messages.
struct ChildRun {
    int exitCode = -1;
    std::map<std::string, std::string> values;
    std::string output;
};

// Runs the child with exactly these arguments (after the mode) and environment variables.
ChildRun runChild(const std::string& mode, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ChildRun run;
    std::vector<std::string> argvText{ORLIX_LAUNCHER_CHILD, mode};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // argv holds pointers into argvText, so argvText must not grow or change from here until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes writable char pointers while env is const, so the strings are copied
    // first. Nothing of the test's own environment is added.
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes on standard
    // output does not carry the flag, so that one stays open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, ORLIX_LAUNCHER_CHILD, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, since the read loop ends only when no writer is left.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return run;
    }
    char buffer[4096];
    // Output is read to its end before waitpid. Waiting first could hang, because a child that
    // fills the pipe blocks until someone reads.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first '=', so a value may contain more of them. A line without one
        // is skipped, and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos) run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

const std::string kSwitch = "-OrlixLauncherData:";

// Every key set; the expiry far ahead so the renewal only sleeps.
const std::string kFullData =
    "game_no=7&game_id=G-1&access_token=AT-cmd&refresh_token=RT-cmd&expire_in=3600&expired_time=0&guid=&"
    "cafe_key=CK&account_type=2&market_game_id=MG&heartbeat_interval=0&playtime_interval=-1&"
    "playtime_retry_interval=60&ref_session_id=RS&uuid=UU&service_protocol=SP&ref_source_type=RT";

std::vector<std::string> envData(const std::map<std::string, std::string>& values) {
    // The selecting word comes along with the data, because the pairs alone do not make the child
    // choose the environment task.
    std::vector<std::string> env{"OrlixLauncherData=FromEnvironment"};
    for (const auto& [k, v] : values) env.push_back(k + "=" + v);
    return env;
}

// Same values as kFullData except for the two tokens and the guid, so one check serves both
// sources while the tokens show which one was read.
const std::map<std::string, std::string> kFullEnv{
    {"game_no", "7"},          {"game_id", "G-1"},          {"access_token", "AT-env"},
    {"refresh_token", "RT-env"}, {"expire_in", "3600"},     {"expired_time", "0"},
    {"guid", "12345"},         {"cafe_key", "CK"},          {"account_type", "2"},
    {"market_game_id", "MG"},  {"heartbeat_interval", "0"}, {"playtime_interval", "-1"},
    {"playtime_retry_interval", "60"}, {"ref_session_id", "RS"}, {"uuid", "UU"},
    {"service_protocol", "SP"}, {"ref_source_type", "RT"}};

// The environment needs the exact word; the command line needs the switch text with a colon, even
// in the middle of an argument. When neither qualifies, the answer is vrinapi.
TEST(TokenSource, ChoosesEnvironmentThenCommandLineThenLauncherLibrary) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"both sources: the environment wins", {kSwitch + "game_no=1"}, {"OrlixLauncherData=FromEnvironment"}, "env"},
        {"environment only", {}, {"OrlixLauncherData=FromEnvironment"}, "env"},
        {"command line only", {kSwitch + "game_no=1"}, {}, "command"},
        {"switch embedded in an argument", {"x" + kSwitch + "game_no=1"}, {}, "command"},
        {"lower-case environment word", {}, {"OrlixLauncherData=fromenvironment"}, "vrinapi"},
        {"switch without a colon", {"-OrlixLauncherData"}, {}, "vrinapi"},
        {"neither", {"-other"}, {}, "vrinapi"},
    };
    for (const auto& c : cases) {
        // run is not const because operator[] is used on values. A key the child never printed
        // reads as an empty string, so the comparison fails without throwing.
        auto run = runChild("choose", c.args, c.env);
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
        EXPECT_EQ(run.values["task"], c.expected) << c.name;
    }
}

void expectFullRecords(ChildRun& run, const std::string& access, const std::string& refresh, const std::string& guid) {
    EXPECT_EQ(run.values["init"], "0");
    EXPECT_EQ(run.values["initCall"], "0");
    EXPECT_EQ(run.values["accessToken"], access);
    EXPECT_EQ(run.values["refreshToken"], refresh);
    // Both full data sets give expired_time 0, so the lifetime comes from expire_in.
    EXPECT_EQ(run.values["expire"], "3600");
    EXPECT_EQ(run.values["errorCode"], "0");
    EXPECT_EQ(run.values["guid"], guid);
    EXPECT_EQ(run.values["accountType"], "2");
    EXPECT_EQ(run.values["gameNo"], "7");
    EXPECT_EQ(run.values["gameId"], "G-1");
    EXPECT_EQ(run.values["cafeKey"], "CK");
    EXPECT_EQ(run.values["marketGameId"], "MG");
    EXPECT_EQ(run.values["heartbeatInterval"], "0") << "0 is stored";
    EXPECT_EQ(run.values["playtimeInterval"], "1800") << "-1 keeps the profile's own value";
    EXPECT_EQ(run.values["playtimeRetryInterval"], "60");
    EXPECT_EQ(run.values["refSessionId"], "RS");
    EXPECT_EQ(run.values["uuid"], "UU");
    EXPECT_EQ(run.values["serviceProtocol"], "SP");
    EXPECT_EQ(run.values["refSourceType"], "RT");
    EXPECT_EQ(run.values["renewalRunning"], "1") << "a renewal is scheduled for the token";
    EXPECT_EQ(run.values["getToken"], "0");
    EXPECT_EQ(run.values["pump"], "0");
    EXPECT_EQ(run.values["delivered"], "OnToken:" + access);
    EXPECT_EQ(run.values["getTokenAfterUnInit"], "100");
}

TEST(LauncherData, CommandLineFillsEveryRecordAndDeliversTheToken) {
    auto run = runChild("run", {kSwitch + kFullData}, {});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.values["task"], "command");
    // guid is empty in kFullData, and the record must stay empty.
    expectFullRecords(run, "AT-cmd", "RT-cmd", "");
}

TEST(LauncherData, EnvironmentFillsEveryRecordAndDeliversTheToken) {
    auto run = runChild("run", {}, envData(kFullEnv));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.values["task"], "env");
    expectFullRecords(run, "AT-env", "RT-env", "12345");
}

TEST(LauncherData, ExpiryTimeTakesPrecedenceOverLifetime) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto run = runChild("run", {kSwitch + "access_token=A&expire_in=5&expired_time=" + std::to_string(now + 7200)}, {});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const long expire = std::stol(run.values["expire"]);
    // The child reads the clock a moment later than this test did.
    EXPECT_LE(expire, 7200);
    // The child computes expired_time minus its own clock. The 600 seconds of slack allow for a
    // slow start, and the bound still rules out 5, the value of expire_in.
    EXPECT_GT(expire, 7200 - 600);
}

TEST(LauncherData, TokenInErrorDeliversOnErrorWithTheTasksCode) {
    {
        // Only the error variable is set, so the environment does not qualify and the command line
        // task runs.
        auto run = runChild("run", {kSwitch + kFullData}, {"ORLIX_CHILD_ERROR_CODE=5"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.values["getToken"], "0");
        // 158 marks the command line task and 159 below the environment task; the last number is
        // the error code handed to the child.
        EXPECT_EQ(run.values["delivered"], "OnError:1,158,commandTask return error,5");
    }
    {
        auto env = envData(kFullEnv);
        env.push_back("ORLIX_CHILD_ERROR_CODE=9");
        auto run = runChild("run", {}, env);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.values["delivered"], "OnError:1,159,envtask return error,9");
    }
}

// A number that does not convert fails the token step and leaves every record as it was.
void expectNothingWritten(ChildRun& run, const std::string& code, const std::string& name) {
    EXPECT_EQ(run.values["init"], "0") << name;
    EXPECT_EQ(run.values["initCall"], code) << name;
    EXPECT_EQ(run.values["accessToken"], "") << name;
    EXPECT_EQ(run.values["refreshToken"], "") << name;
    EXPECT_EQ(run.values["guid"], "") << name;
    EXPECT_EQ(run.values["gameId"], "") << name;
    EXPECT_EQ(run.values["gameNo"], "0") << name;
    // 300 here, like the 0 for gameNo, is the value the record had before the data was read.
    EXPECT_EQ(run.values["heartbeatInterval"], "300") << name;
    EXPECT_EQ(run.values["refSessionId"], "") << name;
    EXPECT_EQ(run.values["renewalRunning"], "0") << name;
}

TEST(LauncherData, BadNumbersWriteNothingAndAnswer156Or157) {
    struct Case {
        const char* key;
        const char* value;
    };
    // 2147483648 and -2147483649 lie one outside the 32-bit range, and the long row of nines is
    // too large even for 64 bits. Empty and non-numeric text must fail as well.
    const std::vector<Case> cases{
        {"game_no", ""},
        {"game_no", "abc"},
        {"game_no", "2147483648"},
        {"account_type", "-2147483649"},
        {"expire_in", "x1"},
        {"expired_time", "99999999999999999999"},
        {"heartbeat_interval", "abc"},
        {"playtime_retry_interval", ""},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.key) + "=\"" + c.value + "\"";
        // The good fields stand before the bad one, so storing each field as it is read would
        // leave some of them behind and fail the check.
        const std::string data = std::string("access_token=SECRET-AT&guid=77&game_id=G&ref_session_id=R&") + c.key + "=" + c.value;
        auto command = runChild("run", {kSwitch + data}, {});
        ASSERT_EQ(command.exitCode, 0) << name << "\n" << command.output;
        EXPECT_EQ(command.values["task"], "command");
        expectNothingWritten(command, "156", "command line " + name);

        // std::map keeps the first of two equal keys, so a case for one of these four names would
        // lose its bad value here.
        auto env = envData({{"access_token", "SECRET-AT"}, {"guid", "77"}, {"game_id", "G"}, {"ref_session_id", "R"},
                            {c.key, c.value}});
        auto fromEnv = runChild("run", {}, env);
        ASSERT_EQ(fromEnv.exitCode, 0) << name << "\n" << fromEnv.output;
        EXPECT_EQ(fromEnv.values["task"], "env");
        expectNothingWritten(fromEnv, "157", "environment " + name);
    }
}

}  // namespace
