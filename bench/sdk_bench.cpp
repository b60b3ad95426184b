// What a game pays, measured through the shared library and its public header only, against the
// simulated platform on 127.0.0.1 (HTTPS for the configuration, the system's CA bundle trusted as on
// a player's machine, plus the test CA):
// - the game's-thread cost of OrlixPC_GetStat and OrlixPC_SetStat (each its request and its two remote
//   events), beside an empty OrlixPC_RunCallback;
// - forty OrlixPC_SetStat in a burst, of one stat and of forty, to the last one's answer;
// - Init to OnInitComplete, with the number of round trips it waits for (configuration, policy
//   totals, member, shutdown policy); http_bench's BM_RoundTripHttpsSystemBundle gives the cost of
//   one, so their sum is that count times it; and the process's first Init apart;
// - the threads the library adds to the game's process once initialised;
// - what a large user value store costs OrlixPC_Init, which reads it on the game's thread;
// - Init while the game calls an export in a tight loop, and a rank's wait beside answers of megabytes;
// - eight GetStats answered with 15 MB at once, against the transport's fixed 5 s deadline;
// - the game's-thread cost of OrlixPC_StashCustomEvent with very large fields.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GameSession.h"
#include "Harness.h"
#include "OrlixPCSDK.h"

namespace {

using bench_game::initialise;
using bench_game::pumpUntil;
using bench_game::residentKib;
using bench_game::session;
using bench_game::threadCount;
using exports_test::Platform;
using exports_test::Recorder;
using Clock = std::chrono::steady_clock;

// The process's processor time in ms, every thread's (the simulated platform's included): on a busy
// machine it moves far less than the time on the clock.
double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_InitToOnInitComplete(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    int sdkThreads = 0;
    int syncRequests = 0;
    long residentGrowth = 0;
    session().platform->service().clearRequests();
    const long residentBefore = residentKib();
    const bool processFirst = session().inits == 0;
    double firstMs = 0;
    double firstCpuMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpuStart = processCpuMs();
        if (!initialise(table)) {
            state.SkipWithError("initialisation failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (firstMs == 0) {
            firstMs = seconds * 1000;
            firstCpuMs = processCpuMs() - cpuStart;
        }
        sdkThreads = threadCount() - session().threadsBeforeInit;
        residentGrowth = residentKib() - residentBefore;
        if (std::getenv("ORLIX_BENCH_THREADS")) {
            std::system(("cat /proc/" + std::to_string(getpid()) + "/task/*/comm | sort | uniq -c").c_str());
        }
        OrlixPC_UnInit();
        // Requests other than remote events: the round trips Init waits for one after the other.
        syncRequests = 0;
        for (const auto& request : session().platform->service().requests()) {
            if (request.path != Platform::kLogPath) ++syncRequests;
        }
        session().platform->service().clearRequests();
    }
    // The game's own thread plus what the library started (the simulated platform's threads are
    // not counted: it stands in for a service in another process).
    state.counters["game_process_threads"] = 1 + sdkThreads;
    state.counters["round_trips"] = syncRequests;
    // What an initialised session holds beyond the process before its first Init (the simulated
    // platform's own memory included only as far as its answers grew it).
    state.counters["resident_growth_kib"] = static_cast<double>(residentGrowth);
    // The process's first Init pays what the later ones find done: the trust store read and parsed
    // (curl keeps the parsed store), the TLS library's own set-up, the first connections.
    if (processFirst) {
        state.counters["first_init_ms"] = firstMs;
        state.counters["first_init_cpu_ms"] = firstCpuMs;
    }
}
BENCHMARK(BM_InitToOnInitComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The user's value store as the launcher may leave it, of the largest size read (1 MiB): 0 none, 1
// twenty thousand keys of short texts, 2 an array nested half a million deep, 3 objects nested a
// hundred and seventy thousand deep; each beside the session's own caller detail. The store is read
// on the game's thread inside OrlixPC_Init: `init_call_ms` is that call, the iteration time Init to
// OnInitComplete.
std::string userValueStore(int kind) {
    constexpr std::size_t kSize = 1024 * 1024 - 64;
    const std::string own = R"("SOFTWARE\\VRINETC": {"CallerDetail": "launcher-2.6"})";
    std::string text = "{";
    if (kind == 1) {
        for (int i = 0; text.size() + 64 < kSize; ++i) {
            const std::string n = std::to_string(i);
            text += "\"SOFTWARE\\\\VRIN" + n + "\": {\"CallerDetail\": \"launcher-" + n + "\"}, ";
        }
    } else if (kind == 2) {
        const std::size_t depth = (kSize - own.size()) / 2 - 16;
        text += R"("Deep": )" + std::string(depth, '[') + std::string(depth, ']') + ", ";
    } else if (kind == 3) {
        const std::size_t depth = (kSize - own.size()) / 6 - 4;
        std::string deep;
        deep.reserve(depth * 6 + 2);
        for (std::size_t i = 0; i < depth; ++i) deep += R"({"a":)";
        deep += "1" + std::string(depth, '}');
        text += R"("Deep": )" + deep + ", ";
    }
    return text + own + "}";
}

void BM_InitWithUserValueStore(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    session();  // names the scratch XDG_CONFIG_HOME
    const std::string folder = std::string(std::getenv("XDG_CONFIG_HOME")) + "/orlix";
    const std::string path = folder + "/user-values.json";
    std::filesystem::create_directories(folder);
    const std::string store = userValueStore(static_cast<int>(state.range(0)));
    if (state.range(0) != 0) std::ofstream(path, std::ios::binary | std::ios::trunc) << store;
    std::vector<double> initCall;
    for (auto _ : state) {
        Recorder::instance().clear();
        OrlixPCConfig config = session().platform->config();
        config.logLevel = 2;
        const auto start = Clock::now();
        const OrlixPCResult result = OrlixPC_Init(&config, &table);
        initCall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const auto answered = [] {
            return Recorder::instance().count("OnInitComplete") + Recorder::instance().count("OnError") > 0;
        };
        if (result != 0 || !pumpUntil(answered) || Recorder::instance().count("OnInitComplete") != 1) {
            state.SkipWithError("initialisation failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        OrlixPC_UnInit();
    }
    std::filesystem::remove(path);
    if (!initCall.empty()) {
        std::sort(initCall.begin(), initCall.end());
        state.counters["init_call_ms"] = initCall[initCall.size() / 2];
        state.counters["store_kib"] = state.range(0) != 0 ? static_cast<double>(store.size()) / 1024 : 0;
    }
}
BENCHMARK(BM_InitWithUserValueStore)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// OrlixPC_Init to OnInitComplete while the game calls OrlixPC_GetSDKVersion in a tight loop, a hundred
// calls then a pump, each call raising remote events (log level 2, as a released game runs): the
// initialisation's requests do not wait behind the events' work. `calls_per_init` is the calls the game
// made meanwhile; `max_ms` the slowest Init. The scenario InitUnderCalls (tests/blackbox/outage) checks
// that Init completes while the game calls at all; how soon is this figure.
void BM_InitWhileTheGameCallsInATightLoop(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    double calls = 0;
    double slowest = 0;
    for (auto _ : state) {
        Recorder::instance().clear();
        OrlixPCConfig config = session().platform->config();
        config.logLevel = 2;
        ++session().inits;
        const auto start = Clock::now();
        const auto giveUp = start + std::chrono::seconds(30);
        if (OrlixPC_Init(&config, &table) != 0) {
            state.SkipWithError("OrlixPC_Init refused the configuration");
            return;
        }
        std::size_t made = 0;
        auto ended = [] {
            return Recorder::instance().count("OnInitComplete") + Recorder::instance().count("OnError") > 0;
        };
        while (!ended() && Clock::now() < giveUp) {
            for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(OrlixPC_GetSDKVersion());
            made += 100;
            OrlixPC_RunCallback();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (Recorder::instance().count("OnInitComplete") != 1) {
            state.SkipWithError("initialisation failed");
            OrlixPC_UnInit();
            return;
        }
        state.SetIterationTime(seconds);
        calls += static_cast<double>(made);
        slowest = std::max(slowest, seconds * 1000);
        OrlixPC_UnInit();
    }
    state.counters["calls_per_init"] = calls / static_cast<double>(state.iterations());
    state.counters["max_ms"] = slowest;
}
BENCHMARK(BM_InitWhileTheGameCallsInATightLoop)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// A GetRank a frame while the stats service answers every GetStat, one a frame too, with 5 MB: how
// long a rank waits beside the large answers, from its call to its OnGetRank (log level 2, 600 frames
// at 60 frames a second). `rank_p99_ms` and `rank_max_ms`; `ranks_failed` the GetRanks that ended in
// OnError. The scenario FairAnswers (tests/blackbox/outage) checks that every rank is answered and the
// memory the answers take; how soon is this figure.
void BM_RankBesideMegabyteAnswers(benchmark::State& state) {
    constexpr std::size_t kAnswerBytes = 5u << 20;
    constexpr int kFrames = 600;
    const auto frame = std::chrono::microseconds(16667);
    Platform& platform = *session().platform;
    platform.leaderboards->addLeaderboard("weekly", {{Platform::kMemberNo, 50, 1, "player", ""}});
    std::string answer =
        R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame","stats_id":"kills"},"member_no":1001,)"
        R"("current_value":7,"updated_at":1700000000000,"note":")";
    answer += std::string(kAnswerBytes - answer.size() - 4, 'x') + "\"}}";
    const auto large = std::make_shared<const std::string>(std::move(answer));
    // Each page's one entry carries the page asked for as its score: each answer names its call.
    platform.leaderboards->setScript([](const sim::RecordedRequest& request) {
        const auto page = request.params.find("page_index");
        const std::string call = page == request.params.end() ? "0" : page->second;
        const std::string entry = R"({"user_id":"1001","score":)" + call +
                                  R"(,"rank":1,"user_name":"player","profile_image":""})";
        return sim::Reply::json(200, R"({"code":0,"value":{"total_count":1,"list":[)" + entry + "]}}");
    });
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    platform.stats->setScript(
        [large](const sim::RecordedRequest&) { return sim::Reply::sharedJson(200, large); });
    std::vector<Clock::time_point> called(kFrames + 1);
    std::vector<Clock::time_point> answered;
    answered.reserve(kFrames);
    Recorder::instance().onCall("OnGetRank", [&] { answered.push_back(Clock::now()); });
    for (auto _ : state) {
        const auto start = Clock::now();
        auto next = start;
        for (int i = 1; i <= kFrames; ++i) {
            OrlixPC_GetStat("kills");
            called[static_cast<std::size_t>(i)] = Clock::now();
            OrlixPC_GetRank("weekly", static_cast<unsigned>(i), 10, false);
            OrlixPC_RunCallback();
            next += frame;
            std::this_thread::sleep_until(next);
        }
        pumpUntil([&] {
            const auto received = Recorder::instance().snapshot();
            std::size_t rankErrors = 0;
            for (const auto& error : received.errors) {
                rankErrors += error.functionType == ORLIX_PC_FUNC_GET_RANK ? 1 : 0;
            }
            return received.rankPages.size() + rankErrors >= static_cast<std::size_t>(kFrames);
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    Recorder::instance().onCall("OnGetRank", {});
    const auto received = Recorder::instance().snapshot();
    std::vector<double> latencies;
    for (std::size_t i = 0; i < received.rankPages.size() && i < answered.size(); ++i) {
        const auto& page = received.rankPages[i].first;
        if (page.size() != 1 || page[0].score < 1 || page[0].score > kFrames) continue;
        const auto took = answered[i] - called[static_cast<std::size_t>(page[0].score)];
        latencies.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::size_t failed = 0;
    for (const auto& error : received.errors) failed += error.functionType == ORLIX_PC_FUNC_GET_RANK ? 1 : 0;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["rank_p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["rank_max_ms"] = latencies.back();
    }
    state.counters["ranks_failed"] = static_cast<double>(failed);
    platform.stats->setScript({});
    platform.leaderboards->setScript({});
    OrlixPC_UnInit();
}
BENCHMARK(BM_RankBesideMegabyteAnswers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Eight GetStats made in one frame, each answered with 15 MB (chunked:1 without a length, in chunks of
// 16 KiB; chunked:0 with one), from the first call to the last callback, at log level 2. Every request
// must end within the transport's fixed 5 s deadline, counted from when it is sent: `last_answer_s` is
// how far this machine is from it; `answered` and `failed` count the callbacks (a failed one is a
// request the deadline ended). The scenario LargeAnswers (tests/blackbox/outage) checks that every
// answer arrives whole; how soon is this figure.
void BM_EightLargeAnswersAtOnce(benchmark::State& state) {
    constexpr std::size_t kAnswerBytes = 15'000'000;
    constexpr std::size_t kCalls = 8;
    const bool chunked = state.range(0) != 0;
    Platform& platform = *session().platform;
    std::string answer =
        R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame","stats_id":"kills"},"member_no":1001,)"
        R"("current_value":7,"updated_at":1700000000000,"note":")";
    answer += std::string(kAnswerBytes - answer.size() - 4, 'x') + "\"}}";
    const auto large = std::make_shared<const std::string>(std::move(answer));
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    platform.stats->setScript([large, chunked](const sim::RecordedRequest&) {
        sim::Reply reply = sim::Reply::sharedJson(200, large);
        reply.chunked = chunked;
        return reply;
    });
    std::size_t answered = 0, failed = 0;
    double slowest = 0;
    for (auto _ : state) {
        Recorder::instance().clear();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kCalls; ++i) OrlixPC_GetStat("kills");
        std::size_t ended = 0;
        pumpUntil([&] {
            const auto received = Recorder::instance().snapshot();
            std::size_t errors = 0;
            for (const auto& error : received.errors) errors += error.functionType == ORLIX_PC_FUNC_GET_STAT ? 1 : 0;
            answered = received.stats.size();
            failed = errors;
            ended = answered + errors;
            return ended >= kCalls;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
        if (ended < kCalls) {
            state.SkipWithError("a GetStat got no callback within 30 s");
            break;
        }
    }
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["last_answer_s"] = slowest;
    platform.stats->setScript({});
    OrlixPC_UnInit();
}
BENCHMARK(BM_EightLargeAnswersAtOnce)
    ->ArgName("chunked")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_RunCallbackEmpty(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(OrlixPC_RunCallback());
    OrlixPC_UnInit();
}
BENCHMARK(BM_RunCallbackEmpty)->Unit(benchmark::kMicrosecond);

// The first argument is the game's log level: 2 (errors only, as a released game logs) or 4
// (debug). The second is how the game pumps between exports: 0, a busy pump; 2, a frame-paced game
// that sleeps 2 ms between pumps and before its next export, as a game waiting for its next frame
// does (caches go cold and the transport thread falls asleep). Timed: call() alone; each request is
// answered (the callback named answer) before the next.
template <class Call>
void exportOnGameThread(benchmark::State& state, Call call, const char* answer) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    const auto pause = std::chrono::microseconds(state.range(1) * 1000);
    if (!initialise(table, static_cast<int>(state.range(0)))) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::size_t answered = Recorder::instance().count(answer);
    std::vector<double> micros;
    int value = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const OrlixPCResult result = call(++value);
        const auto stop = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        if (result != 0) {
            state.SkipWithError("the export failed");
            break;
        }
        // Outside the timed part: one request at a time, answered before the next.
        ++answered;
        if (!pumpUntil([&] { return Recorder::instance().count(answer) >= answered; }, pause)) {
            state.SkipWithError("no answer");
            break;
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // The mean above carries the tail of the transport thread's wake-up (see bench/README.md).
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    }
    OrlixPC_UnInit();
}

void BM_GetStatOnGameThread(benchmark::State& state) {
    exportOnGameThread(state, [](int) { return OrlixPC_GetStat("kills"); }, "OnGetStat");
}
BENCHMARK(BM_GetStatOnGameThread)
    ->Args({2, 0})
    ->Args({2, 2})
    ->Args({4, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same for OrlixPC_SetStat, a new value each call: the order of a stat's writes is kept on the
// transport's thread, and costs the game's none.
void BM_SetStatOnGameThread(benchmark::State& state) {
    exportOnGameThread(state, [](int value) { return OrlixPC_SetStat("kills", value); }, "OnSetStat");
}
BENCHMARK(BM_SetStatOnGameThread)->Args({2, 2})->UseManualTime()->Unit(benchmark::kMicrosecond);

// Forty OrlixPC_SetStat in one frame, to a stats service that answers each 10 ms after it came (log
// level 2): the time from the first call to the last callback (OnSetStat or OnError). Before the
// bursts, five single SetStats each answered before the next: `one_write_ms` (their median) is one
// write's round trip on this side, and `round_trips` a burst's time in those. `sent` counts the writes
// that reached the service per burst, `failed` the SetStats that ended in OnError, and `last_stored`
// the share of bursts after which the service held each stat's last value.
void fortySetStats(benchmark::State& state, const std::vector<std::string>& stats) {
    constexpr std::size_t kWrites = 40;
    Platform& platform = *session().platform;
    for (const auto& stat : stats) platform.stats->addStat(Platform::kMemberNo, stat);
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    platform.stats->setAnswerDelay(std::chrono::milliseconds(10));
    const auto ended = [] {
        return Recorder::instance().count("OnSetStat") + Recorder::instance().count("OnError");
    };
    const auto sent = [&] {
        std::size_t writes = 0;
        for (const auto& request : platform.service().requests()) {
            writes += request.method == "POST" && request.path.rfind("/stats/", 0) == 0 ? 1 : 0;
        }
        return writes;
    };
    const auto pause = std::chrono::microseconds(100);
    std::size_t before = ended();
    int value = 0;
    std::vector<double> single;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        OrlixPC_SetStat(stats[0].c_str(), ++value);
        if (!pumpUntil([&] { return ended() > before; }, pause)) break;
        single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++before;
    }
    if (single.size() != 5) {
        state.SkipWithError("a single SetStat never got its callback");
        return;
    }
    std::sort(single.begin(), single.end());
    std::size_t writes = 0, lastStored = 0, bursts = 0;
    double total = 0;
    for (auto _ : state) {
        platform.service().clearRequests();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kWrites; ++i) OrlixPC_SetStat(stats[i % stats.size()].c_str(), ++value);
        if (!pumpUntil([&] { return ended() >= before + kWrites; }, pause)) {
            state.SkipWithError("a SetStat never got its callback");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        before += kWrites;
        ++bursts;
        writes += sent();
        // Each stat's last value in the burst: value - kWrites + 1 + its last index.
        bool stored = true;
        for (std::size_t s = 0; s < stats.size(); ++s) {
            const std::size_t last = kWrites - 1 - (kWrites - 1 - s) % stats.size();
            const auto held = platform.stats->stat(Platform::kMemberNo, stats[s]);
            stored = stored && held && held->currentValue == value - static_cast<int>(kWrites - 1 - last);
        }
        lastStored += stored ? 1 : 0;
    }
    if (bursts > 0) {
        const double oneWriteMs = single[single.size() / 2];
        state.counters["one_write_ms"] = oneWriteMs;
        state.counters["round_trips"] = total * 1000 / static_cast<double>(bursts) / oneWriteMs;
        state.counters["sent"] = static_cast<double>(writes) / static_cast<double>(bursts);
        state.counters["last_stored"] = static_cast<double>(lastStored) / static_cast<double>(bursts);
    }
    state.counters["failed"] = static_cast<double>(Recorder::instance().count("OnError"));
    platform.stats->setAnswerDelay(std::chrono::milliseconds(0));
    OrlixPC_UnInit();
}

// Forty of one stat: each write on its way replaced the waiting one, or went one after another.
void BM_FortySetStatsOfOneStat(benchmark::State& state) {
    fortySetStats(state, {"kills"});
}
BENCHMARK(BM_FortySetStatsOfOneStat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Forty stats, one SetStat each: nothing to wait behind, forty writes on their way at once.
void BM_FortySetStatsOfFortyStats(benchmark::State& state) {
    std::vector<std::string> stats;
    for (int i = 0; i < 40; ++i) stats.push_back("stat" + std::to_string(i));
    fortySetStats(state, stats);
}
BENCHMARK(BM_FortySetStatsOfFortyStats)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Where the frame-paced figure goes. After each 2 ms sleep (log level 2): an OrlixPC_RunCallback with
// nothing queued (what any call into the library pays first), then OrlixPC_GetStat, then a second
// OrlixPC_GetStat straight after it, with the code and data the first one brought back in. The
// difference between the two GetStat figures is what the sleep cost the export; the timed figure is
// the first one's.
void BM_GetStatColdThenWarm(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    const auto pause = std::chrono::microseconds(2000);
    if (!initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    std::size_t answered = Recorder::instance().count("OnGetStat");
    std::vector<double> pump, cold, warm;
    for (auto _ : state) {
        const auto start = Clock::now();
        OrlixPC_RunCallback();
        const auto pumped = Clock::now();
        const OrlixPCResult first = OrlixPC_GetStat("kills");
        const auto afterFirst = Clock::now();
        const OrlixPCResult second = OrlixPC_GetStat("kills");
        const auto afterSecond = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(afterFirst - pumped).count());
        pump.push_back(std::chrono::duration<double, std::micro>(pumped - start).count());
        cold.push_back(std::chrono::duration<double, std::micro>(afterFirst - pumped).count());
        warm.push_back(std::chrono::duration<double, std::micro>(afterSecond - afterFirst).count());
        if (first != 0 || second != 0) {
            state.SkipWithError("OrlixPC_GetStat failed");
            break;
        }
        answered += 2;
        if (!pumpUntil([&] { return Recorder::instance().count("OnGetStat") >= answered; }, pause)) {
            state.SkipWithError("no OnGetStat");
            break;
        }
        std::this_thread::sleep_for(pause);
    }
    const auto percentile = [](std::vector<double>& values, std::size_t percent) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() * percent / 100];
    };
    state.counters["empty_pump_p50_us"] = percentile(pump, 50);
    state.counters["cold_p50_us"] = percentile(cold, 50);
    state.counters["cold_p90_us"] = percentile(cold, 90);
    state.counters["warm_p50_us"] = percentile(warm, 50);
    OrlixPC_UnInit();
}
BENCHMARK(BM_GetStatColdThenWarm)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What a game's thread pays for one OrlixPC_StashCustomEvent whose name, two categories and one
// parameter value are each 20 MiB (a game that sends a save file or a crash dump as an event), at log
// level 2 and 4. Timed: the export alone; its request is answered (or fails) before the next one.
void BM_StashCustomEventLargeFields(benchmark::State& state) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table, static_cast<int>(state.range(0)))) {
        state.SkipWithError("initialisation failed");
        return;
    }
    const std::string field(20 * 1024 * 1024, 'x');
    OrlixPCCustomEventParameter params[] = {{"save", field.c_str()}, {"level", "3"}};
    std::size_t ended = 0;
    const auto endings = [] {
        return Recorder::instance().count("OnSendCustomEvent") + Recorder::instance().count("OnError");
    };
    ended = endings();
    for (auto _ : state) {
        const auto start = Clock::now();
        const OrlixPCResult result =
            OrlixPC_StashCustomEvent(field.c_str(), field.c_str(), field.c_str(), 1.5f, params, 2);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (result != 0) {
            state.SkipWithError("OrlixPC_StashCustomEvent failed");
            break;
        }
        ++ended;
        if (!pumpUntil([&] { return endings() >= ended; })) {
            state.SkipWithError("no answer");
            break;
        }
    }
    OrlixPC_UnInit();
}
BENCHMARK(BM_StashCustomEventLargeFields)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
