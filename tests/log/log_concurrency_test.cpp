// Many threads logging at once: no line is torn or lost, and the logger's set-up may change under
// running writers (destinations, severity, test capture) without a race.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "tests/support/LoggerTestSupport.h"
#include "sdk/log/LogSinks.h"
#include "sdk/platform/Console.h"

namespace {

using sdk::log::Severity;
using namespace logtest;

class ConcurrentLogging : public ::testing::Test {
protected:
    void TearDown() override {
        sdk::log::setCapture({});
        sdk::log::start(Severity::info, {});
    }
    ScratchDir dir_;
};

constexpr int kThreads = 8;
constexpr int kRecords = 400;

// `written` (when given) counts the records whose statement has ended.
void logFromThreads(std::atomic<bool>* stop = nullptr, std::atomic<int>* written = nullptr) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, stop, written] {
            for (int r = 0; r < kRecords && !(stop && stop->load()); ++r) {
                LOG_INFO << "thread " << t << " record " << r << " " << std::string(static_cast<size_t>(r % 50), '.');
                if (written) ++*written;
            }
        });
    }
    for (auto& th : threads) th.join();
}

// Every line intact, and per thread all records in order.
void expectWholeLines(const std::string& text, int expectedTotal) {
    const auto lines = parseLines(text);
    EXPECT_EQ(static_cast<int>(lines.size()), expectedTotal);
    std::map<int, int> nextOf;
    std::set<unsigned long long> threadIds;
    for (const auto& line : lines) {
        ASSERT_EQ(line.severity, "INFO") << line.message;
        int t = -1, r = -1;
        ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d record %d", &t, &r), 2) << line.message;
        EXPECT_EQ(line.message, "thread " + std::to_string(t) + " record " + std::to_string(r) + " " +
                                    std::string(static_cast<size_t>(r % 50), '.'));
        EXPECT_EQ(r, nextOf[t]++) << "thread " << t;
        threadIds.insert(line.threadId);
    }
    EXPECT_EQ(static_cast<int>(threadIds.size()), kThreads) << "each thread logs with its own id";
}

TEST_F(ConcurrentLogging, FileGetsEveryRecordWhole) {
    const std::string path = dir_ / "OrlixPCSDK.log";
    sdk::log::start(Severity::info, {sdk::log::makeRollingFileSink(path)});
    logFromThreads();
    sdk::log::start(Severity::info, {});
    expectWholeLines(readFile(path), kThreads * kRecords);
}

TEST_F(ConcurrentLogging, ConsoleLinesAndColoursDoNotInterleave) {
    const std::string path = dir_ / "console.out";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int previous = sdk::platform::Console::redirectForTesting(fd);
    sdk::log::start(Severity::verbose, {std::make_shared<sdk::log::ColorConsoleAppender>()});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRecords / 4; ++r) {
                if (r % 2) {
                    LOG_ERROR << "thread " << t << " record " << r;
                } else {
                    LOG_DEBUG << "thread " << t << " record " << r;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    sdk::log::start(Severity::info, {});
    sdk::platform::Console::redirectForTesting(previous);
    ::close(fd);

    // Each line is one colour, the line and the reset: nothing of another line in between.
    const std::string out = readFile(path);
    int count = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        const bool red = line.rfind("\x1b[91m", 0) == 0, cyan = line.rfind("\x1b[96m", 0) == 0;
        ASSERT_TRUE(red || cyan) << line;
        ASSERT_EQ(line.substr(line.size() - 4), "\x1b[0m");
        EXPECT_EQ(countOf(line, "\x1b["), 2) << line;
        const auto parsed = parseLines(line.substr(5, line.size() - 9));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].severity, red ? "ERROR" : "DEBUG");
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, kThreads * (kRecords / 4));
}

// Writers keep logging while another thread changes destinations, severity and capture; what matters
// is that nothing races (run under ThreadSanitizer) and that records after the last change all land.
TEST_F(ConcurrentLogging, SetUpMayChangeUnderRunningWriters) {
    const std::string first = dir_ / "first.log", second = dir_ / "second.log";
    auto hold = std::make_shared<sdk::log::SaveAppender>();
    sdk::log::start(Severity::info, {hold});
    std::atomic<bool> stop{false};
    std::atomic<int> captured{0};
    std::atomic<int> written{0};
    std::thread changer([&] {
        // At least 50 rounds, and on until some writer has logged: how the threads are scheduled
        // must not decide whether any record met a change.
        for (int round = 0; round < 50 || written.load() == 0; ++round) {
            sdk::log::replaceSinks({hold, sdk::log::makeRollingFileSink(round % 2 ? first : second)}, Severity::info);
            sdk::log::setMaxSeverity(round % 3 ? Severity::info : Severity::debug);
            if (round % 5 == 0) sdk::log::setCapture([&](Severity, const std::string&) { ++captured; });
            if (round % 5 == 2) sdk::log::setCapture({});
            (void)hold->copyMessages();
            std::this_thread::yield();
        }
        stop = true;
    });
    logFromThreads(&stop, &written);
    changer.join();
    // The hold is among the destinations of every set, so it got each record that was written.
    ASSERT_GT(written.load(), 0);
    EXPECT_EQ(hold->copyMessages().size(), static_cast<size_t>(written.load()));

    // After the changes: one file, every record.
    const std::string last = dir_ / "last.log";
    sdk::log::setCapture({});
    sdk::log::start(Severity::info, {sdk::log::makeRollingFileSink(last)});
    logFromThreads();
    sdk::log::start(Severity::info, {});
    expectWholeLines(readFile(last), kThreads * kRecords);
}

TEST_F(ConcurrentLogging, ChildProcessLogsFromManyThreadsAfterRacingStart) {
    // The once-only start of the file logger racing with other threads' records, in a fresh process
    // (the child is built with the same sanitizer as this test).
    for (int i = 0; i < 4; ++i) fs::create_directory(dir_ / ("logs" + std::to_string(i)));
    const auto result = runChild(dir_.path().string(),
                                 {"load", "race-init:4:3:" + (dir_ / "logs"), "spam:" + std::to_string(kThreads) + ":200"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = parseLines(readFile(dir_ / "logs0/OrlixPCSDK.log") + readFile(dir_ / "logs1/OrlixPCSDK.log") +
                                  readFile(dir_ / "logs2/OrlixPCSDK.log") + readFile(dir_ / "logs3/OrlixPCSDK.log"));
    EXPECT_EQ(lines.size(), 4u + kThreads * 200u);
    for (const auto& line : lines) EXPECT_NE(line.severity, "?") << line.message;
}

}  // namespace
