#pragma once
// The answer bytes the process holds, under one bound: the bodies being received by the transport and
// those waiting for (or in) their handlers. An answer that would pass it waits (the transport pauses
// its transfer) until bytes are given back, and ends at its deadline if none come.
//
// The room is laid out so that nothing waits on itself and a small answer never waits on a large one:
//
//   [0, bound - reserve - smallRoom]   what answers of every size may hold
//   [.., bound - reserve]              room only small answers (the first smallAnswer bytes of one) use
//   reserve (the largest answer)       one answer at a time, the leader: the first that finds no room
//                                      while no other leads. It never waits, so it always completes or
//                                      ends, and its bytes go back once its handler has returned; the
//                                      next that finds no room then leads.
//
// So partial bodies that fill the budget between them always leave the leader room to finish, and a
// service answering megabytes leaves a few kilobytes of room for every other service's answers.
//
// A synchronous request made on a handler thread never waits: the bytes waiting for that thread would
// never be given back while it waits for its own answer. Its bytes are counted, and may take the total
// past the bound by at most one largest answer per handler thread.
//
// Once a burst of held bytes has gone, the memory it took goes back to the system.
#include <cstddef>
#include <mutex>

namespace sdk::transport {

class AnswerBudget {
  public:
    struct Limits {
        std::size_t bound = std::size_t{128} << 20;
        // The largest answer the transport reads (its per-answer cap): the leader's reserve, which
        // holds any one answer whole only when it is no smaller than that cap.
        std::size_t largestAnswer = std::size_t{16} << 20;
        // An answer this small, or the first this many bytes of a larger one, may use the small room.
        std::size_t smallAnswer = std::size_t{64} << 10;
        // How many answers may be received at once (the transport's bound on requests in flight): the
        // small room holds the first smallAnswer bytes of each.
        std::size_t answersAtOnce = 72;
    };

    // One answer's share: what it holds, and whether it leads or waits. Moved with its body; the budget
    // keeps no pointer to it.
    struct Claim {
        std::size_t held = 0;
        bool leads = false;
        bool waits = false;
        bool mayWait = true;
    };

    // Called (outside the budget's lock, on the thread that gave bytes back) when an answer waits and
    // bytes were given back or the leader's room came free since the waiting last were told. Must not
    // throw.
    using RoomMade = void (*)() noexcept;

    AnswerBudget() noexcept;
    explicit AnswerBudget(Limits limits) noexcept;

    // The process's budget. Never destroyed: handler threads give bytes back while the process exits.
    static AnswerBudget& instance() noexcept;

    Limits limits() const noexcept;
    // For tests: limits small enough that a few small answers fill the budget. Takes effect for what
    // is taken from now on, and the peak counts from now.
    void setLimits(Limits limits) noexcept;
    void onRoomMade(RoomMade roomMade) noexcept;

    // Whether claim may hold bytes more; false: it waits, and roomMade is called once bytes come back.
    bool take(Claim& claim, std::size_t bytes) noexcept;
    // Gives back everything claim holds (and the lead, and its wait).
    void giveBack(Claim& claim) noexcept;

    // The transport is about to let the waiting answers try again: the next bytes given back call
    // roomMade again.
    void roomSeen() noexcept;

    std::size_t held() const noexcept;
    // Answers that found no room and have not had it since.
    std::size_t waiting() const noexcept;
    // The most held at once since the limits were last set (or the process started).
    std::size_t peak() const noexcept;

  private:
    bool fits(const Claim& claim, std::size_t bytes) const noexcept;

    mutable std::mutex mutex_;
    Limits limits_;
    RoomMade roomMade_ = nullptr;
    std::size_t shared_ = 0;      // held outside the leader's reserve
    std::size_t leaderHeld_ = 0;  // held by the leader
    bool led_ = false;
    std::size_t waiting_ = 0;
    bool told_ = false;  // roomMade was called and the transport has not looked yet
    std::size_t peak_ = 0;
    std::size_t burstPeak_ = 0;  // the most held since memory was last given back
};

}  // namespace sdk::transport
