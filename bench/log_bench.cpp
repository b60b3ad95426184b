// What a log statement costs the thread that makes it, the record built and handed to a logger with
// no destination (the file's write is the same for every way of building a record, and is left out):
// - a statement above the logger's level: one atomic load;
// - an export's entry line ("--> OrlixPC_GetStat"), which a game at log level 3 or 4 writes per call;
// - a record of several items (texts, a wide text, numbers), as the record dumps write;
// - one item of 20 MiB, as a game's very long text makes: cut at the item's cap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sdk/log/Log.h"

namespace {

using sdk::log::Severity;

// The logger at this level for the life of the benchmark.
class Level {
public:
    explicit Level(Severity level) : saved_(sdk::log::maxSeverity()) { sdk::log::setMaxSeverity(level); }
    ~Level() { sdk::log::setMaxSeverity(saved_); }

private:
    Severity saved_;
};

void BM_LogDisabled(benchmark::State& state) {
    const Level level(Severity::error);
    const char* name = "OrlixPC_GetStat";
    benchmark::DoNotOptimize(name);
    for (auto _ : state) LOG_DEBUG << "--> " << name;
}
BENCHMARK(BM_LogDisabled);

void BM_LogEntryLine(benchmark::State& state) {
    const Level level(Severity::info);
    const char* name = "OrlixPC_GetStat";
    benchmark::DoNotOptimize(name);
    for (auto _ : state) LOG_INFO << "--> " << name;
}
BENCHMARK(BM_LogEntryLine);

void BM_LogRecordOfItems(benchmark::State& state) {
    const Level level(Severity::debug);
    const std::wstring serviceId = L"mygame";
    const std::string statId = "kills";
    std::uint64_t memberNo = 5000000000u;
    std::int32_t value = -42;
    benchmark::DoNotOptimize(memberNo);
    benchmark::DoNotOptimize(value);
    for (auto _ : state) {
        LOG_DEBUG << "    <OrlixPCStat> stats_full_id.service_id: " << serviceId
                  << ", stats_full_id.stats_id: " << statId << ", member_no: " << memberNo
                  << ", current_value: " << value << ", updated_at: " << std::uint64_t{1700000000123u};
    }
}
BENCHMARK(BM_LogRecordOfItems);

void BM_LogVeryLongText(benchmark::State& state) {
    const Level level(Severity::debug);
    const std::string text(20 * 1024 * 1024, 's');
    for (auto _ : state) LOG_DEBUG << "    URL: " << text;
}
BENCHMARK(BM_LogVeryLongText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
