#pragma once
// What every request builder hands to the transport.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace sdk {

// The service a request calls. Each has a queue of its own in the transport, with its own bound on
// requests in flight: a service that hangs holds up only the requests that wait for it.
enum class ServiceQueue : std::uint8_t {
    general,       // a request that names none
    auth,          // authentication and tokens
    serverConfig,  // the server configuration
    member,
    stats,
    achievements,
    ranks,
    popups,
    shop,  // shop and billing
    customEvents,
    playTime,
    policy,
    shutdown,
    events,  // remote events: fire and forget, not part of a session
};
inline constexpr std::size_t kServiceQueueCount = static_cast<std::size_t>(ServiceQueue::events) + 1;

// What a request of an order key does to what the key names.
enum class OrderRole : std::uint8_t { read, write };

struct RequestOptions {
    // 0 GET, 1 POST; any other value is refused before anything is sent.
    std::int32_t method = 0;
    // Header name to value, UTF-8. A name or value holding a control character (C0, the tab among
    // them, DEL or C1: holdsControlCharacter) makes the request fail unsent.
    std::map<std::string, std::string> headers;
    // UTF-8; sent only with POST.
    std::string body;
    // Every builder sets 120. Not read: the transport's own time-outs apply (5 s, downloads 7 s).
    std::int32_t timeout = 120;
    // A POST that may reach its service twice without harm (a remote event, a stat's set, which sets
    // the same value again): it travels on a kept connection, and may be sent once more on a new one
    // when that connection turns out closed. Any other POST changes state at its service and goes out
    // on a connection of its own, so that it is never sent twice. A GET is always treated as
    // resendable.
    bool resendable = false;
    // The queue it waits in.
    ServiceQueue queue = ServiceQueue::general;
    // Requests that name one order key (a stat's URL; empty: none) keep the order they were made in
    // across a write, so that a key's writes take effect at the service in that order: a write starts
    // once every earlier write of its key has ended (answered, failed, timed out, or dropped unsent;
    // one refused before it was handed over never entered), a read likewise. A write sets the whole of
    // what its key names, so the newest value wins: a write made while an earlier one of its key waits
    // to be sent takes that one's place (the waiting one sends the newer request, and both handlers
    // hear its one outcome, the earlier first). It does not where the two could not travel as one: a
    // synchronous write, one of another queue, or one made under other network settings than the
    // waiting one was routed with (an initialisation installed a proxy or trust store since) waits
    // behind it instead. So however fast the writes come, a key has one write on its way and, waiting,
    // one per run of writes that could travel as one (one, while nothing of the above comes between),
    // and a read waits at most for those. A write's wait behind the one on its way counts for nothing:
    // once that one ended it waits as a request just made (for room in its queue, never into its last
    // second), and its 5 s deadline counts from when it is sent. A read's deadline counts from its call,
    // as any request's. A session's end keeps a key's writes (the one waiting still goes once the one
    // on its way ended); a synchronous caller still waits at most its own 5 s. Reads wait for no read,
    // writes for no read, and a request waiting so holds
    // up no other. A URL key is taken as its service reads it: two spellings of one resource are one
    // key (RequestOrder::keyOf).
    std::string orderKey;
    OrderRole orderRole = OrderRole::read;
    // What the game set or sent (a stat's write, a custom event, a play-time report): a session's end
    // keeps it (it goes as it would have), and the process's exit gives it, with every other request so
    // marked, one shared grace before the transport stops (Restful::awaitExitRequests).
    bool awaitedAtExit = false;
};

// What the platform's services ask of every request: "Authorization: Bearer <token>", a JSON content
// type and the PC device type ("x-device-type: C02"), time-out 120, and the service's queue. A
// builder adds its own headers with headers.emplace.
RequestOptions serviceRequestOptions(ServiceQueue queue, std::int32_t method, const std::string& accessToken,
                                     std::string body = {});

}  // namespace sdk
