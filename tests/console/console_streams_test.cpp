// The matchmaking console fed random command streams (commands, answers, numbers out of range,
// empty, binary and very long lines, end of input at any point) against its stand-in library, whose
// own faults (slow connects, dropped connections, failing events) are drawn per stream too. Every
// run must end by itself, without a signal and with exit code 0.
//
// ORLIX_CONSOLE_STREAMS (default 300) streams from seed ORLIX_CONSOLE_FIRST_SEED (default 1) on,
// ORLIX_CONSOLE_JOBS at a time; scripts/console_fuzz.sh runs all 10,000.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleStreams.h"

namespace {

// Only a guard against hangs: a stream needs a few seconds at most.
constexpr double kDeadlineSeconds = 60;

std::uint64_t settingOr(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    return (end != nullptr && *end == '\0') ? parsed : fallback;
}

// Keeps a failing stream beside the test binary, so that it can be fed to the console by hand.
std::string saveStream(std::uint64_t seed, const reliability::CommandStream& stream) {
    const std::string base = std::string(ORLIX_TEST_BINARY_DIR) + "/console_stream_" + std::to_string(seed);
    std::ofstream(base + ".in", std::ios::binary) << stream.input;
    std::ofstream env(base + ".env");
    for (const auto& entry : stream.environment) env << entry << "\n";
    return base + ".in";
}

TEST(ConsoleStreamDriver, ReportsAHangAndACrash) {
    // The guard itself must see what the streams are run for, or a green run proves nothing.
    reliability::CommandStream hang{"exec sleep 30\n", {}};
    const auto hung = reliability::runConsole("/bin/sh", hang, 1.0);
    EXPECT_FALSE(hung.finished);

    reliability::CommandStream crash{"kill -SEGV $$\n", {}};
    const auto crashed = reliability::runConsole("/bin/sh", crash, kDeadlineSeconds);
    EXPECT_TRUE(crashed.finished);
    EXPECT_FALSE(crashed.exitedNormally);
    EXPECT_EQ(crashed.signal, SIGSEGV);

    reliability::CommandStream exits{"exit 3\n", {}};
    const auto exited = reliability::runConsole("/bin/sh", exits, kDeadlineSeconds);
    EXPECT_TRUE(exited.exitedNormally);
    EXPECT_EQ(exited.exitCode, 3);
}

TEST(ConsoleStreams, RandomStreamsEndCleanly) {
    const std::uint64_t streams = settingOr("ORLIX_CONSOLE_STREAMS", 300);
    const std::uint64_t firstSeed = settingOr("ORLIX_CONSOLE_FIRST_SEED", 1);
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t jobs = std::max<std::uint64_t>(1, settingOr("ORLIX_CONSOLE_JOBS", std::min(8u, hardware)));

    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> sessions{0};
    std::atomic<std::uint64_t> connected{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    double slowest = 0;
    std::uint64_t slowestSeed = 0;

    std::vector<std::thread> workers;
    for (std::uint64_t w = 0; w < jobs; ++w) {
        workers.emplace_back([&] {
            for (std::uint64_t i = next++; i < streams; i = next++) {
                const std::uint64_t seed = firstSeed + i;
                const reliability::CommandStream stream = reliability::makeCommandStream(seed);
                bytes += stream.input.size();
                std::string failure;
                reliability::RunOutcome outcome;
                try {
                    outcome = reliability::runConsole(ORLIX_CONSOLE_BIN, stream, kDeadlineSeconds);
                    if (outcome.initSuccesses > 0) ++sessions;
                    if (outcome.connectEvents > 0) ++connected;
                    if (!outcome.finished) {
                        failure = "did not end within the deadline (hang)";
                    } else if (!outcome.exitedNormally) {
                        failure = "ended by signal " + std::to_string(outcome.signal);
                    } else if (outcome.exitCode != 0) {
                        failure = "exit code " + std::to_string(outcome.exitCode);
                    }
                } catch (const std::exception& e) {
                    failure = std::string("could not run: ") + e.what();
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (outcome.seconds > slowest) {
                    slowest = outcome.seconds;
                    slowestSeed = seed;
                }
                if (!failure.empty()) {
                    std::ostringstream text;
                    text << "seed " << seed << ": " << failure << " (input saved as " << saveStream(seed, stream)
                         << ")\n--- output tail ---\n"
                         << outcome.outputTail.substr(outcome.outputTail.size() > 4000 ? outcome.outputTail.size() - 4000 : 0);
                    failures.push_back(text.str());
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();

    std::printf("console streams: %llu run (seeds %llu..%llu), %llu input bytes, %llu started a session, %llu saw "
                "OnConnect, %zu failed; slowest %.2f s (seed %llu)\n",
                static_cast<unsigned long long>(streams), static_cast<unsigned long long>(firstSeed),
                static_cast<unsigned long long>(firstSeed + streams - 1),
                static_cast<unsigned long long>(bytes.load()), static_cast<unsigned long long>(sessions.load()),
                static_cast<unsigned long long>(connected.load()), failures.size(), slowest,
                static_cast<unsigned long long>(slowestSeed));
    // The streams must reach a live library, or they test little more than the command parser (a
    // handful of streams, as when one seed is replayed, proves nothing either way).
    if (streams >= 100) {
        EXPECT_GT(sessions.load(), streams / 2);
    }
    for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
