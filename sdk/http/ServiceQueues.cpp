/*
 * Gives each service queue a fixed lower-case label; the function is a pure lookup that touches no
 * queue state and takes no lock, so any thread may call it.
 */
#include "sdk/http/ServiceQueues.h"

namespace sdk::transport {

const char* queueName(ServiceQueue queue) noexcept {
    switch (queue) {
        case ServiceQueue::general:
            return "general";
        case ServiceQueue::auth:
            return "auth";
        case ServiceQueue::serverConfig:
            return "server configuration";
        case ServiceQueue::member:
            return "member";
        case ServiceQueue::stats:
            return "stats";
        case ServiceQueue::achievements:
            return "achievements";
        case ServiceQueue::ranks:
            return "ranks";
        case ServiceQueue::popups:
            return "popups";
        case ServiceQueue::shop:
            return "shop";
        case ServiceQueue::customEvents:
            return "custom events";
        case ServiceQueue::playTime:
            return "play time";
        case ServiceQueue::policy:
            return "policy";
        case ServiceQueue::shutdown:
            return "shutdown";
        case ServiceQueue::events:
            return "remote events";
    }
    // Reached only with a value outside the cases above, such as an integer cast to ServiceQueue;
    // a new enumerator without a case would end here too.
    return "unknown";
}

}  // namespace sdk::transport
