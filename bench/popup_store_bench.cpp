// The "don't show this popup again" store at its largest: the store a session that hid 40,000 popups
// writes (the library leaves out the entries that expire first until it fits its cap of 1 MiB), loaded
// as OrlixPC_Init loads it on the game's thread, and written as OrlixPC_UnInit writes it after one more
// popup was hidden (the lock taken, the file read again, this process's change applied, cut to the cap,
// written and renamed over), alone and as the whole of a session's end.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "sdk/core/Core.h"
#include "sdk/log/Log.h"
#include "sdk/state/InternalDisallowedPopup.h"

namespace {

namespace fs = std::filesystem;
using sdk::InternalDisallowedPopup;

constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kThreeDays = 3LL * 24 * 3600 * 1000;

// A folder holding the largest store, made once: popups 500000 and on hidden by member 1001, a
// millisecond apart, as a game that hides them one after the other.
const fs::path& folderWithTheLargestStore() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "popup-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        InternalDisallowedPopup store(fs::path(pattern).wstring(), [] { return kNow; });
        for (int i = 0; i < 40000; ++i) {
            store.setEntry(InternalDisallowedPopup::makeKey(1001, 500000 + i), std::to_string(kNow + kThreeDays + i));
        }
        if (!store.flush()) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

void setFigures(benchmark::State& state, const fs::path& folder, std::size_t entries) {
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder / ".orlix.popup.json"));
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_LoadLargestStore(benchmark::State& state) {
    sdk::log::setMaxSeverity(sdk::log::Severity::none);
    const fs::path& folder = folderWithTheLargestStore();
    std::size_t entries = 0;
    for (auto _ : state) {
        InternalDisallowedPopup store(folder.wstring(), [] { return kNow; });
        store._load();
        entries = store.entries().size();
        benchmark::DoNotOptimize(entries);
    }
    setFigures(state, folder, entries);
}
BENCHMARK(BM_LoadLargestStore)->Unit(benchmark::kMillisecond);

void BM_WriteLargestStoreAfterOneMoreHidden(benchmark::State& state) {
    sdk::log::setMaxSeverity(sdk::log::Severity::none);
    const fs::path& folder = folderWithTheLargestStore();
    InternalDisallowedPopup store(folder.wstring(), [] { return kNow; });
    store._load();
    int popup = 0;
    for (auto _ : state) {
        store.setEntry(InternalDisallowedPopup::makeKey(1001, ++popup), std::to_string(kNow + 2 * kThreeDays + popup));
        if (!store.flush()) state.SkipWithError("the store was not written");
    }
    setFigures(state, folder, store.entries().size());
}
BENCHMARK(BM_WriteLargestStoreAfterOneMoreHidden)->Unit(benchmark::kMillisecond);

// A session's end as OrlixPC_UnInit makes it on the game's thread, after the session hid one more popup:
// the core's UnInit (the session ended, the store written). The core is made (and the store loaded) and
// released outside the timing. slowest_ms: the slowest single UnInit of the run.
void BM_UnInitWithLargestStore(benchmark::State& state) {
    sdk::log::setMaxSeverity(sdk::log::Severity::none);
    const fs::path& folder = folderWithTheLargestStore();
    auto store = std::make_shared<InternalDisallowedPopup>(folder.wstring(), [] { return kNow; });
    int popup = 0;
    double slowest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(),
                                                OrlixPCCallback{}, nullptr, store);
        // At the system's time: the popup hidden expires after every entry of the store and stays at the cut.
        core->SetPopupDisallowed(++popup, 3);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (core->UnInit() != 0) state.SkipWithError("UnInit failed");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took.count());
        state.PauseTiming();
        core.reset();
        state.ResumeTiming();
    }
    setFigures(state, folder, store->entries().size());
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_UnInitWithLargestStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folderWithTheLargestStore(), ignored);
    return 0;
}
