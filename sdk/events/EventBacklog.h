#pragma once
// The remote events waiting for the transport: every way of making one (an export's, SendLog's) ends
// here, and the transport's event queue takes them as it has room (Restful::eventsNoted), so a log
// service that falls behind or hangs costs the game a bounded backlog and never a socket that a
// game-facing request waits for.
//
// Held: the events made before the process's first OrlixPC_Init only wait here (the same bound, the
// oldest giving way) and start no thread, so that a fork before it leaves a child that may use the
// library (platform/Process.h). The first OrlixPC_Init lets them go, oldest first, ahead of its own; a
// process that never calls it sends none of them.
#include <cstddef>
#include <memory>

#include "sdk/events/RemoteLogService.h"

namespace sdk {

class EventBacklog {
public:
    // The events kept at most (about a hundred exports' worth). A newer event pushes out the oldest,
    // and the first event dropped since the backlog last emptied logs one warning.
    static constexpr std::size_t kMax = 256;

    // Notes the event for the remote logger `to` (empty: the one installed when the event is made
    // into a record). Never throws; an event that cannot be noted is dropped.
    static void add(TakenEvent event, std::shared_ptr<RemoteLogService> to) noexcept;
    // Events waiting now.
    static std::size_t size() noexcept;

    // From now on the events only wait, and nothing of them reaches the transport, until release.
    // The library holds them as it loads.
    static void holdUntilReleased() noexcept;
    // The events are let go: those waiting are handed to the transport (which starts, if it has not),
    // and every later one as it comes. Nothing when they were not held.
    static void release() noexcept;

    // On the transport's thread: hands at most room events, oldest first, to their remote loggers
    // (RemoteLogService::sendTaken, which makes each a request of the event queue); answers how many
    // it took from the backlog.
    static std::size_t feed(std::size_t room) noexcept;
};

}  // namespace sdk
