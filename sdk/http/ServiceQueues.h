#pragma once
// Which waiting request starts next. Every request waits in the queue of the service it calls, and
// each queue has its own bound on requests in flight: a service that hangs fills its own queue and
// holds up no other.
//
// The numbers. A service answering in 0.3 s must keep up with a game asking once a frame at 60 frames
// a second: 18 in flight, so a queue takes up to 24. Two services hanging at once hold 48 sockets,
// and every game-facing queue keeps 2 in reserve on top (auth and the server configuration are never
// starved, even when every service on a host hangs), so the transport takes at most 72 in all.
// Remote events take what is left, never a socket a game-facing queue waits for; they start at 8 in
// flight and grow by one per answer up to 24 (a healthy log host takes three events a frame), and
// once a post times out at most 2 are in flight until one is answered.
//
// Within a queue requests start in the order they were made, first in first out. A request that the
// order of its key holds back (RequestOrder.h) keeps its place and holds up none behind it. One that
// waited in its queue into its last second is never sent (the transport ends it as a time-out), so
// a hung service costs a socket per place and deadline, never one per request.
#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>

#include "sdk/http/RequestOptions.h"

namespace sdk::transport {

struct QueueLimits {
    std::size_t perQueue = 24;
    std::size_t reserve = 2;  // per game-facing queue
    std::size_t total = 72;
    std::size_t eventsFirst = 8;
    std::size_t eventsAfterTimeout = 2;
};

// How a request that was in flight ended, as the queue's bound sees it.
enum class QueueOutcome { answered, timedOut, failed };

// What became of a waiting item offered to start: it started, it had ended meanwhile (it takes no
// place), or it must wait on (it keeps its place in the queue).
enum class Admission { started, gone, held };

const char* queueName(ServiceQueue queue) noexcept;

// Item: what waits (the transport's transfers; tests use plain values).
template <class Item>
class ServiceQueues {
  public:
    explicit ServiceQueues(QueueLimits limits = {}) : limits_(limits) { eventsBound_ = limits_.eventsFirst; }

    void push(ServiceQueue queue, Item item) { at(queue).waiting.push_back(std::move(item)); }

    // Starts what may start, oldest first: the game-facing queues in turn, then the remote events.
    // start(item) answers what became of the item (Admission).
    template <class Start>
    void admit(Start&& start) {
        for (std::size_t turn = 0; turn + 1 < kServiceQueueCount; ++turn) {
            const auto queue = static_cast<ServiceQueue>((next_ + turn) % (kServiceQueueCount - 1));
            startFrom(queue, start);
        }
        next_ = (next_ + 1) % (kServiceQueueCount - 1);
        startFrom(ServiceQueue::events, start);
    }

    // A request of the queue that was in flight has ended.
    void ended(ServiceQueue queue, QueueOutcome outcome) {
        State& state = at(queue);
        if (state.inFlight > 0) --state.inFlight;
        if (inFlight_ > 0) --inFlight_;
        if (queue != ServiceQueue::events) return;
        if (outcome == QueueOutcome::timedOut) {
            eventsBound_ = limits_.eventsAfterTimeout;
        } else if (outcome == QueueOutcome::answered && eventsBound_ < limits_.perQueue) {
            ++eventsBound_;
        }
    }

    // How many more remote events could start now, beyond those already waiting.
    std::size_t eventRoom() const {
        const State& events = at(ServiceQueue::events);
        const std::size_t room = mayStart(ServiceQueue::events, events.inFlight)
                                     ? bound(ServiceQueue::events) - events.inFlight
                                     : 0;
        return room > events.waiting.size() ? room - events.waiting.size() : 0;
    }

    // The waiting items of a queue, front the oldest (expiry trims them; admission takes the front).
    std::deque<Item>& waiting(ServiceQueue queue) { return at(queue).waiting; }
    const std::deque<Item>& waiting(ServiceQueue queue) const { return at(queue).waiting; }
    std::size_t inFlight(ServiceQueue queue) const { return at(queue).inFlight; }
    std::size_t inFlight() const { return inFlight_; }
    std::size_t bound(ServiceQueue queue) const {
        return queue == ServiceQueue::events ? eventsBound_ : limits_.perQueue;
    }

  private:
    struct State {
        std::deque<Item> waiting;
        std::size_t inFlight = 0;
        std::size_t held = 0;  // of the waiting, those the last admission found held back
    };

    static constexpr bool gameFacing(ServiceQueue queue) { return queue != ServiceQueue::events; }

    State& at(ServiceQueue queue) { return queues_[static_cast<std::size_t>(queue)]; }
    const State& at(ServiceQueue queue) const { return queues_[static_cast<std::size_t>(queue)]; }

    // The places held back for game-facing queues below their reserve.
    std::size_t reserved() const {
        std::size_t held = 0;
        for (std::size_t i = 0; i + 1 < kServiceQueueCount; ++i) {
            if (queues_[i].inFlight < limits_.reserve) held += limits_.reserve - queues_[i].inFlight;
        }
        return held;
    }

    // Whether one more request of the queue may start, given its count in flight.
    bool mayStart(ServiceQueue queue, std::size_t inFlight) const {
        if (inFlight >= bound(queue) || inFlight_ >= limits_.total) return false;
        // Within its reserve a queue always may: its place is held for it.
        if (gameFacing(queue) && inFlight < limits_.reserve) return true;
        if (inFlight_ + reserved() >= limits_.total) return false;
        return gameFacing(queue) || !gameFacingWaitsForRoom();
    }

    // A game-facing queue with requests that only the total holds back. Requests held back by the
    // order of their keys wait for that, not for room.
    bool gameFacingWaitsForRoom() const {
        for (std::size_t i = 0; i + 1 < kServiceQueueCount; ++i) {
            if (queues_[i].waiting.size() > queues_[i].held && queues_[i].inFlight < limits_.perQueue) return true;
        }
        return false;
    }

    // Offers the queue's items, front first, while it has room; the items held back close up in their
    // order, and those that started or had ended leave it.
    template <class Start>
    void startFrom(ServiceQueue queue, Start& start) {
        State& state = at(queue);
        std::deque<Item>& waiting = state.waiting;
        state.held = 0;
        std::size_t kept = 0;
        std::size_t next = 0;
        for (; next < waiting.size() && mayStart(queue, state.inFlight); ++next) {
            switch (start(waiting[next])) {
                case Admission::started:
                    ++state.inFlight;
                    ++inFlight_;
                    break;
                case Admission::gone:
                    break;
                case Admission::held:
                    if (kept != next) waiting[kept] = std::move(waiting[next]);
                    ++kept;
                    ++state.held;
                    break;
            }
        }
        if (kept == next) return;
        const auto rest = std::move(waiting.begin() + static_cast<std::ptrdiff_t>(next), waiting.end(),
                                    waiting.begin() + static_cast<std::ptrdiff_t>(kept));
        waiting.erase(rest, waiting.end());
    }

    QueueLimits limits_;
    std::array<State, kServiceQueueCount> queues_{};
    std::size_t inFlight_ = 0;
    std::size_t eventsBound_ = 0;
    std::size_t next_ = 0;
};

}  // namespace sdk::transport
