#pragma once
// The queue through which every asynchronous result reaches the game's thread. Workers anywhere push
// closures; OrlixPC_RunCallback pops and runs them with the game's callback table; OrlixPC_UnInit
// closes the queue and discards what is left, unrun.
//
// One pump runs what the queue held when the pump began, plus at most kLatePushesPerPump closures
// that other threads push while it runs, and then returns. What the pumping thread itself pushes
// while a pump runs (a game callback asking for an answer that is queued at once) waits for the next
// pump: a callback that asks again each time it is called then gets one answer per frame rather than
// keeping the pump going for ever. Either way what waits keeps its place in line.
//
// Once closed a queue stays closed: whatever is pushed afterwards is destroyed unrun (its record is
// freed, no game callback runs), and the pump stops at once. A producer that also announces its
// result elsewhere (a remote event) must not do so for a closure the game will never see: it either
// tests isClosed() right before the announcement, or lets pushAnnounced() do both as one step.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/concurrent_queue.h>

#include "OrlixPCSDK.h"

namespace sdk {

// One queued delivery: called once, on the game's thread, with a copy of the game's callback table.
using QueuedCallback = std::function<void(OrlixPCCallback)>;

class CallbackQueue {
    struct Entry {
        Entry() = default;
        Entry(QueuedCallback&& c, std::uint64_t pump) noexcept : closure(std::move(c)), pumpedBy(pump) {}
        QueuedCallback closure;
        std::uint64_t pumpedBy = 0;  // the pump the pushing thread was running at the time (0: none)
    };

public:
    CallbackQueue() = default;
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;
    // Whatever is still queued is destroyed unrun; each closure frees what it carried.
    ~CallbackQueue() = default;

    // Any thread. An empty closure is queued as well (the pump reports it). Answers false when the
    // queue is closed: the closure was then destroyed unrun, before this returned. Blocks only while
    // close() or a pushAnnounced() announcement runs.
    bool push(QueuedCallback closure);

    // Runs announce() and queues the closure as one step with respect to close(): either the queue was
    // open for both, or announce() is not called and the closure is destroyed unrun (answer false).
    // announce() must be short, must not throw and must not close this queue.
    template <class Announce>
    bool pushAnnounced(QueuedCallback closure, Announce&& announce) {
        static_assert(std::is_invocable_v<Announce&>, "announce() takes no arguments");
        std::shared_lock<std::shared_mutex> gate(gate_);
        if (closed_.load(std::memory_order_acquire)) {
            gate.unlock();
            closure = nullptr;
            return false;
        }
        announce();
        queue_.emplace(std::move(closure), runningPump());
        return true;
    }

    // Closes the queue for good and discards what it holds; answers how many closures were discarded.
    // Any thread; idempotent. A push racing with it either lands before (and is discarded here) or
    // finds the queue closed.
    std::size_t close();

    // True once close() was called. Producers test it right before a side effect that only makes sense
    // when the game will be told (a remote event).
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // How many closures pushed by other threads after a pump began that pump runs at most.
    static constexpr std::size_t kLatePushesPerPump = 256;

    // One pump's run through the queue (the game's thread), made on the stack for the duration of a
    // pump; pumps may nest (a game callback that pumps).
    class Pump {
    public:
        explicit Pump(CallbackQueue& queue) noexcept : queue_(queue) {}
        ~Pump() {
            if (started_) finish();
        }
        Pump(const Pump&) = delete;
        Pump& operator=(const Pump&) = delete;

        // The next closure this pump runs (possibly an empty one), held by the pump until the next
        // call or the pump's end; null when the pump is over: nothing is left, the queue is closed,
        // the bound is reached, or the next closure is for a later pump (it stays first in line). The
        // pump's thread counts as pumping from the first closure until the pump is destroyed.
        QueuedCallback* next() {
            // The frame with nothing queued, kept inline: it is what the game pays most often.
            if (queue_.isClosed() || queue_.empty()) return nullptr;
            return takeNext();
        }

    private:
        QueuedCallback* takeNext();
        void finish() noexcept;

        CallbackQueue& queue_;
        Entry current_;
        bool started_ = false;
        std::uint64_t pump_ = 0;          // this pump's number
        std::uint64_t previousPump_ = 0;  // the pump this thread was running when this one began
        std::size_t left_ = 0;            // how many more closures this pump may take
    };

    // Takes the next closure regardless of pumps (tests). False when nothing could be taken.
    bool try_pop(QueuedCallback& closure);

    // A snapshot: other threads may push right after it answered.
    bool empty() const { return !hasHeld_.load(std::memory_order_acquire) && queue_.empty(); }

    // Pops and destroys every closure without running it; answers how many were discarded. Safe while
    // other threads push (unlike the queue's own clear()): what they push during the call may be taken too.
    std::size_t discardAll();

private:
    // The pump the calling thread is running (0: none), which marks what it pushes.
    static std::uint64_t runningPump() noexcept;
    // The entry first in line: one a pump left for later, else the queue's head.
    bool take(Entry& entry);
    // Puts back an entry a pump took but left for a later pump; it is taken first next time.
    void holdBack(Entry&& entry);

    // Pushes hold it shared and close() exclusively, so no push lands after close() has discarded.
    std::shared_mutex gate_;
    std::atomic<bool> closed_{false};
    // The queue's pages come from the C++ allocator rather than TBB's own: ThreadSanitizer sees page
    // reuse through malloc and free, but not through TBB's uninstrumented allocator, which makes every
    // recycled page look like a race.
    tbb::concurrent_queue<Entry, std::allocator<Entry>> queue_;
    // Taken ahead of the queue: at most one entry with a single pumping thread. A vector used as a
    // stack keeps entries safe should two threads ever pump at once.
    std::mutex heldMutex_;
    std::vector<Entry> held_;                 // guarded by heldMutex_
    std::atomic<bool> hasHeld_{false};        // written under heldMutex_; read without it by the pump
};

// Owns the result record a queued closure delivers. Copies of a closure share one holder, and the
// record is freed exactly once, when the last copy goes: after the closure ran, when the queue was
// discarded unrun, or when the closure was destroyed by an exception. The free function releases what
// the record points to (texts, arrays); the record itself is deleted afterwards.
//
// A result made of several allocations (a record and a count, an array and a header array, a record,
// a flag and a key) is one T: a struct of its parts, built with build() so that each part is owned
// from the moment it is allocated:
//
//   struct Products { OrlixPCProduct* items = nullptr; int count = 0; OrlixPCHeader* headers = nullptr; };
//   auto owned = OwnedRecord<Products>::build(freeProducts, [&](Products& p) {
//       p.items = allocateItems(n);     // if the next line throws, freeProducts still frees items
//       p.count = n;
//       p.headers = allocateHeaders(m);
//   });
//
// The free function must accept a record that was only partly filled (value-initialised parts).
template <class T>
class OwnedRecord {
public:
    OwnedRecord() = default;

    // Makes the holder of a value-initialised T first, then lets fill(T&) allocate the parts into it.
    // When fill throws, freeRecord runs once on what was filled so far and the exception goes on.
    template <class Free, class Fill>
    static OwnedRecord build(Free freeRecord, Fill&& fill) {
        OwnedRecord owned(T{}, std::move(freeRecord));
        fill(*owned.record_);
        return owned;
    }

    // Takes over the record and what it points to. freeRecord(T&) releases the pointed-to data; it is
    // called exactly once, even when this constructor fails for want of memory.
    template <class Free>
    OwnedRecord(T record, Free freeRecord) {
        T* owned = nullptr;
        try {
            owned = new T(std::move(record));
        } catch (...) {
            freeQuietly(freeRecord, record);
            throw;
        }
        // Should the control block not be allocated, shared_ptr itself runs the deleter.
        record_ = std::shared_ptr<T>(owned, [freeRecord](T* r) noexcept {
            freeQuietly(freeRecord, *r);
            delete r;
        });
    }

    T& get() const noexcept { return *record_; }
    T* operator->() const noexcept { return record_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(record_); }

private:
    template <class Free>
    static void freeQuietly(const Free& freeRecord, T& record) noexcept {
        try {
            freeRecord(record);
        } catch (...) {
            // Freeing runs in destructors; nothing may escape from there.
        }
    }

    std::shared_ptr<T> record_;
};

// The process-wide copy of the game's callback table, written when a core publishes its records and
// read by the tasks that queue notices only for the callbacks the game set. Reads and writes are
// copies taken under one lock, so no reader sees a half-written table.
void publishCallbacks(const OrlixPCCallback& callbacks) noexcept;
OrlixPCCallback publishedCallbacks() noexcept;

}  // namespace sdk
