#pragma once
// The queue through which every asynchronous result reaches the game's thread. Workers anywhere push
// closures; OrlixPC_RunCallback pops and runs them with the game's callback table; OrlixPC_UnInit
// discards what is left, unrun.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <tbb/concurrent_queue.h>

#include "OrlixPCSDK.h"

namespace sdk {

// One queued delivery: called once, on the game's thread, with a copy of the game's callback table.
using QueuedCallback = std::function<void(OrlixPCCallback)>;

class CallbackQueue {
public:
    CallbackQueue() = default;
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;
    // Whatever is still queued is destroyed unrun; each closure frees what it carried.
    ~CallbackQueue() = default;

    // Any thread; never blocks. An empty closure is queued as well (the pump reports it).
    void push(QueuedCallback closure) { queue_.push(std::move(closure)); }

    // Consumer side (the game's thread). False when nothing could be taken.
    bool try_pop(QueuedCallback& closure) { return queue_.try_pop(closure); }

    // A snapshot: other threads may push right after it answered.
    bool empty() const { return queue_.empty(); }

    // Pops and destroys every closure without running it; answers how many were discarded. Safe while
    // other threads push (unlike the queue's own clear()): what they push during the call may be taken too.
    std::size_t discardAll();

private:
    // The queue's pages come from the C++ allocator rather than TBB's own: ThreadSanitizer sees page
    // reuse through malloc and free, but not through TBB's uninstrumented allocator, which makes every
    // recycled page look like a race.
    tbb::concurrent_queue<QueuedCallback, std::allocator<QueuedCallback>> queue_;
};

// Owns the result record a queued closure delivers. Copies of a closure share one holder, and the
// record is freed exactly once, when the last copy goes: after the closure ran, when the queue was
// discarded unrun, or when the closure was destroyed by an exception. The free function releases what
// the record points to (texts, arrays); the record itself is deleted afterwards.
template <class T>
class OwnedRecord {
public:
    OwnedRecord() = default;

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
