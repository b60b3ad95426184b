// What the transport's threads cost a game while it plays: how often the kernel put the thread named
// "orlix-http" (the transport) and those named "orlix-handler" (where answers are handled) on a
// processor, and how much processor time they took, per export and per second. The game runs at 60
// frames a second, at log level 2 as a released game, against the simulated platform over HTTPS: its
// services and its log service, which receives the remote events.
// - BM_TransportWakesGetStatPerFrame: each frame pumps, calls OrlixPC_GetStat and sleeps to the next;
// - BM_TransportWakesPumpOnly: the same game making no export, for the same time.
// Where the tree counts the transport thread's wake-ups by cause (sdk/http/TransportStats.h), those
// counts are reported beside the kernel's. To read them, the library's objects are linked in whole
// rather than loaded as the shared library: the exports run the same code and the same load-time
// set-up, which each benchmark checks (nothing of libOrlixPCSDK.so mapped, the remote event log set up
// at load reaching the log service), but without the shared library's layout of the frame's code.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "GameSession.h"
#include "Harness.h"
#include "OrlixPCSDK.h"
#include "sim/platform/ServerConfigRoutes.h"
#if __has_include("sdk/http/TransportStats.h")
#include "sdk/http/TransportStats.h"
#define ORLIX_BENCH_WAKE_CAUSES 1
#endif

namespace {

using bench_game::session;
using exports_test::Platform;
using exports_test::Recorder;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 600;       // ten seconds
constexpr int kSettleFrames = 60;  // after Init, before the count starts: Init's own remote events
constexpr int kDrainFrames = 600;  // at most, after the last export, for its answer
constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 60);

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after "name:" on its line of a /proc status text; 0 when missing.
std::uint64_t statusNumber(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

// What the kernel counted for one thread.
struct ThreadCounts {
    std::uint64_t switchedIn = 0;  // context switches, voluntary and not: each put it back on a processor
    std::uint64_t preempted = 0;   // the involuntary ones among them
    std::uint64_t runNs = 0;       // time on a processor
    bool complete = false;         // every file read
};

// The threads of this process with that name, by id.
std::map<std::string, ThreadCounts> threadsNamed(const std::string& name) {
    std::map<std::string, ThreadCounts> threads;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return threads;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        if (fileText(base + "/comm") != name + "\n") continue;
        const std::string status = fileText(base + "/status");
        ThreadCounts counts;
        counts.preempted = statusNumber(status, "nonvoluntary_ctxt_switches");
        counts.switchedIn = statusNumber(status, "voluntary_ctxt_switches") + counts.preempted;
        std::istringstream schedstat(fileText(base + "/schedstat"));
        counts.complete = static_cast<bool>(schedstat >> counts.runNs) && !status.empty();
        threads[entry->d_name] = counts;
    }
    closedir(dir);
    return threads;
}

// One name's threads between two counts. A thread that started in between counts from nothing; one
// that ended in between is lost (the transport's and the handlers' live as long as a session).
struct Growth {
    double switchedIn = 0;
    double preempted = 0;
    double runNs = 0;
    bool complete = true;
};

Growth growth(const std::map<std::string, ThreadCounts>& before,
              const std::map<std::string, ThreadCounts>& after) {
    Growth g;
    for (const auto& [id, now] : after) {
        const auto then = before.find(id);
        const ThreadCounts start = then == before.end() ? ThreadCounts{} : then->second;
        g.switchedIn += static_cast<double>(now.switchedIn - start.switchedIn);
        g.preempted += static_cast<double>(now.preempted - start.preempted);
        g.runNs += static_cast<double>(now.runNs - start.runNs);
        g.complete = g.complete && now.complete;
    }
    g.complete = g.complete && !after.empty();
    return g;
}

// Everything counted at one moment of the game.
struct Snapshot {
    Clock::time_point at;
    std::map<std::string, ThreadCounts> transport;
    std::map<std::string, ThreadCounts> handlers;
    std::size_t remoteEvents = 0;
#ifdef ORLIX_BENCH_WAKE_CAUSES
    sdk::TransportWakeStats causes;
#endif

    static Snapshot take() {
        Snapshot s;
#ifdef ORLIX_BENCH_WAKE_CAUSES
        s.causes = sdk::transportWakeStats();
#endif
        s.transport = threadsNamed("orlix-http");
        s.handlers = threadsNamed("orlix-handler");
        s.at = Clock::now();
        s.remoteEvents = session().platform->requestsTo(Platform::kLogPath).size();
        return s;
    }
};

// Counters per second, and per export when the game made any.
void report(benchmark::State& state, const Snapshot& before, const Snapshot& after, int exports) {
    const double seconds = std::chrono::duration<double>(after.at - before.at).count();
    auto& counters = state.counters;
    const auto rate = [&](const std::string& name, double count) {
        counters[name + "_per_s"] = count / seconds;
        if (exports > 0) counters[name + "_per_export"] = count / exports;
    };
    const auto cpu = [&](const std::string& name, const Growth& g) {
        counters[name + "_cpu_pct"] = g.runNs / (seconds * 1e9) * 100.0;
        if (exports > 0) counters[name + "_cpu_us_per_export"] = g.runNs / 1e3 / exports;
    };
    const Growth transport = growth(before.transport, after.transport);
    const Growth handlers = growth(before.handlers, after.handlers);
    rate("http_wakes", transport.switchedIn);
    rate("http_preempted", transport.preempted);
    cpu("http", transport);
    rate("handler_wakes", handlers.switchedIn);
    cpu("handler", handlers);
    counters["handler_threads"] = static_cast<double>(after.handlers.size());
    rate("remote_events", static_cast<double>(after.remoteEvents - before.remoteEvents));
#ifdef ORLIX_BENCH_WAKE_CAUSES
    const auto cause = [&](const std::string& name, std::uint64_t then, std::uint64_t now) {
        rate("cause_" + name, static_cast<double>(now - then));
    };
    cause("wakes", before.causes.wakes, after.causes.wakes);
    cause("hand_over", before.causes.handOver, after.causes.handOver);
    cause("socket", before.causes.socket, after.causes.socket);
    cause("timer", before.causes.timer, after.causes.timer);
    cause("other", before.causes.other, after.causes.other);
#endif
    if (!transport.complete || !handlers.complete) state.SkipWithError("a thread's counts could not be read");
}

// The services and the log service over HTTPS, as a player's game reaches them.
void servicesOverHttps() {
    Platform& platform = *session().platform;
    const std::string https = platform.service().httpsUrl("localhost");
    auto addresses = sim::ServerConfigRoutes::allAddresses(https);
    addresses["logs_tallyhub"] = https + Platform::kLogPath;
    platform.serverConfig->setAddresses(addresses);
}

// The library in this process is the one linked in, not the shared library as well.
bool sharedLibraryMapped() {
    return fileText("/proc/self/maps").find("libOrlixPCSDK.so") != std::string::npos;
}

// Frames from `next` on: each pumps, then calls OrlixPC_GetStat when asked, then sleeps to the next
// frame. False when an export refused.
bool playFrames(int frames, bool getStat, Clock::time_point& next) {
    for (int i = 0; i < frames; ++i) {
        OrlixPC_RunCallback();
        if (getStat && OrlixPC_GetStat("kills") != 0) return false;
        next += kFrame;
        std::this_thread::sleep_until(next);
    }
    return true;
}

void playAt60Fps(benchmark::State& state, bool getStat) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    servicesOverHttps();
    if (sharedLibraryMapped()) {
        state.SkipWithError("libOrlixPCSDK.so is mapped beside the linked-in library");
        return;
    }
    session().platform->service().clearRequests();
    if (!bench_game::initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    for (auto _ : state) {
        auto next = Clock::now();
        playFrames(kSettleFrames, false, next);
        const std::size_t expected = Recorder::instance().count("OnGetStat") + (getStat ? kFrames : 0);
        const Snapshot before = Snapshot::take();
        if (!playFrames(kFrames, getStat, next)) {
            state.SkipWithError("OrlixPC_GetStat refused");
            break;
        }
        // The last exports' answers, still at the frame rate, belong to the count.
        for (int i = 0; i < kDrainFrames && Recorder::instance().count("OnGetStat") < expected; ++i) {
            playFrames(1, false, next);
        }
        const Snapshot after = Snapshot::take();
        state.SetIterationTime(std::chrono::duration<double>(after.at - before.at).count());
        if (Recorder::instance().count("OnGetStat") != expected) {
            state.SkipWithError("not every OrlixPC_GetStat was answered");
            break;
        }
        report(state, before, after, getStat ? kFrames : 0);
        if (getStat && after.remoteEvents == before.remoteEvents) {
            state.SkipWithError("no remote event reached the log service (load-time set-up?)");
        }
    }
    OrlixPC_UnInit();
}

void BM_TransportWakesGetStatPerFrame(benchmark::State& state) {
    playAt60Fps(state, true);
}
BENCHMARK(BM_TransportWakesGetStatPerFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TransportWakesPumpOnly(benchmark::State& state) {
    playAt60Fps(state, false);
}
BENCHMARK(BM_TransportWakesPumpOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
