#include "sdk/events/EventBacklog.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/http/Restful.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"

namespace sdk {
namespace {

struct Entry {
    TakenEvent event;
    std::shared_ptr<RemoteLogService> to;
};

// A ring of kMax entries, allocated once: noting an event costs its caller a lock and a move, never
// an allocation of the backlog's own.
struct Ring {
    std::mutex mutex;
    std::array<Entry, EventBacklog::kMax> entries;
    std::size_t oldest = 0;
    std::size_t count = 0;
    bool dropping = false;  // an event was dropped since the backlog last emptied
    // Changed under the lock, so that an event is either noted before the release (and handed over
    // by it) or after it (and handed over by its maker); read without it only to skip the thread's
    // batch while held.
    std::atomic<bool> held{false};
};

Ring& ring() {
    // Never destroyed: a thread may note an event while the process exits.
    static auto* instance = new Ring;
    return *instance;
}

// Under the ring's lock: the entry goes in, the oldest making way when the ring is full; the entry
// dropped is left in `entry`, to be freed outside the lock. Answers true for the first drop since the
// backlog last emptied.
bool push(Ring& r, Entry& entry) {
    if (r.count < EventBacklog::kMax) {
        r.entries[(r.oldest + r.count) % EventBacklog::kMax] = std::move(entry);
        ++r.count;
        return false;
    }
    // The transport is held up: the newest events tell the most, so the oldest goes.
    std::swap(r.entries[r.oldest], entry);
    r.oldest = (r.oldest + 1) % EventBacklog::kMax;
    const bool first = !r.dropping;
    r.dropping = true;
    return first;
}

void warnOfDrops() {
    LOG_WARN << "    OrlixLogRest: " << EventBacklog::kMax
             << " remote events wait for the transport; the oldest are dropped until it takes them";
}

// The events an export's frame notes, held on its thread until the frame hands over: they go into the
// ring under one lock, and their buffer stays with the thread.
thread_local std::vector<Entry> t_batch;

std::size_t flushBatch() noexcept {
    if (t_batch.empty()) return 0;
    const std::size_t count = t_batch.size();
    bool firstDrop = false;
    {
        Ring& r = ring();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : t_batch) firstDrop = push(r, entry) || firstDrop;
    }
    // What the ring dropped goes here, outside its lock.
    t_batch.clear();
    if (firstDrop) warnOfDrops();
    return count;
}

}  // namespace

void EventBacklog::add(TakenEvent event, std::shared_ptr<RemoteLogService> to) noexcept {
    Entry entry{std::move(event), std::move(to)};
    Ring& r = ring();
    // A held event goes straight into the ring: a batch's end would hand it over.
    if (!r.held.load(std::memory_order_acquire) && Restful::flushAtBatchEnd(&EventBacklog::feed, &flushBatch)) {
        try {
            t_batch.push_back(std::move(entry));
            return;
        } catch (...) {
            // No room on the thread (the entry is left as it was): straight into the ring.
        }
    }
    bool firstDrop = false;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        firstDrop = push(r, entry);
        held = r.held.load(std::memory_order_relaxed);
    }
    if (firstDrop) warnOfDrops();
    if (!held) Restful::eventsNoted(&EventBacklog::feed);
}

void EventBacklog::holdUntilReleased() noexcept {
    Ring& r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.held.store(true, std::memory_order_release);
}

void EventBacklog::release() noexcept {
    Ring& r = ring();
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.held.load(std::memory_order_relaxed)) return;
        r.held.store(false, std::memory_order_release);
        waiting = r.count;
    }
    if (waiting > 0) Restful::eventsNoted(&EventBacklog::feed);
}

std::size_t EventBacklog::size() noexcept {
    Ring& r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.count;
}

std::size_t EventBacklog::feed(std::size_t room) noexcept {
    std::size_t taken = 0;
    Ring& r = ring();
    while (taken < room) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.count == 0) {
                r.dropping = false;
                break;
            }
            entry = std::move(r.entries[r.oldest]);
            r.oldest = (r.oldest + 1) % kMax;
            --r.count;
        }
        ++taken;
        try {
            const std::shared_ptr<RemoteLogService> remote =
                entry.to ? std::move(entry.to) : Provider<RemoteLogService>::get();
            if (remote) remote->sendTaken(std::move(entry.event));
        } catch (...) {
            // A remote event never stops the others.
        }
    }
    return taken;
}

}  // namespace sdk
