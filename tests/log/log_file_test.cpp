// The rolling log file: byte-order mark, appending, UTF-8 content, rolling over three files.
#include <gtest/gtest.h>

#include "tests/support/LoggerTestSupport.h"
#include "sdk/log/LogSinks.h"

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
