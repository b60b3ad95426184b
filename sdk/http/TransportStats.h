#pragma once
// Why the transport's thread woke, counted since the process started: what its cost to a game's
// battery is made of.
#include <cstdint>

namespace sdk {

struct TransportWakeStats {
    std::uint64_t wakes = 0;     // returns from the transport thread's wait
    std::uint64_t handOver = 0;  // woken by a hand-over from another thread
    std::uint64_t socket = 0;    // a socket curl watches, or the watch of kept connections, was ready
    std::uint64_t timer = 0;     // a timer was due (curl's, a request's deadline)
    std::uint64_t other = 0;     // none of those
};

TransportWakeStats transportWakeStats() noexcept;

}  // namespace sdk
