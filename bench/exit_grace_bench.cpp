// A game that quits right after UnInit: the time from its return from main to its process's end, and
// whether the service ended holding the last value it set. The game (exit_grace_game.cpp, a process of
// its own) sets stat "kills" to 1, and once that set has reached the service sets it to 2, calls
// OrlixPC_UnInit and returns from main. Its stats service (the simulated platform, in this process)
// answers each set at once, 0.3 s after it came (storing it then), or never (hung: the stats, custom
// event and play-time services hold every answer). Each service's runs are interleaved with the
// others'; the figures are each run's and the median.
//   exit_grace_bench [--runs N] [--library-dir DIR]
// --library-dir: the folder of the libOrlixPCSDK.so.2 the game loads (LD_LIBRARY_PATH), to measure
// another build's library with the same game; the build's own by default.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "sim/platform/Hold.h"
#include "support/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Service { atOnce, in300ms, hung };

const char* nameOf(Service s) {
    switch (s) {
        case Service::atOnce:
            return "answering at once";
        case Service::in300ms:
            return "answering in 0.3 s";
        case Service::hung:
            return "hung";
    }
    return "";
}

struct Run {
    bool ok = false;
    double ms = 0;        // from the game's return to its process's end
    bool stored = false;  // the service holds 2
    std::string why;
};

Run runOnce(Service kind, const std::string& libraryDir) {
    exports_test::Platform platform;
    platform.stats->addStat(exports_test::Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    struct Store {
        std::mutex mutex;
        int value = 7;
        int arrived = 0;
    };
    auto store = std::make_shared<Store>();
    auto hang = std::make_shared<sim::Hold>();
    platform.stats->setScript([kind, store, hang](const sim::RecordedRequest& request) {
        const std::size_t colon = request.body.find(':');
        const int value = colon == std::string::npos ? -1 : std::atoi(request.body.c_str() + colon + 1);
        {
            std::lock_guard<std::mutex> lock(store->mutex);
            ++store->arrived;
        }
        const sim::Reply answer =
            sim::Reply::json(200, R"({"code":0,"value":{"current_value":)" + std::to_string(value) +
                                      R"(,"updated":true,"error_message":""}})");
        if (kind == Service::hung) return sim::Reply::held(hang, answer);
        if (kind == Service::in300ms) std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(store->mutex);
        store->value = value;
        return answer;
    });
    if (kind == Service::hung) {
        platform.game->setScript([hang](const sim::RecordedRequest&) {
            return sim::Reply::held(hang, sim::Reply::json(200, R"({"code":0,"value":{"play_time":1}})"));
        });
        platform.log->setScript([hang](const sim::RecordedRequest&) {
            return sim::Reply::held(hang, sim::Reply::json(200, R"({"result":200})"));
        });
    }
    const OrlixPCConfig config = platform.config();
    std::map<std::string, std::string> environment;
    if (!libraryDir.empty()) environment["LD_LIBRARY_PATH"] = libraryDir;
    bool told = false;
    const orlix::test::ChildResult result = orlix::test::runChildInteractive(
        {ORLIX_EXIT_GRACE_GAME, config.env, platform.scratch()}, environment,
        [&](const std::string& output) -> std::string {
            if (told || output.find("waiting\n") == std::string::npos) return {};
            told = true;
            // Until the first set came (a deadline only against hangs).
            for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
                std::lock_guard<std::mutex> lock(store->mutex);
                if (store->arrived > 0) break;
            }
            return "go\n";
        },
        std::chrono::seconds(60));
    const Clock::time_point ended = Clock::now();
    hang->release();
    Run run;
    std::smatch at;
    if (result.killed || !WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0 ||
        !std::regex_search(result.output, at, std::regex("returning at ([0-9]+)"))) {
        run.why = result.output;
        return run;
    }
    run.ok = true;
    run.ms = std::chrono::duration<double, std::milli>(
                 ended - Clock::time_point(std::chrono::nanoseconds(std::stoll(at[1]))))
                 .count();
    std::lock_guard<std::mutex> lock(store->mutex);
    run.stored = store->value == 2;
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::string libraryDir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--library-dir") == 0 && i + 1 < argc) {
            libraryDir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--library-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    const Service kinds[] = {Service::atOnce, Service::in300ms, Service::hung};
    std::map<Service, std::vector<Run>> all;
    for (int round = 0; round < runs; ++round) {
        for (const Service kind : kinds) {
            all[kind].push_back(runOnce(kind, libraryDir));
            if (!all[kind].back().ok)
                std::fprintf(stderr, "a run failed:\n%s\n", all[kind].back().why.c_str());
        }
    }
    std::printf(
        "| service | ms from the return from main to the process's end, each run | median | last value "
        "stored |\n");
    std::printf("|---|---|---|---|\n");
    for (const Service kind : kinds) {
        std::vector<double> times;
        std::string each;
        int stored = 0;
        int ok = 0;
        for (const Run& run : all[kind]) {
            if (!run.ok) {
                each += (each.empty() ? "" : ", ") + std::string("failed");
                continue;
            }
            ++ok;
            times.push_back(run.ms);
            stored += run.stored ? 1 : 0;
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", run.ms);
            each += (each.empty() ? "" : ", ") + std::string(text);
        }
        std::printf("| %s | %s | %.0f | %d of %d |\n", nameOf(kind), each.c_str(), median(times), stored, ok);
    }
    return 0;
}
