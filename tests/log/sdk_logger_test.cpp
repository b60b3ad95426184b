// SDKLogger: level mapping, file path, console-mode detection, the early-record hold, the console, and
// the logger's whole life (load, first and later OrlixPC_Init) in fresh child processes.
#include <gtest/gtest.h>

#include <termios.h>

#include <climits>
#include <cstring>

#include "tests/support/LoggerTestSupport.h"
#include "sdk/log/LogSinks.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/platform/Console.h"
#include "sdk/platform/Process.h"

namespace {

using sdk::SDKLogger;
using sdk::log::Severity;
using namespace logtest;

// Levels 1 to 4 are the whole mapped range, and 1 already gives none, so an unknown level acts
// like 1. The cases 0 and 5 lie just outside it, INT_MIN and INT_MAX at the far ends.
TEST(SDKLoggerLevels, GameLevelMapsToSeverity) {
    struct Case {
        int level;
        Severity severity;
    };
    const Case cases[] = {{1, Severity::none},  {2, Severity::error}, {3, Severity::info},     {4, Severity::debug},
                          {0, Severity::none},  {5, Severity::none},  {-1, Severity::none},    {6, Severity::none},
                          {INT_MAX, Severity::none}, {INT_MIN, Severity::none}};
    for (const auto& c : cases) EXPECT_EQ(SDKLogger::mapLogLevel(c.level), c.severity) << "level " << c.level;
}

TEST(SDKLoggerPath, FileLiesInLogPathOrCurrentDirectory) {
    const std::string cwd = sdk::platform::currentDirectory();
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(SDKLogger::logFilePath(L""), cwd + "/OrlixPCSDK.log");
    EXPECT_EQ(SDKLogger::logFilePath(nullptr), cwd + "/OrlixPCSDK.log");
    EXPECT_EQ(SDKLogger::logFilePath(L"/var/log/game"), "/var/log/game/OrlixPCSDK.log");
    // A trailing separator is kept as it is; the doubled one names the same directory.
    EXPECT_EQ(SDKLogger::logFilePath(L"/var/log/game/"), "/var/log/game//OrlixPCSDK.log");
    EXPECT_EQ(SDKLogger::logFilePath(L"logs"), "logs/OrlixPCSDK.log");
    // U+D55C needs three bytes: its bits 1101 0101 0101 1100 split into 1101, 010101 and 011100,
    // which gives ED 95 9C.
    EXPECT_EQ(SDKLogger::logFilePath(L"/tmp/\uD55C"), "/tmp/\xED\x95\x9C/OrlixPCSDK.log");
    const wchar_t bad[] = {L'/', static_cast<wchar_t>(0xDC00), 0};
    EXPECT_THROW(SDKLogger::logFilePath(bad), std::range_error);
}

// Runs in a scratch directory and goes back afterwards.
class InScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chdir(dir_.path().c_str()), 0); }
    void TearDown() override { ASSERT_EQ(::chdir(home_.c_str()), 0); }
    ScratchDir dir_;
    // Initialised when the fixture is constructed, so it still holds the directory from before
    // SetUp changes it.
    std::string home_ = sdk::platform::currentDirectory();
};

TEST_F(InScratchDirectory, ConsoleModeByMarkerFileOrExactSwitch) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    // An argument counts only as a whole and in exact case. No marker file exists yet, so a true
    // result can come from the arguments alone. The empty list has not even a program name.
    const Case cases[] = {
        {{"/usr/bin/game"}, false},
        {{"/usr/bin/game", "-orlixconsole"}, true},
        {{"/usr/bin/game", "-windowed", "-orlixconsole", "-x"}, true},
        {{"/usr/bin/game", "-OrlixConsole"}, false},
        {{"/usr/bin/game", "-orlixconsole=1"}, false},
        {{"/usr/bin/game", "--orlixconsole"}, false},
        {{"/usr/bin/game", "x -orlixconsole"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SDKLogger::consoleModeRequested(c.args), c.expected) << ::testing::PrintToString(c.args);

    // The marker may be any file-system entry in the current directory.
    writeFile(".orlixconsole.json", "");
    EXPECT_TRUE(SDKLogger::consoleModeRequested({"/usr/bin/game"}));
    fs::remove(".orlixconsole.json");
    fs::create_directory(".orlixconsole.json");
    EXPECT_TRUE(SDKLogger::consoleModeRequested({}));
    fs::remove(".orlixconsole.json");
    fs::create_directory("sub");
    writeFile("sub/.orlixconsole.json", "{}");
    EXPECT_FALSE(SDKLogger::consoleModeRequested({})) << "only the current directory counts";
}

TEST(SaveAppender, HoldsBareTextsUntilCleared) {
    sdk::log::SaveAppender hold;
    // The hold lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete it.
    const sdk::log::SinkPtr asSink(&hold, [](auto*) {});
    sdk::log::dispatch({asSink}, Severity::none, "<<<<< banner >>>>>");
    sdk::log::dispatch({asSink}, Severity::error, "    \xED\x95\x9C failed");
    EXPECT_EQ(hold.copyMessages(), (std::vector<std::string>{"<<<<< banner >>>>>", "    \xED\x95\x9C failed"}));
    hold.clearMessages();
    EXPECT_TRUE(hold.copyMessages().empty());
    sdk::log::dispatch({asSink}, Severity::info, "late");
    EXPECT_TRUE(hold.copyMessages().empty()) << "after clearing nothing more is kept";
}

// Console output goes into a scratch file while a test runs.
class ConsoleCapture : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        // With this one-argument form the console writes colour codes even though the target is a
        // plain file, which the colour test relies on.
        previous_ = sdk::platform::Console::redirectForTesting(fd_);
    }
    void TearDown() override {
        // Restore before closing, or the console would be left pointing at a descriptor number the
        // system can hand out again.
        sdk::platform::Console::redirectForTesting(previous_);
        ::close(fd_);
    }
    std::string output() const { return readFile(path_); }

    ScratchDir dir_;
    std::string path_ = dir_ / "console.out";
    int fd_ = -1;
    int previous_ = -1;
};

TEST_F(ConsoleCapture, EachSeverityHasItsColourAndTheLineEndFollowsTheReset) {
    struct Case {
        Severity severity;
        std::string open;  // empty: written without colour
    };
    const Case cases[] = {
        {Severity::fatal, "\x1b[97;41m"},   {Severity::error, "\x1b[91m"}, {Severity::warning, "\x1b[93m"},
        {Severity::info, ""},               {Severity::debug, "\x1b[96m"}, {Severity::verbose, "\x1b[96m"},
        {Severity::none, ""},
    };
    const auto console = std::make_shared<sdk::log::ColorConsoleAppender>();
    // What the file held before the current case; its length is the offset at which the case's own
    // line starts.
    std::string expected;
    for (const auto& c : cases) {
        sdk::log::dispatch({console}, c.severity, "line");
        const auto lines = parseLines(output());
        ASSERT_FALSE(lines.empty());
        // Strip the colour to read the line itself.
        std::string written = output().substr(expected.size());
        if (!c.open.empty()) {
            ASSERT_EQ(written.rfind(c.open, 0), 0u) << sdk::log::severityName(c.severity);
            // The 5 is the length of the closing bytes ESC [ 0 m LF. Without this check the
            // unsigned subtractions below could wrap around.
            ASSERT_GE(written.size(), c.open.size() + 5);
            EXPECT_EQ(written.substr(written.size() - 5), "\x1b[0m\n");
            // For error the opening code has 5 bytes, so a record of n bytes makes n + 10 written
            // bytes, and the substring takes n of them from offset 5. The line end was cut off
            // with the reset, so it is added back for parsing.
            const std::string plain = written.substr(c.open.size(), written.size() - c.open.size() - 5) + "\n";
            const auto parsed = parseLines(plain);
            ASSERT_EQ(parsed.size(), 1u);
            EXPECT_EQ(parsed[0].severity, sdk::log::severityName(c.severity));
            EXPECT_EQ(parsed[0].message, "line");
        } else {
            EXPECT_EQ(written.find('\x1b'), std::string::npos);
            const auto parsed = parseLines(written);
            ASSERT_EQ(parsed.size(), 1u);
            EXPECT_EQ(parsed[0].severity, sdk::log::severityName(c.severity));
        }
        expected = output();
    }
}

// With the read end closed, a write fails with EPIPE and raises SIGPIPE, whose default action ends
// the process. The coloured and the uncoloured write must both survive this.
TEST(Console, WriteToClosedPipeIsIgnoredAndDoesNotKillTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int previous = sdk::platform::Console::redirectForTesting(fds[1]);
    sdk::platform::Console::write(sdk::platform::ConsoleColour::brightRed, "into a broken pipe\n");
    sdk::platform::Console::write(sdk::platform::ConsoleColour::unchanged, "again\n");
    sdk::platform::Console::redirectForTesting(previous);
    ::close(fds[1]);
    // A writer that merely blocked SIGPIPE would leave it pending, to be delivered on unblocking.
    // sigpending reveals such a signal.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "our SIGPIPE must not stay pending";
}

// --- The logger's life, each scenario in a fresh process ------------------------------------------

class LoggerLife : public ::testing::Test {
protected:
    // The run's directory (the child's current directory) and two log directories in it.
    ScratchDir run_;
    std::string logs_ = run_ / "logs";
    std::string other_ = run_ / "other";
    void SetUp() override {
        fs::create_directory(logs_);
        fs::create_directory(other_);
    }
    std::string logFile(const std::string& dir) const { return dir + "/OrlixPCSDK.log"; }
    // The child works through the arguments in order and has ended when this returns, so its log
    // file is ready to read. A rejected command makes it exit with 2. EXPECT is used because
    // ASSERT does not compile in a function that returns a value.
    ChildResult run(const std::vector<std::string>& args) {
        auto result = runChild(run_.path().string(), args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result;
    }
};

// Level 3 is info, so "early info" and the load banner would pass the threshold; their absence
// shows that held records are not replayed. "late debug" is missing because of the level.
TEST_F(LoggerLife, WithoutConsoleModeEarlyRecordsNeverReachTheFileAndNothingIsPrinted) {
    const auto result = run({"load", "mode", "log:info:early info", "log:debug:early debug", "init:3:" + logs_,
                             "log:info:late info", "log:debug:late debug", "log:error:late error"});
    EXPECT_EQ(result.err, "console=0\n");
    EXPECT_EQ(result.out, "") << "no console output at any time";
    const auto lines = parseLines(readFile(logFile(logs_)));
    EXPECT_EQ(messagesOf(lines), (std::vector<std::string>{"late info", "late error"}));
    EXPECT_EQ(lines.at(0).severity, "INFO");
    EXPECT_EQ(lines.at(1).severity, "ERROR");
}

TEST_F(LoggerLife, ConsoleModeCopiesEarlyRecordsAsDebugIntoFileAndConsole) {
    struct Case {
        const char* name;
        bool marker;
        std::vector<std::string> extraArgs;
    };
    const Case cases[] = {{"marker file", true, {}}, {"switch", false, {"-orlixconsole"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = run_ / ".orlixconsole.json";
        if (c.marker) writeFile(marker, "{}");
        // Level 2 means error, which would drop "late verbose". Finding that record in the file
        // proves that console mode overrides the level.
        std::vector<std::string> args{"load", "mode", "log:info:early info", "log:verbose:early verbose",
                                      "init:2:" + logs_, "log:verbose:late verbose", "log:fatal:late fatal"};
        // The switch comes last and still counts from "load" on, because detection looks at the
        // whole command line of the process. When the child reaches it as a command, it matches
        // nothing and returns 0.
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const auto result = run(args);
        // The marker must be gone before the next case, or the switch would not be tested on its
        // own.
        fs::remove(marker);

        EXPECT_EQ(result.err, "console=1\n");
        const auto file = parseLines(readFile(logFile(logs_)));
        // Console mode logs verbose whatever the game's level; the held texts come first, as DEBUG.
        EXPECT_EQ(messagesOf(file), (std::vector<std::string>{kBanner, "early info", "early verbose", "late verbose",
                                                             "late fatal"}));
        ASSERT_EQ(file.size(), 5u);
        // These three were logged as none, info and verbose. The hold keeps bare texts, so their
        // own severities are lost when they are copied.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(file[i].severity, "DEBUG") << i;
        EXPECT_EQ(file[3].severity, "VERB");
        EXPECT_EQ(file[4].severity, "FATAL");

        // The console shows the same lines; its output is a file here, not a terminal, so a launcher
        // capturing it gets them without colour codes.
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(messagesOf(parseLines(result.out)), messagesOf(file));
        fs::remove_all(logs_);
        fs::create_directory(logs_);
    }
}

// The levels run 3, 4, 2, that is info, debug, error: "hidden" is debug under info, "two" is debug
// under debug, and "hidden too" is info under error. The later inits change the threshold, but
// their path is ignored and no file appears there.
TEST_F(LoggerLife, FirstLogPathWinsAndLaterLevelsTakeEffect) {
    const auto result = run({"load", "init:3:" + logs_, "log:info:one", "log:debug:hidden", "init:4:" + other_,
                             "log:debug:two", "init:2:" + other_, "log:info:hidden too", "log:error:three"});
    EXPECT_EQ(messagesOf(parseLines(readFile(logFile(logs_)))), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(fs::exists(logFile(other_)));
}

// Level 1 sets the threshold to none, the strictest one: even fatal is dropped, while a record of
// severity none still passes.
TEST_F(LoggerLife, LevelOneLetsOnlySeverityNoneThrough) {
    run({"load", "init:1:" + logs_, "log:fatal:no", "log:error:no", "log:info:no", "log:none:banner-like"});
    const auto lines = parseLines(readFile(logFile(logs_)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, "NONE");
    EXPECT_EQ(lines[0].message, "banner-like");
}

// "init:3:" still splits into three fields, the last one empty, so the child accepts it. Its
// current directory is run_, where the file must appear.
TEST_F(LoggerLife, EmptyLogPathWritesIntoCurrentDirectory) {
    run({"load", "init:3:", "log:info:here"});
    EXPECT_EQ(messagesOf(parseLines(readFile(run_ / "OrlixPCSDK.log"))), (std::vector<std::string>{"here"}));
    const std::string bytes = readFile(run_ / "OrlixPCSDK.log");
    EXPECT_EQ(bytes.rfind(kBom, 0), 0u);
}

TEST_F(LoggerLife, LogPathWithTrailingSeparatorWritesIntoThatDirectory) {
    run({"load", "init:3:" + logs_ + "/", "log:info:trailing"});
    EXPECT_EQ(messagesOf(parseLines(readFile(logFile(logs_)))), (std::vector<std::string>{"trailing"}));
}

// Load alone opens neither the file nor the console. The banner and the error stay in the hold,
// since no init follows to copy them out.
TEST_F(LoggerLife, LoadingWithoutInitWritesNoFileAndPrintsNothingEvenInConsoleMode) {
    const auto result = run({"load", "log:error:held only", "-orlixconsole"});
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(run_ / "OrlixPCSDK.log"));
    EXPECT_FALSE(fs::exists(logFile(logs_)));
}

// "before start" has severity none and would pass at level 4, so its absence shows that nothing is
// held after the failure path. The first init then applies level 4, debug, which drops the verbose
// record.
TEST_F(LoggerLife, AfterLoadFailureTheFirstInitStartsTheLogger) {
    const auto result = run({"load-failed", "log:none:before start", "init:4:" + logs_, "log:debug:after start",
                             "log:verbose:too detailed"});
    EXPECT_EQ(messagesOf(parseLines(readFile(logFile(logs_)))), (std::vector<std::string>{"after start"}));
}

// Eight threads call writeFileLog together, each with its own directory, race0 to race7. Which one
// wins is open, so all eight are searched for the file.
TEST_F(LoggerLife, RacingFirstCallsOpenOneFileAndEveryRecordReachesIt) {
    for (int i = 0; i < 8; ++i) fs::create_directory(run_ / ("race" + std::to_string(i)));
    run({"load", "race-init:8:3:" + (run_ / "race"), "log:info:done"});
    int withFile = 0;
    std::string winner;
    for (int i = 0; i < 8; ++i) {
        const std::string file = logFile(run_ / ("race" + std::to_string(i)));
        if (fs::exists(file)) {
            ++withFile;
            winner = file;
        }
    }
    ASSERT_EQ(withFile, 1);
    const auto lines = parseLines(readFile(winner));
    // Eight "after init" records plus "done". Each thread logs as soon as its own call returns, so
    // a losing call must not return before the logger can take records. "done" is last because the
    // child joins the threads before its next command.
    ASSERT_EQ(lines.size(), 9u);
    for (const auto& line : lines) EXPECT_EQ(line.severity, "INFO");
    EXPECT_EQ(lines.back().message, "done");
}


// Colours only when standard output is a terminal: a pseudo-terminal gets them, a pipe does not.
TEST(Console, ColoursOnlyWhenStandardOutputIsATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    // The terminal side can be opened only after the master has been granted and unlocked.
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);  // no LF to CR LF translation
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

    // Writes one coloured line with standard output on `fd` and answers what arrived at `readFd`.
    auto through = [](int fd, int readFd) {
        // Sends out text buffered earlier while descriptor 1 still leads to the old output;
        // otherwise it could land in the terminal or pipe and spoil the comparison.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        sdk::platform::Console::write(sdk::platform::ConsoleColour::brightRed, "red line\n");
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        // Everything was written already: read up to the line's end.
        std::string got;
        char buffer[256];
        // Stops at the line end because end of file will not come: the writing side stays open, so
        // one more read would block.
        while (got.empty() || got.back() != '\n') {
            const ssize_t n = ::read(readFd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    };
    EXPECT_EQ(through(terminal, master), "\x1b[91mred line\x1b[0m\n");
    EXPECT_EQ(through(pipeFds[1], pipeFds[0]), "red line\n");
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(terminal);
    ::close(master);
}

TEST(Console, RedirectedOutputThatIsNoTerminalGetsPlainLines) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The false marks the descriptor as no terminal. Without it, as in ConsoleCapture, the colour
    // codes would be written.
    const int previous = sdk::platform::Console::redirectForTesting(fds[1], false);
    sdk::platform::Console::write(sdk::platform::ConsoleColour::whiteOnRed, "fatal line\n");
    sdk::platform::Console::redirectForTesting(previous);
    char buffer[64];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // A failed read returns -1, which would become a huge size when cast, so it is turned into an
    // empty string.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "fatal line\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
