// What the SDK adds to a request: one GetStat round trip through the service task (request built,
// sent, answer checked and parsed, job queued, pumped on this thread into the game's callback, record
// freed) against the simulated platform, beside the bare transport round trip of the same request.
// Each request opens a new connection, as the transport makes them. HTTPS trusts the test CA only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "sdk/core/Core.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/state/Provider.h"
#include "sdk/http/Restful.h"
#include "sdk/services/HttpTask.h"
#include "sdk/clients/StatsRest.h"
#include "sim/platform/StatsRoutes.h"
#include "support/SimPlatform.h"

namespace {

constexpr std::uint64_t kMember = 1001;

sim::PlatformService& platform() {
    static auto* service = [] {
        auto* p = orlix::test::startPlatform().release();
        auto stats = sim::StatsRoutes::install(*p, "mygame");
        stats->addStat(kMember, "kills", sim::StatsRoutes::Stat{7, 1700000000000});
        p->route("POST", "/std_orlix", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
        return p;
    }();
    return *service;
}

std::atomic<int> g_answers{0};
void onGetStat(OrlixPCStat) { g_answers.fetch_add(1, std::memory_order_release); }
void onError(OrlixPCError) { g_answers.fetch_add(1000000, std::memory_order_release); }
void onInitComplete() {}

// A core with the service task, its records published, and the remote event log on or off.
struct Library {
    explicit Library(bool remoteEvents) {
        auto remote = std::make_shared<sdk::OrlixLogRest>();
        auto feed = std::make_shared<sdk::OrlixLogFeed>();
        for (int i = 1; i < 20; ++i) feed->setField(i, "field-value");
        remote->setFeed(feed);
        remote->SetHost(platform().httpUrl() + "/std_orlix");
        remote->SetEnable(remoteEvents);
        sdk::Provider<sdk::RemoteLogService>::set(remote);

        OrlixPCCallback table{};
        table.OnError = onError;
        table.OnInitComplete = onInitComplete;
        table.OnGetStat = onGetStat;
        core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr);
        task = std::make_shared<sdk::HttpTask>(std::make_shared<sdk::StatsRest>(), nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
        core->AddTask(task);
        core->InitTask();
        sdk::Provider<sdk::InternalToken>::get()->update([](sdk::InternalToken& t) { t.accessToken = "benchmark-token"; });
    }
    ~Library() {
        core->UnInit();
        sdk::Provider<sdk::CallbackQueue>::set(nullptr);
        sdk::Provider<sdk::RemoteLogService>::set(nullptr);
    }
    std::shared_ptr<sdk::Core> core;
    std::shared_ptr<sdk::HttpTask> task;
};

void getStatRoundTrip(benchmark::State& state, const std::string& host, bool remoteEvents) {
    Library library(remoteEvents);
    for (auto _ : state) {
        const int before = g_answers.load(std::memory_order_acquire);
        library.task->GetStat(host, "mygame", kMember, "kills");
        // The game's loop: pump until the answer has been handed over. A short sleep between pumps
        // keeps this thread from competing with the HTTP workers for the processor.
        while (g_answers.load(std::memory_order_acquire) == before) {
            library.core->RunCallback();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        if (g_answers.load() - before != 1) state.SkipWithError("the request failed");
    }
}

void transportRoundTrip(benchmark::State& state, const std::string& host) {
    sdk::Restful restful;
    sdk::RequestOptions options;
    options.headers = {{"Authorization", "Bearer benchmark-token"},
                       {"Content-Type", "application/json"},
                       {"x-device-type", "C02"}};
    const std::string url = host + "/stats/v2.0/service/mygame/member/1001/kills";
    for (auto _ : state) {
        int status = 0;
        restful.RequestSync(url, options, [&](const sdk::HttpResponse& r, std::exception_ptr) { status = r.status; });
        if (status != 200) state.SkipWithError("request failed");
    }
}

void BM_TransportRoundTripHttp(benchmark::State& state) { transportRoundTrip(state, platform().httpUrl()); }
void BM_TransportRoundTripHttps(benchmark::State& state) { transportRoundTrip(state, platform().httpsUrl()); }
void BM_GetStatRoundTripHttp(benchmark::State& state) { getStatRoundTrip(state, platform().httpUrl(), false); }
void BM_GetStatRoundTripHttps(benchmark::State& state) { getStatRoundTrip(state, platform().httpsUrl(), false); }
// With the remote event log on: every answer also posts "pcsdk.onstat" (asynchronously).
void BM_GetStatRoundTripHttpRemoteEvents(benchmark::State& state) {
    getStatRoundTrip(state, platform().httpUrl(), true);
}

BENCHMARK(BM_TransportRoundTripHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetStatRoundTripHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransportRoundTripHttps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetStatRoundTripHttps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetStatRoundTripHttpRemoteEvents)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
