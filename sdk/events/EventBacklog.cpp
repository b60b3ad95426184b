#include "sdk/events/EventBacklog.h"

#include <array>
#include <mutex>
#include <utility>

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
};

Ring& ring() {
    // Never destroyed: a thread may note an event while the process exits.
    static auto* instance = new Ring;
    return *instance;
}

}  // namespace

void EventBacklog::add(TakenEvent event, std::shared_ptr<RemoteLogService> to) noexcept {
    bool firstDrop = false;
    Entry dropped;
    {
        Ring& r = ring();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.count < kMax) {
            Entry& slot = r.entries[(r.oldest + r.count) % kMax];
            slot.event = std::move(event);
            slot.to = std::move(to);
            ++r.count;
        } else {
            // The transport is held up: the newest events tell the most, so the oldest goes (freed
            // outside the lock).
            Entry& slot = r.entries[r.oldest];
            dropped = std::move(slot);
            slot.event = std::move(event);
            slot.to = std::move(to);
            r.oldest = (r.oldest + 1) % kMax;
            firstDrop = !r.dropping;
            r.dropping = true;
        }
    }
    if (firstDrop) {
        LOG_WARN << "    OrlixLogRest: " << kMax
                 << " remote events wait for the transport; the oldest are dropped until it takes them";
    }
    Restful::eventsNoted(&EventBacklog::feed);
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
            const std::shared_ptr<RemoteLogService> remote = entry.to ? std::move(entry.to) : Provider<RemoteLogService>::get();
            if (remote) remote->sendTaken(std::move(entry.event));
        } catch (...) {
            // A remote event never stops the others.
        }
    }
    return taken;
}

}  // namespace sdk
