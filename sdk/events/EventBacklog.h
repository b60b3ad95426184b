#pragma once
// The remote events waiting for the transport: every way of making one (an export's, SendLog's) ends
// here, and the transport's event queue takes them as it has room (Restful::eventsNoted), so a log
// service that falls behind or hangs costs the game a bounded backlog and never a socket that a
// game-facing request waits for.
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

    // On the transport's thread: hands at most room events, oldest first, to their remote loggers
    // (RemoteLogService::sendTaken, which makes each a request of the event queue); answers how many
    // it took from the backlog.
    static std::size_t feed(std::size_t room) noexcept;
};

}  // namespace sdk
