#include "sdk/core/CallbackQueue.h"

#include <mutex>

namespace sdk {

bool CallbackQueue::push(QueuedCallback closure) {
    std::shared_lock<std::shared_mutex> gate(gate_);
    if (closed_.load(std::memory_order_acquire)) {
        gate.unlock();
        // Destroyed here, outside the gate: freeing its record may take a lock of its own.
        closure = nullptr;
        return false;
    }
    queue_.push(std::move(closure));
    return true;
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
    QueuedCallback closure;
    while (queue_.try_pop(closure)) {
        // Destroying the closure frees the record it carried; it is never called.
        closure = nullptr;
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
