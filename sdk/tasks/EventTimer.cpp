#include "sdk/tasks/EventTimer.h"

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "sdk/log/Log.h"

namespace sdk {
namespace {

// Logging must not let anything escape a worker either.
void logFailure(const char* what, const char* detail) noexcept {
    try {
        LOG_ERROR << "    timer " << what << " failed : " << detail;
    } catch (...) {
    }
}

}  // namespace

EventTimer::EventTimer(std::int64_t intervalMs, std::shared_ptr<TimerClock> clock)
    : interval_(intervalMs), period_(intervalMs), clock_(clock ? std::move(clock) : makeSteadyTimerClock()) {}

EventTimer::~EventTimer() {
    halt();
}

bool EventTimer::start() {
    // A callback starting its own timer finds it running; answering here keeps it off the lock
    // that a concurrent stop holds while it joins this very worker.
    if (onWorkerThread()) return false;
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (running_.load()) return false;
    if (worker_.joinable()) {
        // The previous run ended by itself; assigning over a joinable thread would end the process.
        worker_.join();
        workerId_.store(std::thread::id());
    }
    event_.reset();
    onStarting();
    stopIsExplicit_.store(false);
    stopRequested_.store(false);
    running_.store(true);
    try {
        worker_ = std::thread(&EventTimer::run, this);
    } catch (const std::exception& e) {
        running_.store(false);
        logFailure("start", e.what());
        return false;
    }
    return true;
}

void EventTimer::stop() {
    stopWorker(true);
}

void EventTimer::requestStop() {
    if (onWorkerThread()) {
        signalStop(true);
        return;
    }
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (worker_.joinable()) signalStop(true);
}

void EventTimer::signalStop(bool explicitStop) {
    stopIsExplicit_.store(explicitStop);
    stopRequested_.store(true);
    event_.set();
}

void EventTimer::stopWorker(bool explicitStop) {
    if (onWorkerThread()) {
        signalStop(explicitStop);
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    std::lock_guard<std::mutex> lock(controlMutex_);
    if (!worker_.joinable()) return;
    signalStop(explicitStop);
    worker_.join();
    workerId_.store(std::thread::id());
    running_.store(false);
    // A worker that had ended by itself left the signal unconsumed; the next run must not see it.
    event_.reset();
}

void EventTimer::halt() noexcept {
    if (onWorkerThread()) {
        // The worker would return from the callback into a destroyed object.
        try {
            LOG_FATAL << "    timer destroyed from its own callback";
        } catch (...) {
        }
        std::terminate();
    }
    try {
        stopWorker(false);
    } catch (const std::exception& e) {
        logFailure("stop", e.what());
    }
}

void EventTimer::setElapsedCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    elapsedCallback_ = std::move(callback);
}

void EventTimer::onSignaled() {
    running_.store(false);
}

bool EventTimer::onElapsed() {
    return runElapsedCallback();
}

void EventTimer::onFailed() {}

void EventTimer::onStarting() {
    interval_.store(period_);
}

bool EventTimer::runElapsedCallback() {
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = elapsedCallback_;
    }
    return runGuarded(callback, "callback");
}

bool EventTimer::runGuarded(const Callback& callback, const char* what) noexcept {
    if (!callback) return false;
    try {
        return callback();
    } catch (const std::exception& e) {
        logFailure(what, e.what());
    } catch (...) {
        logFailure(what, "unknown exception");
    }
    return false;
}

void EventTimer::afterFailedWait() noexcept {
    try {
        onFailed();
        // A wait that keeps failing would never see stop's signal, and stop would join for ever.
        if (stopRequested_.load()) onSignaled();
    } catch (const std::exception& e) {
        logFailure("handler", e.what());
    } catch (...) {
        logFailure("handler", "unknown exception");
    }
}

void EventTimer::run() noexcept {
    workerId_.store(std::this_thread::get_id());
    while (running_.load()) {
        const std::int64_t ms = interval_.load();
        std::optional<std::chrono::milliseconds> timeout;
        if (ms >= 0) {
            timeout = std::chrono::milliseconds(ms);
        } else {
            // A negative interval is a fault of whoever computed it; firing at once would be worse.
            try {
                LOG_WARN << "    timer interval " << ms << "ms is negative, waiting for stop only";
            } catch (...) {
            }
        }

        platform::Event::WaitResult result;
        try {
            result = clock_->waitFor(event_, timeout);
        } catch (const std::system_error& e) {
            lastError_.store(static_cast<std::uint32_t>(e.code().value()));
            logFailure("wait", e.what());
            afterFailedWait();
            continue;
        } catch (...) {
            lastError_.store(std::numeric_limits<std::uint32_t>::max());
            logFailure("wait", "unknown exception");
            afterFailedWait();
            continue;
        }

        try {
            if (result == platform::Event::WaitResult::signaled) {
                onSignaled();
            } else {
                onElapsed();
            }
        } catch (const std::exception& e) {
            logFailure("handler", e.what());
        } catch (...) {
            logFailure("handler", "unknown exception");
        }
    }
}

}  // namespace sdk
