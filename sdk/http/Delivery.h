#pragma once
// One request's handler and what became of it: the failures the transport hands to handlers, the
// threads that run handlers, and the wait of a synchronous caller.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/InlineJob.h"
#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/SyncCancel.h"

namespace sdk::transport {

struct Transfer;

// The failures a handler may get from the transport itself. Each message is made here, so no
// temporary of the caller's shares it once it goes to another thread.
std::exception_ptr timeoutFailure();
std::exception_ptr failureOf(const std::string& text);
std::exception_ptr releasedFailure();
std::exception_ptr cancelledFailure();
bool isCancelledFailure(const std::exception_ptr& failure);
bool isTimeoutFailure(const std::exception_ptr& failure);
// The same failure, marked as one of a request of which nothing was written to any connection (it
// ended before it was handed to curl, or curl wrote none of it): its service cannot have it. The mark
// is a second base of the exception, so every catch and message stays as it was. A failure of a kind
// the transport does not make itself stays unmarked: it counts as one that may have been sent.
std::exception_ptr neverSentFailure(std::exception_ptr failure) noexcept;
bool isNeverSentFailure(const std::exception_ptr& failure) noexcept;
// The failure's text, for a log line.
std::string describe(const std::exception_ptr& failure);

// True on one of the threads that run handlers.
bool onHandlerThread() noexcept;

// A handler's run, with what it needs (an answer's body among it). Kept inside the job itself: the
// transport's thread hands one over per answer without an allocation.
using HandlerJob = InlineJob<160>;

// Runs handlers off the thread that drives the network, so a slow handler never holds up the others'
// transfers, and takes them in turn across the services (HandlerLanes.h), so a service's backlog holds
// up only its own handlers. Never destroyed: a handler may still run while the process exits.
class HandlerPool {
  public:
    static HandlerPool& instance();
    // Starts the threads when none runs yet. False when not one could be started.
    bool start() noexcept;
    // Queues job in the lane of its service for a handler thread; with no thread at all (none could be
    // started), or no memory to queue it, runs it here.
    void post(ServiceQueue lane, HandlerJob job) noexcept;

  private:
    struct State;
    HandlerPool();
    void run() noexcept;
    State* state_;
};

struct Delivery : SyncCancel::Waiter, std::enable_shared_from_this<Delivery> {
    using Clock = std::chrono::steady_clock;

    Delivery(bool sync, bool onCaller) : sync(sync), onCaller(onCaller) {}

    const bool sync;
    // The service queue of its request: the lane its handler waits in.
    ServiceQueue lane = ServiceQueue::general;
    // A synchronous request made on a handler thread: its own handler runs on that thread while it
    // waits (a handler thread waiting for another would deadlock once all of them wait).
    const bool onCaller;
    std::function<void(const HttpResponse&, std::exception_ptr)> call;
    // The handlers of later requests whose place this one's took (writes of its order key made while
    // it waited, RequestOptions::orderKey): each hears its outcome after call, in the order they were
    // made. Asynchronous ones only; filled on the transport's thread before the outcome is known.
    std::vector<std::function<void(const HttpResponse&, std::exception_ptr)>> joined;
    std::exception_ptr handlerError;  // what the handler threw (read after done)

    // The caller's own (a synchronous request): what carries the request, and whether the caller's
    // cancellation or its own timer is what its handler got.
    std::weak_ptr<Transfer> transfer;
    bool givenUpHere = false;

    // Calls the handler, at most once over the request's life; answers whether this call did. A
    // throwing handler is not called again: RequestSync hands its exception to the caller, the
    // asynchronous operations log it.
    bool deliver(const HttpResponse& response, std::exception_ptr failure) noexcept;
    // Where the handler runs once the outcome is known: a handler thread, or the waiting caller.
    void handOver(HandlerJob job) noexcept;
    // Calls the handler with the failure where it runs (handOver), logging it at debug level.
    void fail(std::exception_ptr failure) noexcept;

    // Runs submit under the delivery's lock unless the caller's cancellation came first: a cancelled
    // request is never handed over. False when it was not run.
    template <class Submit>
    bool submitUnlessCancelled(Submit&& submit) {
        std::lock_guard<std::mutex> lock(doneMutex_);
        if (cancelRequested_) return false;
        submit();
        return true;
    }

    void cancelWait() noexcept override;

    // Waits until the handler has returned. A cancel calls it here with the cancellation, and so does
    // the end of the wait's own time (giveUpAt: the request's deadline and a margin, a second line of
    // defence should the transport stall), unless the answer's handler has begun elsewhere: that one
    // is waited for, as it may use the caller's own.
    void waitDone(Clock::time_point giveUpAt);

  private:
    std::atomic<bool> called_{false};
    std::mutex doneMutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    HandlerJob handedOver_;             // onCaller: the outcome, for the waiting thread to deliver
    bool cancelRequested_ = false;      // by the caller's SyncCancel
    bool left_ = false;                 // the caller waits no more: a later outcome reaches nobody
};

// Registers a synchronous request with its thread's SyncCancel, if one is installed, for as long as
// it waits.
class CancelEntry {
  public:
    explicit CancelEntry(Delivery& delivery);
    ~CancelEntry();
    CancelEntry(const CancelEntry&) = delete;
    CancelEntry& operator=(const CancelEntry&) = delete;

    // The token was cancelled before the request: it fails at once and is never sent.
    bool refused() const { return refused_; }

  private:
    SyncCancel* const token_;
    Delivery& delivery_;
    bool entered_ = false;
    bool refused_ = false;
};

}  // namespace sdk::transport
