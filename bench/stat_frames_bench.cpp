// A game that sets one stat every frame, 60 frames a second, and reads it twice a second, for a minute
// (ORLIX_BENCH_FRAME_SECONDS to change it), against a stats service that answers each request
// <delay> ms after it came (the argument; 100 unless given), through the shared library and its
// public header only. It keeps playing frames without calls after the minute until every call got its
// callback, for at most 20 s, then ends the session. Counters:
// - `rss_start_kib`, `rss_10s_kib`, `rss_end_kib`, `rss_max_kib`: the process's resident memory before
//   the first frame, 10 s in, at the last frame that made calls, and the most seen at any second of
//   it (the simulated platform's recorded requests and the game's recorded callbacks are let go
//   each second; they are no part of it);
// - `set_calls`, `set_answers`, `set_errors`: the SetStats made, answered (OnSetStat), failed (OnError);
//   `set_waiting_end`: those without a callback at the last frame that made calls, and
//   `set_waiting_drained` at the end of the 20 s after it;
// - `set_latest_s`, `set_mean_s`: from a SetStat's call to its callback, the latest and the mean;
//   callbacks are matched to calls in the order the calls were made (a library that answers a stat's
//   writes out of order has its latest figure read low, never high);
// - the same for the GetStats: `get_calls`, `get_answers`, `get_errors`, `get_latest_s`;
// - `stored_is_last`: 1 when the service held the game's last value once the callbacks were in;
// - `uninit_ms`: OrlixPC_UnInit at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "GameSession.h"
#include "Harness.h"
#include "OrlixPCSDK.h"

namespace {

using bench_game::initialise;
using bench_game::residentKib;
using bench_game::session;
using exports_test::Platform;
using exports_test::Recorder;
using Clock = std::chrono::steady_clock;

// The calls of one export and the times their callbacks came, matched in order.
struct Calls {
    std::vector<Clock::time_point> made;
    std::vector<Clock::time_point> ended;
    std::size_t answers = 0;
    std::size_t errors = 0;

    std::size_t waiting() const { return made.size() - ended.size(); }
    void report(benchmark::State& state, const std::string& prefix) const {
        double latest = 0, sum = 0;
        for (std::size_t i = 0; i < ended.size(); ++i) {
            const double took = std::chrono::duration<double>(ended[i] - made[i]).count();
            latest = std::max(latest, took);
            sum += took;
        }
        state.counters[prefix + "_calls"] = static_cast<double>(made.size());
        state.counters[prefix + "_answers"] = static_cast<double>(answers);
        state.counters[prefix + "_errors"] = static_cast<double>(errors);
        state.counters[prefix + "_latest_s"] = latest;
        state.counters[prefix + "_mean_s"] = ended.empty() ? 0 : sum / static_cast<double>(ended.size());
    }
};

void BM_StatSetEveryFrame(benchmark::State& state) {
    const char* secondsText = std::getenv("ORLIX_BENCH_FRAME_SECONDS");
    const int given = secondsText ? std::atoi(secondsText) : 0;
    const int seconds = given > 0 ? given : 60;
    const int frames = seconds * 60;
    const auto frame = std::chrono::microseconds(16667);
    Platform& platform = *session().platform;
    const OrlixPCCallback table = exports_test::fullCallbacks();
    if (!initialise(table, 2)) {
        state.SkipWithError("initialisation failed");
        return;
    }
    platform.stats->setAnswerDelay(std::chrono::milliseconds(state.range(0)));
    platform.service().clearRequests();

    Calls sets, gets;
    sets.made.reserve(static_cast<std::size_t>(frames));
    sets.ended.reserve(static_cast<std::size_t>(frames));
    gets.made.reserve(static_cast<std::size_t>(frames / 30 + 1));
    gets.ended.reserve(static_cast<std::size_t>(frames / 30 + 1));
    std::vector<Clock::time_point> errorTimes;  // every OnError, in order; told apart at the end
    Recorder::instance().onCall("OnSetStat", [&] {
        sets.ended.push_back(Clock::now());
        ++sets.answers;
    });
    Recorder::instance().onCall("OnGetStat", [&] {
        gets.ended.push_back(Clock::now());
        ++gets.answers;
    });
    // An OnError's export is known only from its record; the one just recorded is the last.
    std::size_t errorsSeen = 0;
    Recorder::instance().onCall("OnError", [&] {
        const auto now = Clock::now();
        const auto errors = Recorder::instance().snapshot().errors;
        if (errors.size() <= errorsSeen) return;
        errorsSeen = errors.size();
        Calls& calls = errors.back().functionType == ORLIX_PC_FUNC_SET_STAT ? sets : gets;
        calls.ended.push_back(now);
        ++calls.errors;
    });

    long rssStart = 0, rss10 = 0, rssEnd = 0, rssMax = 0;
    int value = 0;
    double uninitMs = 0;
    bool storedIsLast = false;
    for (auto _ : state) {
        rssStart = residentKib();
        const auto start = Clock::now();
        auto next = start;
        for (int i = 0; i < frames; ++i) {
            OrlixPC_RunCallback();
            sets.made.push_back(Clock::now());
            if (OrlixPC_SetStat("kills", ++value) != 0) sets.made.pop_back();
            if (i % 30 == 0) {
                gets.made.push_back(Clock::now());
                if (OrlixPC_GetStat("kills") != 0) gets.made.pop_back();
            }
            if (i % 60 == 59) {
                // The recorded requests are the simulated platform's memory, and the recorded callbacks
                // the game's (counted here as they come), not the library's.
                platform.service().clearRequests();
                Recorder::instance().clear();
                errorsSeen = 0;
                const long rss = residentKib();
                rssMax = std::max(rssMax, rss);
                if (i == 599) rss10 = rss;
            }
            next += frame;
            std::this_thread::sleep_until(next);
        }
        rssEnd = residentKib();
        rssMax = std::max(rssMax, rssEnd);
        state.counters["set_waiting_end"] = static_cast<double>(sets.waiting());
        state.counters["get_waiting_end"] = static_cast<double>(gets.waiting());
        const auto drainUntil = Clock::now() + std::chrono::seconds(20);
        while ((sets.waiting() > 0 || gets.waiting() > 0) && Clock::now() < drainUntil) {
            OrlixPC_RunCallback();
            next += frame;
            std::this_thread::sleep_until(next);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["set_waiting_drained"] = static_cast<double>(sets.waiting());
        const auto held = platform.stats->stat(Platform::kMemberNo, "kills");
        storedIsLast = held && held->currentValue == value;
        const auto before = Clock::now();
        OrlixPC_UnInit();
        uninitMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    }
    Recorder::instance().onCall("OnSetStat", {});
    Recorder::instance().onCall("OnGetStat", {});
    Recorder::instance().onCall("OnError", {});
    platform.stats->setAnswerDelay(std::chrono::milliseconds(0));
    sets.report(state, "set");
    gets.report(state, "get");
    state.counters["rss_start_kib"] = static_cast<double>(rssStart);
    state.counters["rss_10s_kib"] = static_cast<double>(rss10);
    state.counters["rss_end_kib"] = static_cast<double>(rssEnd);
    state.counters["rss_max_kib"] = static_cast<double>(rssMax);
    state.counters["stored_is_last"] = storedIsLast ? 1 : 0;
    state.counters["uninit_ms"] = uninitMs;
}
BENCHMARK(BM_StatSetEveryFrame)->Arg(100)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
