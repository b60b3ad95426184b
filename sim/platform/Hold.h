#pragma once
// A service that hangs, as a test switches it on and off: answers scripted with Reply::held wait on
// their server threads until the hold is released. A held answer also ends when its client gives up
// (closes the connection) or when the service stops, so a hang never holds the server's shutdown,
// nor a server thread after the client has left.
//
//   auto hang = std::make_shared<sim::Hold>();
//   stats->setScript([hang](const sim::RecordedRequest&) { return sim::Reply::held(hang,
//   sim::Reply::json(200, "{}")); }); hang->waitForHeld(24, 5s);
//   ... hang->release();
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace sim {

class Hold {
  public:
    // Lets every held answer go, and every one that arrives later.
    void release();
    bool released() const;

    // Requests that reached the hold so far (released or not).
    std::size_t arrivals() const;
    // Requests waiting in the hold now.
    std::size_t held() const;
    // Waits until at least count requests are waiting in the hold; false when the time ran out first.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least count requests reached the hold; false when the time ran out first.
    bool waitForArrivals(std::size_t count, std::chrono::milliseconds timeout) const;

    // For the server: one request enters the hold, waits for release up to slice, and leaves it.
    // Answers true once released. The server calls wait again for as long as it wants the answer.
    void enter();
    bool wait(std::chrono::milliseconds slice);
    void leave();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    std::size_t arrivals_ = 0;
    std::size_t held_ = 0;
};

}  // namespace sim
