// The rolling log file: byte-order mark, appending, UTF-8 content, rolling over three files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sdk/log/LogSinks.h"
#include "sdk/platform/Console.h"
#include "tests/support/LoggerTestSupport.h"

namespace {

using sdk::log::Severity;
using namespace logtest;

void logTo(const sdk::log::SinkPtr& sink, Severity severity, const std::string& message) {
    sdk::log::dispatch({sink}, severity, message);
}

TEST(LogFile, NewFileStartsWithOneByteOrderMarkAndHoldsUtf8Lines) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    auto sink = sdk::log::makeRollingFileSink(path);
    // Opening alone already marks the new file.
    EXPECT_EQ(readFile(path), kBom);
    logTo(sink, Severity::info, "--> OrlixPC_Init");
    logTo(sink, Severity::error, "    nickname : \xED\x95\x9C\xEA\xB8\x80");

    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.rfind(kBom, 0), 0u);
    EXPECT_EQ(countOf(bytes, kBom), 1);
    EXPECT_EQ(countOf(bytes, "\r"), 0) << "lines end in LF only";
    const auto lines = parseLines(bytes);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, "INFO");
    EXPECT_EQ(lines[0].message, "--> OrlixPC_Init");
    EXPECT_EQ(lines[1].severity, "ERROR");
    EXPECT_EQ(lines[1].message, "    nickname : \xED\x95\x9C\xEA\xB8\x80");
}

TEST(LogFile, MarkIsWrittenOnlyIntoAnEmptyFile) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file yet
        std::string expectedStart;
    };
    const Case cases[] = {
        {"no file", nullptr, std::string(kBom) + "20"},
        {"empty file", "", std::string(kBom) + "20"},
        {"file of an earlier run", "\xEF\xBB\xBF" "earlier\n", std::string(kBom) + "earlier\n20"},
        {"file without a mark", "foreign\n", "foreign\n20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "OrlixPCSDK.log";
        if (c.before) writeFile(path, c.before);
        logTo(sdk::log::makeRollingFileSink(path), Severity::info, "appended");
        const std::string bytes = readFile(path);
        EXPECT_EQ(bytes.substr(0, c.expectedStart.size()), c.expectedStart);
        EXPECT_LE(countOf(bytes, kBom), 1);
        EXPECT_EQ(parseLines(bytes).back().message, "appended");
    }
}

TEST(LogFile, SecondRunAppendsWithoutSecondMark) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    logTo(sdk::log::makeRollingFileSink(path), Severity::info, "first run");
    logTo(sdk::log::makeRollingFileSink(path), Severity::info, "second run");
    const std::string bytes = readFile(path);
    EXPECT_EQ(countOf(bytes, kBom), 1);
    EXPECT_EQ(messagesOf(parseLines(bytes)), (std::vector<std::string>{"first run", "second run"}));
}

// Record numbers found in one file, in order.
std::vector<int> recordNumbers(const std::string& path) {
    std::vector<int> out;
    for (const auto& line : parseLines(readFile(path))) {
        EXPECT_NE(line.severity, "?") << line.message;
        out.push_back(std::stoi(line.message.substr(7, 6)));  // "record NNNNNN ..."
    }
    return out;
}

TEST(LogFile, RollsAtOneMebibyteOverExactlyThreeFiles) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    auto sink = sdk::log::makeRollingFileSink(path);
    const std::string filler(960, 'x');
    const int total = 4 * 1024 + 100;  // about 4 MiB: rolls three times, so the oldest file is dropped
    for (int i = 0; i < total; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%06d", i);
        logTo(sink, Severity::info, std::string("record ") + number + " " + filler);
    }

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"OrlixPCSDK.1.log", "OrlixPCSDK.2.log", "OrlixPCSDK.log"}));

    const std::string oldest = dir / "OrlixPCSDK.2.log", middle = dir / "OrlixPCSDK.1.log";
    for (const auto& file : {oldest, middle, path}) {
        SCOPED_TRACE(file);
        const std::string bytes = readFile(file);
        EXPECT_EQ(bytes.rfind(kBom, 0), 0u) << "every file of the roll starts with the mark";
        EXPECT_EQ(countOf(bytes, kBom), 1);
        EXPECT_LE(bytes.size(), sdk::log::kLogFileMaxSize + 3);
    }
    EXPECT_GT(fs::file_size(oldest), sdk::log::kLogFileMaxSize - 2000);
    EXPECT_GT(fs::file_size(middle), sdk::log::kLogFileMaxSize - 2000);

    // The three files hold the newest records without a gap, oldest file first.
    std::vector<int> all;
    for (const auto& file : {oldest, middle, path}) {
        const auto numbers = recordNumbers(file);
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), total - 1);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << "at " << i;
    EXPECT_GT(all.front(), 0) << "the oldest records were rolled away";
}

TEST(LogFile, UnopenableFileDropsLinesQuietly) {
    ScratchDir dir;
    const std::string isADirectory = dir.path().string();
    auto sink = sdk::log::makeRollingFileSink(isADirectory);
    ASSERT_NE(sink, nullptr);
    logTo(sink, Severity::fatal, "nowhere to go");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(dir.path().c_str(), W_OK) != 0) {  // not when the tests run as root
        auto denied = sdk::log::makeRollingFileSink(dir / "OrlixPCSDK.log");
        logTo(denied, Severity::info, "denied");
        EXPECT_FALSE(fs::exists(dir / "OrlixPCSDK.log"));
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
}

// What the console receives while alive (as a plain output, not a terminal).
class ConsoleCapture {
  public:
    explicit ConsoleCapture(const ScratchDir& dir) : path_(dir / "console.txt") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        previous_ = sdk::platform::Console::redirectForTesting(fd_, false);
    }
    ~ConsoleCapture() {
        sdk::platform::Console::redirectForTesting(previous_);
        ::close(fd_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const { return readFile(path_); }

  private:
    std::string path_;
    int fd_ = -1;
    int previous_ = -1;
};

// A FIFO (with or without a reader), a link (to a FIFO, a device or a file of the player's) or a folder at
// the log file's name: never opened, so nothing blocks and no target changes; every line is dropped and
// the console says so once. Far more than a pipe holds is logged.
TEST(LogFile, WhatIsNotARegularFileIsNeverOpened) {
    ScratchDir dir;
    writeFile(dir / "victim", "the player's");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "read-fifo").c_str(), 0600), 0);
    const int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink(dir / "victim", dir / "link-to-file");
    fs::create_symlink("/dev/null", dir / "link-to-device");
    fs::create_directory(dir / "folder");
    const std::string line(100, 'x');
    for (const char* name :
         {"fifo", "read-fifo", "link-to-fifo", "link-to-file", "link-to-device", "folder"}) {
        SCOPED_TRACE(name);
        ConsoleCapture console(dir);
        auto sink = sdk::log::makeRollingFileSink(dir / name);
        for (int i = 0; i < 2000; ++i) logTo(sink, Severity::info, line);
        const std::string text = console.text();
        EXPECT_EQ(
            countOf(text, "the log file " + (dir / name) + " is not a regular file: its lines are dropped\n"),
            1)
            << text;
        EXPECT_EQ(countOf(text, "\n"), 1) << text;
    }
    EXPECT_EQ(readFile(dir / "victim"), "the player's");
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
    ::close(reader);
}

// A clock for the sink's retries that moves only when told.
class ManualClock {
  public:
    sdk::log::SteadyNow now() const {
        return [time = time_] { return *time; };
    }
    void advance(std::chrono::seconds by) { *time_ += by; }

  private:
    std::shared_ptr<std::chrono::steady_clock::time_point> time_ =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

// A hard link at the log file's name shares a file of the player's (without the kernel's protection of
// hard links, anyone may make one to a file they can see): it is never written. The file is tried again
// a minute after each refusal, never sooner, and once the link is gone the log starts with the count of
// the lines it lost.
TEST(LogFile, HardLinkAtTheNameIsNeverWrittenAndTriedAgainEachMinute) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    writeFile(dir / "victim", "the player's\n");
    fs::create_hard_link(dir / "victim", path);
    ManualClock clock;
    ConsoleCapture console(dir);
    auto sink = sdk::log::makeRollingFileSink(path, clock.now());
    logTo(sink, Severity::info, "refused");
    clock.advance(std::chrono::seconds(60));
    logTo(sink, Severity::info, "refused again a minute later");
    EXPECT_EQ(readFile(dir / "victim"), "the player's\n");
    EXPECT_EQ(countOf(console.text(), "the log file " + path +
                                          " has another name as well (a hard link): its lines are dropped\n"),
              1)
        << console.text();

    fs::remove(path);
    clock.advance(std::chrono::seconds(59));
    logTo(sink, Severity::info, "before the minute");
    EXPECT_FALSE(fs::exists(path)) << "tried again before the minute was over";
    clock.advance(std::chrono::seconds(1));
    logTo(sink, Severity::info, "resumed");
    const auto lines = parseLines(readFile(path));
    ASSERT_EQ(lines.size(), 2u) << readFile(path);
    EXPECT_EQ(lines[0].severity, "WARN");
    EXPECT_EQ(lines[0].message, "    3 log lines were dropped while the log file could not be opened");
    EXPECT_EQ(lines[1].message, "resumed");
    EXPECT_EQ(readFile(dir / "victim"), "the player's\n");
}

// A link the roll meets at the log file's name is refused there (here the planted hard link of the log
// at the first copy's name, which a folder at the second copy's keeps in place: the file's name still
// has two links after the roll). The lines are dropped, and the log resumes a minute later once the
// link is gone; it does not stay off for the rest of the process.
TEST(LogFile, LinkMetAtARollStopsTheLogForAMinuteOnly) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    fs::create_directory(dir / "OrlixPCSDK.2.log");
    writeFile(dir / "OrlixPCSDK.2.log/inside", "kept");
    ManualClock clock;
    ConsoleCapture console(dir);
    auto sink = sdk::log::makeRollingFileSink(path, clock.now());
    logTo(sink, Severity::info, "before the roll");
    fs::create_hard_link(path, dir / "OrlixPCSDK.1.log");
    const std::string filler(1000, 'x');
    const std::size_t before = fs::file_size(path);
    for (int i = 0; i < 1100; ++i) logTo(sink, Severity::info, filler);  // rolls once, into the refusal
    EXPECT_LE(fs::file_size(path), sdk::log::kLogFileMaxSize) << "the file grew past the roll";
    EXPECT_GT(fs::file_size(path), before);
    EXPECT_EQ(countOf(console.text(), "has another name as well (a hard link): its lines are dropped\n"), 1)
        << console.text();
    const std::size_t refusedAt = fs::file_size(path);

    fs::remove(dir / "OrlixPCSDK.1.log");
    clock.advance(std::chrono::seconds(30));
    logTo(sink, Severity::info, "within the minute");
    EXPECT_EQ(fs::file_size(path), refusedAt);
    clock.advance(std::chrono::seconds(30));
    logTo(sink, Severity::info, "a minute later");
    // The file may have rolled once more as it resumed: its last lines, across the roll.
    std::vector<LogLine> lines;
    for (const std::string& file : {dir / "OrlixPCSDK.1.log", path}) {
        if (!fs::is_regular_file(fs::symlink_status(file))) continue;
        const auto more = parseLines(readFile(file));
        lines.insert(lines.end(), more.begin(), more.end());
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().message, "a minute later");
    EXPECT_EQ(lines[lines.size() - 2].message.rfind("    ", 0), 0u);
    EXPECT_NE(lines[lines.size() - 2].message.find(
                  " log lines were dropped while the log file could not be opened"),
              std::string::npos);
    EXPECT_EQ(readFile(dir / "OrlixPCSDK.2.log/inside"), "kept");
}

// The console's line about a file that cannot be opened names it as a log line would: a line end in the
// game's log path does not start a line of its own there either.
TEST(LogFile, ConsoleLineAboutTheFileIsOneLine) {
    ScratchDir dir;
    const std::string path = dir / "missing\n2030-01-01 00:00:00.000 ERROR [1] FORGED/OrlixPCSDK.log";
    ConsoleCapture console(dir);
    logTo(sdk::log::makeRollingFileSink(path), Severity::info, "dropped");
    const std::string text = console.text();
    EXPECT_EQ(countOf(text, "\n"), 1) << text;
    EXPECT_NE(text.find("missing\\n2030-01-01 00:00:00.000 ERROR [1] FORGED/OrlixPCSDK.log cannot be opened"),
              std::string::npos)
        << text;
}

// Rolled copies are only renamed, never opened: a FIFO or a link planted at their names moves or goes
// away, the link's target keeps its content, and the roll ends with three regular files.
TEST(LogFile, RollPastPlantedCopies) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    writeFile(dir / "victim", "the player's");
    ASSERT_EQ(::mkfifo((dir / "OrlixPCSDK.1.log").c_str(), 0600), 0);
    fs::create_symlink(dir / "victim", dir / "OrlixPCSDK.2.log");
    auto sink = sdk::log::makeRollingFileSink(path);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 2200; ++i) logTo(sink, Severity::info, filler);  // rolls twice
    for (const char* name : {"OrlixPCSDK.log", "OrlixPCSDK.1.log", "OrlixPCSDK.2.log"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        EXPECT_EQ(readFile(dir / name).rfind(kBom, 0), 0u) << name;
    }
    EXPECT_EQ(readFile(dir / "victim"), "the player's");
}

// Folders that are not empty at both copies' names cannot be replaced: the file starts over instead of
// growing without bound, and the folders keep what they hold.
TEST(LogFile, FirstCopyThatCannotBeReplacedStartsTheFileOver) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    for (const char* copy : {"OrlixPCSDK.1.log", "OrlixPCSDK.2.log"}) {
        fs::create_directory(dir / copy);
        writeFile(dir / copy + "/inside", "kept");
    }
    auto sink = sdk::log::makeRollingFileSink(path);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 3200; ++i) logTo(sink, Severity::info, filler);
    const std::string bytes = readFile(path);
    EXPECT_LE(bytes.size(), sdk::log::kLogFileMaxSize);
    EXPECT_EQ(bytes.rfind(kBom, 0), 0u);
    EXPECT_EQ(countOf(bytes, kBom), 1);
    EXPECT_EQ(readFile(dir / "OrlixPCSDK.1.log/inside"), "kept");
    EXPECT_EQ(readFile(dir / "OrlixPCSDK.2.log/inside"), "kept");
}

// A program the game starts (an updater, a crash reporter) must not inherit the log file, neither
// the one first opened nor the fresh one after a roll.
TEST(LogFile, ChildProcessesDoNotInheritTheFile) {
    ScratchDir dir;
    const std::string path = dir / "OrlixPCSDK.log";
    auto sink = sdk::log::makeRollingFileSink(path);
    logTo(sink, Severity::info, "opened");
    auto inherited = [&] {
        const auto result = runChild(dir.path().string(), {"fds"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("/proc/"), std::string::npos) << "the child lists its descriptors: " << result.out;
        return result.out.find(path) != std::string::npos;
    };
    EXPECT_FALSE(inherited());

    const std::string filler(1000, 'x');
    for (int i = 0; i < 1100; ++i) logTo(sink, Severity::info, filler);  // rolls once
    ASSERT_TRUE(fs::exists(dir / "OrlixPCSDK.1.log"));
    EXPECT_FALSE(inherited());
}

}  // namespace
