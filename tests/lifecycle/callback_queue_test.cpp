/*
 * Checks that a queued closure keeps its record alive and that the record is freed once, whether
 * the closure runs, throws, is discarded or is still queued when the queue dies. Each closure
 * captures a shared handle by value, and the free function bumps a global counter that the tests
 * compare with the number of records made. Further tests cover queue order, the callback table
 * handed to a closure, and publishing a table while another thread reads it.
 */
#include "sdk/core/CallbackQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A record shaped like the ones delivered to the game: texts from malloc, freed after the callback.
struct Record {
    char* text = nullptr;
};

// Atomic because the concurrency test frees records from several threads.
std::atomic<int> g_frees{0};

void freeRecord(Record& record) noexcept {
    std::free(record.text);
    record.text = nullptr;
    ++g_frees;
}

// The caller owns the malloc'ed text, with one extra byte for the terminator; the tests hand it
// straight to an OwnedRecord.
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
        // The block ends this handle's life, so from then on only the queued closure keeps the
        // record.
        sdk::OwnedRecord<Record> held(makeRecord("stat"), freeRecord);
        queue.push([held, &seen](OrlixPCCallback) { seen = held->text; });
    }
    EXPECT_EQ(g_frees, 0) << "the queued closure still owns the record";

    sdk::QueuedCallback closure;
    ASSERT_TRUE(queue.try_pop(closure));
    auto copy = closure;  // copies share the one record
    closure(OrlixPCCallback{});
    EXPECT_EQ(seen, "stat");
    // The copy still shares the record, so the count stays 0 here and reaches 1 only when the copy
    // is cleared too.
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
    // The throw leaves the closure and its captured handle in place; clearing it releases the last
    // one.
    closure = nullptr;
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleOwnedRecordTest, FreedByTheQueueDestructor) {
    {
        sdk::CallbackQueue queue;
        // Declared after the queue, so it is destroyed first and the queue's own closure is the
        // last owner.
        sdk::OwnedRecord<Record> held(makeRecord("left"), freeRecord);
        queue.push([held](OrlixPCCallback) {});
    }
    EXPECT_EQ(g_frees, 1);
}

TEST_F(LifecycleOwnedRecordTest, AThrowingFreeFunctionDoesNotEscapeTheDestructor) {
    {
        // An exception leaving a destructor would normally end the process, so reaching SUCCEED is
        // the check. The handle tests true although the record's text is null.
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
        // An empty closure is popped like any other, so it must be tested before the call. The
        // three pops give 1, an empty one and 3.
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
    // This test has no fixture to reset the counter.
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
        // Both loops stop once the two counters add up to 8000. The counters only grow, so reading
        // them one after the other cannot give too high a sum.
        while (ran + discarded < kTotal) {
            discarded += static_cast<int>(queue.discardAll());
            std::this_thread::yield();
        }
    });
    sdk::QueuedCallback closure;
    while (ran + discarded < kTotal) {
        if (queue.try_pop(closure)) {
            closure(OrlixPCCallback{});
            // Without this the last closure run would keep its record past the loop, leaving the
            // free count one short.
            closure = nullptr;
        } else {
            std::this_thread::yield();
        }
    }
    // A producer's own handle may outlive its closure for a moment, so the counts are compared
    // only after the joins.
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
        // Odd rounds publish the filled table and even ones the empty table, so a mixed read would
        // show exactly one null entry.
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
    // Leaves an empty table published, so these function pointers do not carry over into later
    // tests.
    sdk::publishCallbacks(OrlixPCCallback{});
}

}  // namespace
