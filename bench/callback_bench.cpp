// What the game pays for OrlixPC_RunCallback every frame, and per delivered result.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/state/Provider.h"
#include "sdk/tasks/Task.h"

namespace {

class IdleTask : public sdk::Task {
public:
    int Init() override { return 0; }
    int UnInit() override { return 0; }
    int RunCallback() override { return 0; }
};

// The three tasks a running core holds, each answering 0 at its callback turn.
std::shared_ptr<sdk::Core> makeRunningCore() {
    auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(),
                                            OrlixPCCallback{}, nullptr);
    for (int i = 0; i < 3; ++i) core->AddTask(std::make_shared<IdleTask>());
    return core;
}

void BM_RunCallbackEmptyQueue(benchmark::State& state) {
    auto core = makeRunningCore();
    for (auto _ : state) benchmark::DoNotOptimize(core->RunCallback());
}
BENCHMARK(BM_RunCallbackEmptyQueue);

struct Record {
    char* text;
};
void freeRecord(Record& r) noexcept { std::free(r.text); }

// Per delivered closure: the push of a closure owning a malloc'ed record, the pop, the call with a
// copy of the table and the free. Items are pushed and pumped in batches of the argument's size.
void BM_RunCallbackPerDeliveredClosure(benchmark::State& state) {
    auto core = makeRunningCore();
    auto* queue = core->getCallbackQueue();
    const int batch = static_cast<int>(state.range(0));
    long delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            Record r{static_cast<char*>(std::malloc(16))};
            std::strcpy(r.text, "stat-value");
            sdk::OwnedRecord<Record> held(r, freeRecord);
            queue->push([held, &delivered](OrlixPCCallback) { delivered += held->text[0] != 0; });
        }
        benchmark::DoNotOptimize(core->RunCallback());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_RunCallbackPerDeliveredClosure)->Arg(1)->Arg(64);

// The pump alone per closure, the closure carrying nothing: the queue's and the call's own share.
void BM_PopAndRunBareClosure(benchmark::State& state) {
    auto core = makeRunningCore();
    auto* queue = core->getCallbackQueue();
    const int batch = static_cast<int>(state.range(0));
    long delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) queue->push([&delivered](OrlixPCCallback) { ++delivered; });
        benchmark::DoNotOptimize(core->RunCallback());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_PopAndRunBareClosure)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
