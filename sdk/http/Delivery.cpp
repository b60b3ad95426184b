#include "sdk/http/Delivery.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "sdk/http/HandlerLanes.h"
#include "sdk/log/Log.h"
#include "sdk/platform/Process.h"

namespace sdk::transport {
namespace {

// Threads that run handlers. A handler that sends a synchronous request of its own runs that
// request's handler itself, so two are enough for any nesting.
constexpr int kHandlerThreads = 2;
// A backlog of handlers this long (a burst's answers) gives its memory back once it has run.
constexpr std::size_t kBacklogWorthTrimming = 1024;

thread_local bool t_onHandlerThread = false;

// What a request given up through its thread's SyncCancel fails with.
class CancelledRequest : public std::runtime_error {
  public:
    CancelledRequest() : std::runtime_error("cancelled") {}
};

// The mark of a request that never left (neverSentFailure).
struct NeverSent {};

// A failure of one of the transport's kinds, the mark added: a copy of it, so its text is the same.
template <class Failure>
class NeverSentAs : public Failure, public NeverSent {
  public:
    explicit NeverSentAs(const Failure& failure) : Failure(failure) {}
};

template <class Failure>
std::exception_ptr markedIfExactly(const Failure& failure, const std::exception_ptr& given) {
    // Only the exact kind: a copy of a kind derived from it would lose what it adds.
    if (typeid(failure) != typeid(Failure)) return given;
    return std::make_exception_ptr(NeverSentAs<Failure>(failure));
}

// Whether the failure is of that kind (or derives from it).
template <class Kind>
bool failureIs(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const Kind&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

std::string describe(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

std::exception_ptr timeoutFailure() {
    return std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::timed_out), "request deadline exceeded"));
}

std::exception_ptr failureOf(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

std::exception_ptr releasedFailure() {
    return failureOf("the transport was released: the process is ending");
}

std::exception_ptr cancelledFailure() {
    return std::make_exception_ptr(CancelledRequest());
}

bool isCancelledFailure(const std::exception_ptr& failure) { return failureIs<CancelledRequest>(failure); }

bool isTimeoutFailure(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code() == std::errc::timed_out;
    } catch (...) {
    }
    return false;
}

std::exception_ptr neverSentFailure(std::exception_ptr failure) noexcept {
    if (!failure) return failure;
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const NeverSent&) {
            return failure;
        } catch (const CancelledRequest& e) {
            return markedIfExactly(e, failure);
        } catch (const std::system_error& e) {
            return markedIfExactly(e, failure);
        } catch (const std::runtime_error& e) {
            return markedIfExactly(e, failure);
        } catch (const std::invalid_argument& e) {
            return markedIfExactly(e, failure);
        } catch (const std::bad_alloc& e) {
            return markedIfExactly(e, failure);
        } catch (...) {
        }
    } catch (...) {
        // No memory for the copy: it stays unmarked.
    }
    return failure;
}

bool isNeverSentFailure(const std::exception_ptr& failure) noexcept { return failureIs<NeverSent>(failure); }

bool onHandlerThread() noexcept {
    return t_onHandlerThread;
}

// ---------------------------------------------------------------------------------------------------

struct HandlerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    HandlerLanes<HandlerJob> jobs;
    std::size_t longest = 0;  // the longest backlog since memory was last given back
    int threads = 0;
};

HandlerPool::HandlerPool() : state_(new State) {}

HandlerPool& HandlerPool::instance() {
    static auto* pool = new HandlerPool;
    return *pool;
}

bool HandlerPool::start() noexcept {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (; state_->threads < kHandlerThreads; ++state_->threads) {
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            // Under a thread limit: the threads that did start serve, and the next start tries again.
            LOG_ERROR << "    http transport: cannot start a handler thread";
            break;
        }
    }
    return state_->threads > 0;
}

void HandlerPool::post(ServiceQueue lane, HandlerJob job) noexcept {
    if (!start()) {
        // Not one handler thread: the handler runs here rather than never.
        try {
            job();
        } catch (...) {
        }
        return;
    }
    try {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->jobs.push(lane, std::move(job));
            state_->longest = std::max(state_->longest, state_->jobs.size());
            // A lane that runs is taken up again by its own thread: the other one sleeps on.
            wake = !state_->jobs.running(lane);
        }
        if (wake) state_->wake.notify_one();
    } catch (...) {
        try {
            if (job) job();
        } catch (...) {
        }
    }
}

void HandlerPool::run() noexcept {
    t_onHandlerThread = true;
    pthread_setname_np(pthread_self(), "orlix-handler");
    platform::becomeBackgroundThread();
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        state_->wake.wait(lock, [this] { return state_->jobs.ready(); });
        ServiceQueue lane = ServiceQueue::general;
        HandlerJob job = state_->jobs.pop(lane);
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        // What the job held (an answer's body among it) goes before the lane's next job starts.
        job = nullptr;
        lock.lock();
        state_->jobs.done(lane);
        if (state_->jobs.empty() && state_->longest >= kBacklogWorthTrimming) {
            // The last of a burst's handlers ran (and released what its answers held): the memory
            // goes back to the system rather than staying with the game's process.
            state_->longest = 0;
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------------------------------------------

bool Delivery::deliver(const HttpResponse& response, std::exception_ptr failure) noexcept {
    if (called_.exchange(true)) return false;
    {
        // Released on the thread that ran it, before a waiting caller goes on.
        auto handler = std::move(call);
        call = nullptr;
        auto others = std::move(joined);
        joined.clear();
        if (handler) {
            try {
                handler(response, others.empty() ? std::move(failure) : failure);
            } catch (...) {
                handlerError = std::current_exception();
                if (!sync) {
                    LOG_ERROR << "    http response handler threw: " << describe(handlerError);
                }
            }
        }
        for (auto& other : others) {
            try {
                if (other) other(response, failure);
            } catch (...) {
                LOG_ERROR << "    http response handler threw: " << describe(std::current_exception());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_ = true;
    }
    doneSignal_.notify_all();
    return true;
}

void Delivery::handOver(HandlerJob job) noexcept {
    if (!onCaller) {
        HandlerPool::instance().post(lane, std::move(job));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        // A caller that gave up is gone: the job (and the delivery it holds) goes here.
        if (!left_) handedOver_ = std::move(job);
    }
    doneSignal_.notify_all();
}

void Delivery::fail(std::exception_ptr failure) noexcept {
    if (isTimeoutFailure(failure)) {
        LOG_DEBUG << "    http request timed out";
    } else {
        LOG_DEBUG << "    http request failed: " << describe(failure);
    }
    // Moved all the way into the handler: nothing of the failure is left to release on this side
    // once the handler returned and a waiting caller may go on with it.
    std::shared_ptr<Delivery> self = shared_from_this();
    handOver([self, failure = std::move(failure)]() mutable {
        self->deliver(HttpResponse{}, std::move(failure));
    });
}

void Delivery::cancelWait() noexcept {
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        cancelRequested_ = true;
    }
    doneSignal_.notify_all();
}

void Delivery::waitDone(Clock::time_point giveUpAt) {
    std::unique_lock<std::mutex> lock(doneMutex_);
    bool givenUp = false;
    for (;;) {
        const bool timedOut = !doneSignal_.wait_until(
            lock, giveUpAt, [&] { return done_ || handedOver_ || (cancelRequested_ && !givenUp); });
        if (done_) break;
        if (handedOver_) {
            auto job = std::move(handedOver_);
            handedOver_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (givenUp) {
            // The handler runs elsewhere and has not returned: wait for it, however long.
            doneSignal_.wait(lock, [&] { return done_ || handedOver_; });
            continue;
        }
        givenUp = true;
        const bool cancelled = !timedOut;
        lock.unlock();
        if (!cancelled) {
            LOG_ERROR << "    http request: the transport did not answer in time; given up";
        }
        givenUpHere = deliver(HttpResponse{}, cancelled ? cancelledFailure() : timeoutFailure());
        lock.lock();
    }
    left_ = true;
    HandlerJob late = std::move(handedOver_);
    lock.unlock();
}

// ---------------------------------------------------------------------------------------------------

CancelEntry::CancelEntry(Delivery& delivery) : token_(SyncCancel::current()), delivery_(delivery) {
    entered_ = token_ && token_->enter(delivery_);
    refused_ = token_ && !entered_;
}

CancelEntry::~CancelEntry() {
    if (entered_) token_->leave(delivery_);
}

}  // namespace sdk::transport
