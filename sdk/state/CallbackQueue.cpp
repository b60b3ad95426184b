#include "sdk/state/CallbackQueue.h"

#include <mutex>

namespace sdk {

namespace {
// Pumps are numbered in the order they began, across queues and threads, so that a later pump
// (a nested one, or the next frame's) tells what an earlier one's callbacks pushed from what its
// own callbacks push.
std::atomic<std::uint64_t> g_pumpCount{0};
// The pump running on this thread, 0 when none: what a game callback pushes is marked with it.
thread_local std::uint64_t t_runningPump = 0;
}  // namespace

std::uint64_t CallbackQueue::runningPump() noexcept { return t_runningPump; }

bool CallbackQueue::push(QueuedCallback closure) {
    std::shared_lock<std::shared_mutex> gate(gate_);
    if (closed_.load(std::memory_order_acquire)) {
        gate.unlock();
        // Destroyed here, outside the gate: freeing its record may take a lock of its own.
        closure = nullptr;
        return false;
    }
    queue_.emplace(std::move(closure), t_runningPump);
    return true;
}

bool CallbackQueue::take(Entry& entry) {
    if (hasHeld_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(heldMutex_);
        if (!held_.empty()) {
            entry = std::move(held_.back());
            held_.pop_back();
            hasHeld_.store(!held_.empty(), std::memory_order_release);
            return true;
        }
    }
    return queue_.try_pop(entry);
}

void CallbackQueue::holdBack(Entry&& entry) {
    std::lock_guard<std::mutex> lock(heldMutex_);
    held_.push_back(std::move(entry));
    hasHeld_.store(true, std::memory_order_release);
}

bool CallbackQueue::try_pop(QueuedCallback& closure) {
    Entry entry;
    if (!take(entry)) return false;
    closure = std::move(entry.closure);
    return true;
}

void CallbackQueue::Pump::finish() noexcept { t_runningPump = previousPump_; }

QueuedCallback* CallbackQueue::Pump::takeNext() {
    if (!started_) {
        // Begun at the first closure, so that a frame with nothing queued costs no more than the test.
        started_ = true;
        pump_ = g_pumpCount.fetch_add(1, std::memory_order_relaxed) + 1;
        // What is queued now (pushes under way included), plus what other threads may add meanwhile.
        left_ = queue_.queue_.unsafe_size() + (queue_.hasHeld_.load(std::memory_order_acquire) ? 1 : 0) +
                kLatePushesPerPump;
        previousPump_ = std::exchange(t_runningPump, pump_);
    }
    // The closure the caller ran last (normally emptied already) goes before the next is taken.
    current_.closure = nullptr;
    // A take may fail while a producer is midway through its push; the emptiness test retries it.
    do {
        if (left_ == 0) return nullptr;
        if (!queue_.take(current_)) continue;
        // Closed by another thread right after the take: destroyed unrun like the rest.
        if (queue_.isClosed()) {
            current_.closure = nullptr;
            return nullptr;
        }
        // Pushed from a callback of this pump, or of a pump nested in it: for the next pump.
        if (current_.pumpedBy >= pump_) {
            queue_.holdBack(std::move(current_));
            return nullptr;
        }
        --left_;
        return &current_.closure;
    } while (!queue_.isClosed() && !queue_.empty());
    return nullptr;
}

std::size_t CallbackQueue::close() {
    {
        std::unique_lock<std::shared_mutex> gate(gate_);
        closed_.store(true, std::memory_order_release);
    }
    // No push can land from now on; what landed before is destroyed unrun.
    return discardAll();
}

std::size_t CallbackQueue::discardAll() {
    std::size_t discarded = 0;
    Entry entry;
    while (take(entry)) {
        // Destroying the closure frees the record it carried; it is never called.
        entry.closure = nullptr;
        ++discarded;
    }
    return discarded;
}

namespace {
// Both are constant-initialised and need no destructor, so they are usable from any static
// initialiser or destructor of the library and from threads still running at unload.
std::mutex g_publishedMutex;
OrlixPCCallback g_publishedTable{};
}  // namespace

void publishCallbacks(const OrlixPCCallback& callbacks) noexcept {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    g_publishedTable = callbacks;
}

OrlixPCCallback publishedCallbacks() noexcept {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    return g_publishedTable;
}

}  // namespace sdk
