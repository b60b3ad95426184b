// The transport's hand-over: what any thread (a game's export, an initialisation, a handler) calls to
// give the transport work, the calling thread's batch, the wake of the sleeping transport thread,
// sessions and settings, and the stop at exit.
#include "sdk/http/CurlEngine.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sdk/http/CurlEngineInternal.h"
#include "sdk/log/Log.h"

namespace sdk::transport {
namespace {

// A remote event noted off a game's export waits at most this long for the transport thread to wake
// for something else (the game's next export, an answer) before the thread wakes for it alone.
constexpr std::chrono::milliseconds kEventDelay{50};

thread_local bool t_onTransportThread = false;
thread_local const JobContext* t_job = nullptr;

// The calling thread's batch.
struct Held {
    int depth = 0;
    std::vector<Engine::Item> items;
    // Remote events the thread noted meanwhile, moved into their backlog as the batch ends.
    Restful::EventFeed eventFeed = nullptr;
    Restful::EventFlush flushEvents = nullptr;
};
thread_local Held t_held;

}  // namespace

void markTransportThread() noexcept {
    t_onTransportThread = true;
}
const JobContext* currentJob() noexcept {
    return t_job;
}

bool onTransportThread() noexcept {
    return t_onTransportThread;
}

Engine& Engine::instance() {
    static auto* engine = new Engine;
    return *engine;
}

Engine::Engine() : lookups_([this] { wake(); }) {}

bool Engine::submit(std::shared_ptr<Transfer> transfer) {
    if (t_onTransportThread) {
        accept(std::move(transfer));
        return true;
    }
    return enqueue(Item{std::move(transfer), nullptr});
}

bool Engine::postOwn(Restful::Job job) {
    return enqueue(Item{nullptr, std::move(job), true});
}

void Engine::postOrRun(Restful::Job job, Clock::time_point calledAt) {
    const JobContext* outer = t_job;
    Item item{nullptr, std::move(job), false, calledAt, outer ? outer->session : currentSession()};
    if (!enqueue(std::move(item))) runGuarded(item);
}

bool Engine::enqueue(Item&& item) {
    // Inside a batch, once the thread runs: held on the calling thread until the batch ends.
    if (t_held.depth > 0 && live_.load(std::memory_order_acquire)) {
        t_held.items.push_back(std::move(item));
        return true;
    }
    bool wakeIt = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        if (!thread_.joinable()) start();
        incoming_.push_back(std::move(item));
        wakeIt = needsWake();
    }
    if (wakeIt) wake();
    return true;
}

void Engine::beginBatch() noexcept {
    ++t_held.depth;
}

bool Engine::batching() noexcept {
    return t_held.depth > 0;
}

void Engine::endBatch() noexcept {
    if (--t_held.depth != 0) return;
    if (const Restful::EventFlush flush = std::exchange(t_held.flushEvents, nullptr); flush && flush() > 0) {
        eventFeed_.store(t_held.eventFeed, std::memory_order_release);
        // With a request of its own the batch wakes the thread anyway, which then feeds the events too.
        if (!eventsPending_.exchange(true, std::memory_order_acq_rel) && t_held.items.empty())
            noteEventsLazily();
    }
    handOverHeld();
}

bool Engine::flushAtBatchEnd(Restful::EventFeed feed, Restful::EventFlush flush) noexcept {
    if (t_held.depth == 0 || !instance().live_.load(std::memory_order_acquire)) return false;
    t_held.eventFeed = feed;
    t_held.flushEvents = flush;
    return true;
}

void Engine::handOverHeld() noexcept {
    if (t_held.items.empty()) return;
    std::vector<Item> items;
    items.swap(t_held.items);
    bool wakeIt = false;
    std::size_t queued = 0;
    std::exception_ptr shortOfMemory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            try {
                // A failed push_back leaves its item as it was.
                for (; queued < items.size(); ++queued) incoming_.push_back(std::move(items[queued]));
            } catch (...) {
                shortOfMemory = std::current_exception();
            }
            wakeIt = queued > 0 && needsWake();
        }
    }
    if (wakeIt) wake();
    if (queued < items.size() && shortOfMemory) {
        LOG_ERROR << "    http transport: out of memory; " << items.size() - queued << " items not queued";
    }
    for (std::size_t i = queued; i < items.size(); ++i) endHere(items[i], shortOfMemory);
    // The buffer stays with the thread, so that a batch costs it no allocation once grown.
    items.clear();
    if (t_held.items.empty()) t_held.items.swap(items);
}

// Under mutex_, for an item just queued: whether the caller must wake the thread. A busy thread
// finds the item before it sleeps again: waking it would cost the caller a system call for nothing.
bool Engine::needsWake() {
    const bool wakeIt = sleeping_ && !woken_;
    if (wakeIt) woken_ = true;
    return wakeIt;
}

void Engine::wake() noexcept {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

std::uint64_t Engine::beginSession() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t session = ++sessions_;
    session_.store(session, std::memory_order_release);
    return session;
}

void Engine::endSession(std::uint64_t session) noexcept {
    if (session == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests made from now on (the final play-time report among them) belong to no session.
        std::uint64_t current = session;
        session_.compare_exchange_strong(current, 0, std::memory_order_acq_rel);
    }
    try {
        postOwn([session] { Engine::instance().dropSession(session); });
    } catch (...) {
        // Out of memory: the session's waiting requests end at their deadlines instead.
    }
}

void Engine::useSettings(std::shared_ptr<const NetworkSettings> settings) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Unchanged since the last initialisation: the settings in use stay.
            if (installedSettings_ && installedSettings_->sameAs(*settings)) settings = installedSettings_;
            installedSettings_ = std::move(settings);
        }
        // Requests that waited for settings go on with these.
        postOwn([] { Engine::instance().takeSettings(); });
    } catch (...) {
    }
}

void Engine::eventsNoted(Restful::EventFeed feed) noexcept {
    eventFeed_.store(feed, std::memory_order_release);
    if (eventsPending_.exchange(true, std::memory_order_acq_rel)) return;
    noteEventsLazily();
}

// Remote events alone do not wake a sleeping thread: they go with whatever wakes it next (a game's
// next export, an answer), and at the latest kEventDelay later.
void Engine::noteEventsLazily() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (!thread_.joinable()) {
        try {
            start();
        } catch (...) {
            return;
        }
    }
    // A thread that is not asleep looks for events before it sleeps again.
    if (sleeping_ && !woken_ && !eventTimerArmed_) {
        itimerspec due{};
        due.it_value.tv_nsec = std::chrono::nanoseconds(kEventDelay).count();
        eventTimerArmed_ = ::timerfd_settime(eventTimerFd_, 0, &due, nullptr) == 0;
        // Without the timer, at once.
        if (!eventTimerArmed_ && needsWake()) wake();
    }
}

void Engine::countForExit(Transfer& t) noexcept {
    std::lock_guard<std::mutex> lock(exitMutex_);
    ++awaitedAtExit_;
    t.awaitedAtExit = true;
}

void Engine::uncountForExit(Transfer& t) noexcept {
    {
        std::lock_guard<std::mutex> lock(exitMutex_);
        --awaitedAtExit_;
        t.awaitedAtExit = false;
    }
    exitChanged_.notify_all();
}

bool Engine::awaitExitRequests(Clock::time_point deadline) noexcept {
    if (!live_.load(std::memory_order_acquire) || t_onTransportThread) return true;
    try {
        // A mark behind everything handed over so far: once the thread reached it, the requests those
        // items make (a stat's set is made on the thread, from the texts its export handed over) are
        // counted.
        std::uint64_t mark = 0;
        {
            std::lock_guard<std::mutex> lock(exitMutex_);
            mark = ++exitMarksPosted_;
        }
        Item item{nullptr,
                  [mark] {
                      Engine& engine = Engine::instance();
                      {
                          std::lock_guard<std::mutex> lock(engine.exitMutex_);
                          engine.exitMarkReached_ = std::max(engine.exitMarkReached_, mark);
                      }
                      engine.exitChanged_.notify_all();
                  },
                  true};
        // What the calling thread holds in a batch goes first; the mark itself is never held.
        handOverHeld();
        bool posted = false;
        bool wakeIt = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopped_ && thread_.joinable()) {
                incoming_.push_back(std::move(item));
                posted = true;
                wakeIt = needsWake();
            }
        }
        if (wakeIt) wake();
        std::unique_lock<std::mutex> lock(exitMutex_);
        // Stopped meanwhile: nothing moves any more.
        if (!posted) return awaitedAtExit_ == 0;
        return exitChanged_.wait_until(lock, deadline,
                                       [&] { return exitMarkReached_ >= mark && awaitedAtExit_ == 0; });
    } catch (...) {
        return false;
    }
}

void Engine::stop() noexcept {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        live_.store(false, std::memory_order_release);
        thread = std::move(thread_);
    }
    wake();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

TransportWakeStats Engine::wakeStats() const noexcept {
    TransportWakeStats stats;
    stats.wakes = wakeCounts_.wakes.load(std::memory_order_relaxed);
    stats.handOver = wakeCounts_.handOver.load(std::memory_order_relaxed);
    stats.socket = wakeCounts_.socket.load(std::memory_order_relaxed);
    stats.timer = wakeCounts_.timer.load(std::memory_order_relaxed);
    stats.other = wakeCounts_.other.load(std::memory_order_relaxed);
    return stats;
}

void Engine::runJob(const Item& item) {
    if (!item.job) return;
    if (item.ownThread) {
        item.job();
        return;
    }
    const JobContext context{item.calledAt == Clock::time_point{} ? nullptr : &item.calledAt, item.session};
    struct AsCalled {
        explicit AsCalled(const JobContext* context) : outer(std::exchange(t_job, context)) {}
        ~AsCalled() { t_job = outer; }
        const JobContext* const outer;
    } asCalled(&context);
    item.job();
}

void Engine::runGuarded(const Item& item) noexcept {
    try {
        runJob(item);
    } catch (const std::exception& e) {
        LOG_ERROR << "    http transport: " << e.what();
    } catch (...) {
        LOG_ERROR << "    http transport: unknown exception";
    }
}

// An item that did not reach the queue, on the calling thread: a request fails with `failure`
// (released when there is none), a job of runInOrder runs, one of the transport's own is dropped.
void Engine::endHere(Item& item, const std::exception_ptr& failure) noexcept {
    try {
        if (item.transfer && item.transfer->delivery) {
            std::exception_ptr why = failure;
            if (!why) {
                try {
                    why = releasedFailure();
                } catch (...) {
                    why = std::current_exception();
                }
            }
            // It never reached the transport's thread: nothing of it was sent.
            item.transfer->delivery->deliver(HttpResponse{}, neverSentFailure(std::move(why)));
        } else if (item.job && !item.ownThread) {
            runJob(item);
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "    http transport: " << e.what();
    } catch (...) {
        LOG_ERROR << "    http transport: unknown exception";
    }
}

}  // namespace sdk::transport

namespace sdk {

TransportWakeStats transportWakeStats() noexcept {
    return transport::Engine::instance().wakeStats();
}

}  // namespace sdk
