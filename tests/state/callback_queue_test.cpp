#include "sdk/state/CallbackQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/Core.h"
#include "sdk/tasks/Task.h"

namespace {

// A record shaped like the ones delivered to the game: texts from malloc, freed after the callback.
struct Record {
    char* text = nullptr;
};

std::atomic<int> g_frees{0};

void freeRecord(Record& record) noexcept {
    std::free(record.text);
    record.text = nullptr;
    ++g_frees;
}

Record makeRecord(const char* text) {
    Record record;
    record.text = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(record.text, text);
    return record;
}

class LifecycleOwnedRecordTest : public ::testing::Test {
protected:
    void SetUp() override { g_frees = 0; }
};

TEST_F(LifecycleOwnedRecordTest, FreedOnceAfterTheClosureRanAndWasDestroyed) {
    sdk::CallbackQueue queue;
    std::string seen;
    {
        sdk::OwnedRecord<Record> held(makeRecord("stat"), freeRecord);
        queue.push([held, &seen](OrlixPCCallback) { seen = held->text; });
    }
    EXPECT_EQ(g_frees, 0) << "the queued closure still owns the record";

    sdk::QueuedCallback closure;
    ASSERT_TRUE(queue.try_pop(closure));
    auto copy = closure;  // copies share the one record
    closure(OrlixPCCallback{});
    EXPECT_EQ(seen, "stat");
    closure = nullptr;
    EXPECT_EQ(g_frees, 0);
    copy = nullptr;
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleOwnedRecordTest, FreedOnceWhenDiscardedUnrun) {
    sdk::CallbackQueue queue;
    std::atomic<int> calls{0};
    for (int i = 0; i < 5; ++i) {
        sdk::OwnedRecord<Record> held(makeRecord("unrun"), freeRecord);
        queue.push([held, &calls](OrlixPCCallback) { ++calls; });
    }
    EXPECT_EQ(queue.discardAll(), 5u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(g_frees, 5);
    EXPECT_TRUE(queue.empty());
}

TEST_F(LifecycleOwnedRecordTest, FreedOnceWhenTheClosureThrows) {
    sdk::QueuedCallback closure;
    {
        sdk::OwnedRecord<Record> held(makeRecord("boom"), freeRecord);
        closure = [held](OrlixPCCallback) { throw std::runtime_error("game callback failed"); };
    }
    EXPECT_THROW(closure(OrlixPCCallback{}), std::runtime_error);
    closure = nullptr;
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleOwnedRecordTest, FreedByTheQueueDestructor) {
    {
        sdk::CallbackQueue queue;
        sdk::OwnedRecord<Record> held(makeRecord("left"), freeRecord);
        queue.push([held](OrlixPCCallback) {});
    }
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleOwnedRecordTest, AThrowingFreeFunctionDoesNotEscapeTheDestructor) {
    {
        sdk::OwnedRecord<Record> held(Record{}, [](Record&) { throw std::runtime_error("free failed"); });
        EXPECT_TRUE(static_cast<bool>(held));
    }
    SUCCEED();
}

TEST(LifecycleCallbackQueueTest, FirstInFirstOutAndEmptyClosuresAreKept) {
    sdk::CallbackQueue queue;
    std::vector<int> order;
    queue.push([&](OrlixPCCallback) { order.push_back(1); });
    queue.push(nullptr);
    queue.push([&](OrlixPCCallback) { order.push_back(3); });
    sdk::QueuedCallback closure;
    int empties = 0;
    while (queue.try_pop(closure)) {
        if (closure) closure(OrlixPCCallback{}); else ++empties;
    }
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(empties, 1);
    EXPECT_FALSE(queue.try_pop(closure));
}

TEST(LifecycleCallbackQueueTest, ClosureReceivesTheTableItIsCalledWith) {
    sdk::CallbackQueue queue;
    OrlixPCCallback table{};
    table.OnToken = [](const char*) {};
    void (*seen)(const char*) = nullptr;
    queue.push([&](OrlixPCCallback cb) { seen = cb.OnToken; });
    sdk::QueuedCallback closure;
    ASSERT_TRUE(queue.try_pop(closure));
    closure(table);
    EXPECT_EQ(seen, table.OnToken);
}

// Producers on several threads while the consumer pops and another thread discards: every record is
// freed exactly once, each either run or discarded.
TEST(LifecycleCallbackQueueConcurrencyTest, ProducersConsumerAndDiscardFreeEveryRecordOnce) {
    g_frees = 0;
    sdk::CallbackQueue queue;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::atomic<int> ran{0};
    std::atomic<int> discarded{0};
    constexpr int kTotal = kProducers * kPerProducer;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                sdk::OwnedRecord<Record> held(makeRecord("x"), freeRecord);
                queue.push([held, &ran](OrlixPCCallback) { ++ran; });
            }
        });
    }
    std::thread discarder([&] {
        while (ran + discarded < kTotal) {
            discarded += static_cast<int>(queue.discardAll());
            std::this_thread::yield();
        }
    });
    sdk::QueuedCallback closure;
    while (ran + discarded < kTotal) {
        if (queue.try_pop(closure)) {
            closure(OrlixPCCallback{});
            closure = nullptr;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : producers) t.join();
    discarder.join();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(ran + discarded, kProducers * kPerProducer);
    EXPECT_EQ(g_frees, kProducers * kPerProducer);
}

TEST(LifecyclePublishedCallbacksTest, ReadersSeeAWholeTable) {
    OrlixPCCallback a{};
    a.OnToken = [](const char*) {};
    a.OnRenewToken = [](const char*) {};
    OrlixPCCallback b{};
    sdk::publishCallbacks(b);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 5000; ++i) sdk::publishCallbacks(i % 2 ? a : b);
        stop = true;
    });
    while (!stop) {
        const OrlixPCCallback seen = sdk::publishedCallbacks();
        // Both entries are written together: a reader never sees one without the other.
        ASSERT_EQ(seen.OnToken == nullptr, seen.OnRenewToken == nullptr);
    }
    writer.join();
    sdk::publishCallbacks(a);
    EXPECT_EQ(sdk::publishedCallbacks().OnRenewToken, a.OnRenewToken);
    sdk::publishCallbacks(OrlixPCCallback{});
}


// ---- the closed state ------------------------------------------------------------------------------

TEST_F(LifecycleOwnedRecordTest, CloseDiscardsWhatIsQueuedAndLaterPushesAreDestroyedUnrun) {
    sdk::CallbackQueue queue;
    std::atomic<int> calls{0};
    for (int i = 0; i < 3; ++i) {
        sdk::OwnedRecord<Record> held(makeRecord("queued"), freeRecord);
        EXPECT_TRUE(queue.push([held, &calls](OrlixPCCallback) { ++calls; }));
    }
    EXPECT_FALSE(queue.isClosed());
    EXPECT_EQ(queue.close(), 3u);
    EXPECT_TRUE(queue.isClosed());
    EXPECT_EQ(g_frees, 3);

    {
        sdk::OwnedRecord<Record> held(makeRecord("late"), freeRecord);
        EXPECT_FALSE(queue.push([held, &calls](OrlixPCCallback) { ++calls; }));
    }
    EXPECT_EQ(g_frees, 4) << "freed before push returned, not when the queue goes";
    EXPECT_FALSE(queue.push(nullptr));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.close(), 0u) << "closing twice is harmless";
    EXPECT_TRUE(queue.isClosed());
    EXPECT_EQ(calls, 0);
}

TEST_F(LifecycleOwnedRecordTest, PushAnnouncedAnnouncesOnlyWhatIsQueued) {
    sdk::CallbackQueue queue;
    int announced = 0;
    {
        sdk::OwnedRecord<Record> held(makeRecord("open"), freeRecord);
        EXPECT_TRUE(queue.pushAnnounced([held](OrlixPCCallback) {}, [&] { ++announced; }));
    }
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(g_frees, 0);

    queue.close();
    EXPECT_EQ(g_frees, 1);
    {
        sdk::OwnedRecord<Record> held(makeRecord("closed"), freeRecord);
        EXPECT_FALSE(queue.pushAnnounced([held](OrlixPCCallback) {}, [&] { ++announced; }));
    }
    EXPECT_EQ(announced, 1) << "no announcement for a closure the game will never see";
    EXPECT_EQ(g_frees, 2);
}

// ---- results of several allocations -------------------------------------------------------------

// A result made of a record, its count and a second array, each allocated on its own.
struct Several {
    Record* records = nullptr;
    int count = 0;
    char** headers = nullptr;
    int headerCount = 0;
    bool flag = false;
    std::string key;
};
std::atomic<int> g_severalFrees{0};
void freeSeveral(Several& s) noexcept {
    for (int i = 0; i < s.count; ++i) std::free(s.records[i].text);
    delete[] s.records;
    for (int i = 0; i < s.headerCount; ++i) std::free(s.headers[i]);
    delete[] s.headers;
    ++g_severalFrees;
}
char* copyText(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (!copy) throw std::bad_alloc();
    return std::strcpy(copy, text);
}
// Fills the parts one allocation at a time, each counted in the record as soon as it exists; throws
// after `failAfter` allocations (negative: never).
void fillSeveral(Several& s, int failAfter) {
    int made = 0;
    auto step = [&] {
        if (failAfter >= 0 && made++ == failAfter) throw std::bad_alloc();
    };
    step();
    s.records = new Record[2]{};
    for (int i = 0; i < 2; ++i) {
        step();
        s.records[i].text = copyText("record");
        s.count = i + 1;
    }
    step();
    s.headers = new char*[3]{};
    for (int i = 0; i < 3; ++i) {
        step();
        s.headers[i] = copyText("header");
        s.headerCount = i + 1;
    }
    s.flag = true;
    s.key = std::string(64, 'k');  // long enough to live on the heap
}

TEST(LifecycleOwnedSeveralTest, FreedOnceWhetherRunDiscardedOrTheBuildFails) {
    g_severalFrees = 0;
    // Run, then destroyed.
    {
        auto owned = sdk::OwnedRecord<Several>::build(freeSeveral, [](Several& s) { fillSeveral(s, -1); });
        sdk::CallbackQueue queue;
        int seen = 0;
        queue.push([owned, &seen](OrlixPCCallback) {
            seen = owned->count + owned->headerCount + (owned->flag ? 1 : 0);
        });
        sdk::QueuedCallback closure;
        ASSERT_TRUE(queue.try_pop(closure));
        closure(OrlixPCCallback{});
        EXPECT_EQ(seen, 6);
        closure = nullptr;
        EXPECT_EQ(g_severalFrees, 0) << "the test still holds a copy";
    }
    EXPECT_EQ(g_severalFrees, 1);

    // Discarded unrun by closing the queue.
    {
        sdk::CallbackQueue queue;
        {
            auto owned = sdk::OwnedRecord<Several>::build(freeSeveral, [](Several& s) { fillSeveral(s, -1); });
            queue.push([owned](OrlixPCCallback) {});
        }
        queue.close();
        EXPECT_EQ(g_severalFrees, 2);
    }

    // The build fails part-way at every allocation in turn: what was made so far is freed once (the
    // sanitizer build shows any leak).
    for (int failAfter = 0; failAfter < 7; ++failAfter) {
        SCOPED_TRACE(failAfter);
        const int before = g_severalFrees;
        EXPECT_THROW(sdk::OwnedRecord<Several>::build(freeSeveral, [&](Several& s) { fillSeveral(s, failAfter); }),
                     std::bad_alloc);
        EXPECT_EQ(g_severalFrees, before + 1);
    }

    // Destroyed by an exception thrown from the job itself.
    {
        sdk::QueuedCallback closure;
        {
            auto owned = sdk::OwnedRecord<Several>::build(freeSeveral, [](Several& s) { fillSeveral(s, -1); });
            closure = [owned](OrlixPCCallback) { throw std::runtime_error("game callback failed"); };
        }
        const int before = g_severalFrees;
        EXPECT_THROW(closure(OrlixPCCallback{}), std::runtime_error);
        closure = nullptr;
        EXPECT_EQ(g_severalFrees, before + 1);
    }
}

// Producers racing close(): each record is freed exactly once, and a closure was announced exactly
// when it was queued, so nothing announced is ever lost silently and nothing dropped is announced.
TEST(LifecycleCallbackQueueConcurrencyTest, ProducersRacingCloseAnnounceOnlyWhatWasQueued) {
    g_frees = 0;
    auto queue = std::make_unique<sdk::CallbackQueue>();
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 1000;
    std::atomic<int> announced{0};
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            ++started;
            for (int i = 0; i < kPerProducer; ++i) {
                sdk::OwnedRecord<Record> held(makeRecord("x"), freeRecord);
                if (queue->pushAnnounced([held, &ran](OrlixPCCallback) { ++ran; }, [&] { ++announced; }))
                    ++accepted;
            }
        });
    }
    // Close once every producer has begun, wherever each one is.
    while (started < kProducers) std::this_thread::yield();
    sdk::QueuedCallback closure;
    for (int i = 0; i < 100 && queue->try_pop(closure); ++i) {
        closure(OrlixPCCallback{});
        closure = nullptr;
    }
    const int discarded = static_cast<int>(queue->close());
    EXPECT_FALSE(queue->try_pop(closure)) << "nothing lands after close";
    for (auto& t : producers) t.join();
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(announced, accepted);
    EXPECT_EQ(g_frees, kProducers * kPerProducer);
    EXPECT_EQ(ran + discarded, accepted) << "each queued closure either ran or was discarded";
}

// ---- what one pump runs ----------------------------------------------------------------------------

// The pump as the game drives it: a core whose one task answers 0 at its turn, and its queue.
class LifecycleCallbackPumpTest : public ::testing::Test {
protected:
    struct TurnTask : sdk::Task {
        int Init() override { return 0; }
        int UnInit() override { return 0; }
        int RunCallback() override { return 0; }
    };
    void SetUp() override {
        g_frees = 0;
        core->AddTask(std::make_shared<TurnTask>());
    }

    std::shared_ptr<sdk::Core> core =
        std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), OrlixPCCallback{}, nullptr);
    sdk::CallbackQueue* queue = core->getCallbackQueue();
};

using Names = std::vector<std::string>;

// What a game callback queues on the game's thread (an answer given at once) waits for the next pump,
// in the order it was queued, also when the callback pumps from inside itself.
TEST_F(LifecycleCallbackPumpTest, ClosuresQueuedFromInsideACallbackWaitForTheNextPump) {
    Names ran;
    auto note = [&](const char* name) { return [&ran, name](OrlixPCCallback) { ran.push_back(name); }; };
    queue->push([&](OrlixPCCallback) {
        ran.push_back("first");
        queue->push([&](OrlixPCCallback) {
            ran.push_back("asked 1");
            queue->push(note("asked again"));
        });
        queue->push(note("asked 2"));
    });
    queue->push(note("second"));

    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, (Names{"first", "second"}));
    ran.clear();
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, (Names{"asked 1", "asked 2"}));
    ran.clear();
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, (Names{"asked again"}));
    ran.clear();
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_TRUE(ran.empty());

    // A pump called from inside a callback runs what was queued before it began, but not what its own
    // callbacks queue; neither does the pump around it.
    queue->push([&](OrlixPCCallback) {
        ran.push_back("outer");
        queue->push([&](OrlixPCCallback) {
            ran.push_back("queued before the inner pump");
            queue->push(note("queued inside the inner pump"));
        });
        EXPECT_EQ(core->RunCallback(), 0);
        ran.push_back("inner pump returned");
    });
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, (Names{"outer", "queued before the inner pump", "inner pump returned"}));
    ran.clear();
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(ran, (Names{"queued inside the inner pump"}));
}

// Another thread queues the next closure while each one runs, so the queue is never found empty: each
// pump still returns, and the later pumps deliver the rest, in order and each once.
TEST_F(LifecycleCallbackPumpTest, ClosuresOtherThreadsKeepQueueingAreSpreadOverPumps) {
    constexpr std::size_t kBound = sdk::CallbackQueue::kLatePushesPerPump;
    constexpr int kChain = static_cast<int>(4 * (kBound + 1));
    std::vector<int> ran;

    // The relay thread queues link `wanted` when asked, and answers by setting it back to -1.
    std::mutex mutex;
    std::condition_variable changed;
    int wanted = -1;
    bool stop = false;
    std::function<void(int)> queueLink = [&](int i) {
        queue->push([&, i](OrlixPCCallback) {
            ran.push_back(i);
            if (i + 1 == kChain) return;
            std::unique_lock<std::mutex> lock(mutex);
            wanted = i + 1;
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return wanted < 0; }));
        });
    };
    std::thread relay([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stop || wanted >= 0; });
            if (stop) return;
            const int link = wanted;
            lock.unlock();
            queueLink(link);
            lock.lock();
            wanted = -1;
            changed.notify_all();
        }
    });
    queueLink(0);
    std::size_t mostInOnePump = 0;
    for (int pumps = 0; pumps < kChain && ran.size() < static_cast<std::size_t>(kChain); ++pumps) {
        const std::size_t before = ran.size();
        EXPECT_EQ(core->RunCallback(), 0);
        mostInOnePump = std::max(mostInOnePump, ran.size() - before);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    relay.join();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kChain));
    for (int i = 0; i < kChain; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
    // The one closure queued when the pump began, plus the bounded share of what came meanwhile.
    EXPECT_LE(mostInOnePump, 1 + kBound);
    EXPECT_GT(mostInOnePump, 1u) << "what other threads queue meanwhile runs in the same pump, up to the bound";
}

// A closure waiting for the next pump is discarded unrun by UnInit like any other, its record freed once.
TEST_F(LifecycleCallbackPumpTest, AClosureWaitingForTheNextPumpIsDiscardedByUnInit) {
    int late = 0;
    queue->push([&](OrlixPCCallback) {
        sdk::OwnedRecord<Record> held(makeRecord("asked"), freeRecord);
        queue->push([held, &late](OrlixPCCallback) { ++late; });
    });
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(queue->empty()) << "the answer waits for the next pump";
    EXPECT_EQ(g_frees, 0);
    EXPECT_EQ(core->UnInit(), 0);
    EXPECT_TRUE(queue->empty());
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(core->RunCallback(), ORLIX_PC_RESULT_NO_TASK);
    EXPECT_EQ(late, 0);
}

}  // namespace
