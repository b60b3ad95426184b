/*
 * Runs settings reads on one detached thread that starts on demand and ends when its queue is
 * empty. read() joins a job with an equal environment or queues a new one; run() takes jobs from
 * the front, reads without the lock and hands one result to the job's waiters. Both first sweep
 * out waiters past their deadline, who get a failure text instead. mutex_ guards the jobs and the
 * running flag, and callbacks run after it is released.
 */
#include "sdk/http/SettingsReader.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace sdk {

SettingsReader& SettingsReader::instance() {
    // Leaked: a read stalled on a network drive may still run at exit.
    static auto* reader =
        new SettingsReader([](const NetworkEnvironment& env) { return NetworkSettings::load(env); });
    return *reader;
}

SettingsReader::SettingsReader(Read read) : read_(std::move(read)) {}

std::string SettingsReader::lateFailure(const NetworkEnvironment& env) {
    return "the trust store " + (env.certFile.empty() ? std::string("(the system bundle)") : env.certFile) +
           " could not be read in time";
}

bool SettingsReader::read(NetworkEnvironment env, Clock::time_point deadline, Done done) noexcept {
    std::vector<Late> expired;
    bool started = true;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        expired = takeExpired(Clock::now());
        Job* job = nullptr;
        if (reading_ && reading_->env == env) job = &*reading_;
        for (auto it = waiting_.begin(); !job && it != waiting_.end(); ++it) {
            if (it->env == env) job = &*it;
        }
        if (!job) {
            waiting_.push_back(Job{std::move(env), {}});
            job = &waiting_.back();
        }
        job->waiters.push_back(Waiter{deadline, std::move(done)});
        if (!running_) {
            try {
                // The new thread blocks on mutex_ until this call releases it, so it finds the job
                // queued and running_ already true.
                std::thread([this] { run(); }).detach();
                running_ = true;
                ++threadsStarted_;
            } catch (...) {
                // Nothing reads: the job goes again (no other waiter can be in it while no thread runs).
                waiting_.pop_back();
                started = false;
            }
        }
    } catch (...) {
        started = false;
    }
    // Outside the lock, because a done may call read() again and mutex_ is not recursive.
    answer(expired);
    return started;
}

std::size_t SettingsReader::threadsStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threadsStarted_;
}

std::vector<SettingsReader::Late> SettingsReader::takeExpired(Clock::time_point now) {
    std::vector<Late> expired;
    auto take = [&](Job& job) {
        // Live waiters move to the front in their order, and a deadline equal to now counts as
        // passed: with deadlines 5, 9, 7 at time 7, 9 stays while 5 and 7 are taken.
        auto late = std::stable_partition(job.waiters.begin(), job.waiters.end(),
                                          [&](const Waiter& w) { return w.deadline > now; });
        for (auto it = late; it != job.waiters.end(); ++it) expired.push_back(Late{std::move(it->done), job.env});
        job.waiters.erase(late, job.waiters.end());
    };
    // The running job stays even without waiters, since run() still goes through reading_ when the
    // read returns.
    if (reading_) take(*reading_);
    for (auto& job : waiting_) take(job);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const Job& job) { return job.waiters.empty(); }),
                   waiting_.end());
    return expired;
}

void SettingsReader::answer(std::vector<Late>& late) noexcept {
    for (auto& waiter : late) {
        try {
            NetworkSettings::Loaded loaded;
            loaded.failure = lateFailure(waiter.env);
            waiter.done(std::move(loaded));
        } catch (...) {
        }
    }
}

void SettingsReader::run() noexcept {
    pthread_setname_np(pthread_self(), "orlix-settings");
    for (;;) {
        std::vector<Late> expired;
        try {
            std::optional<NetworkEnvironment> env;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                expired = takeExpired(Clock::now());
                if (waiting_.empty()) {
                    // Cleared under the same lock that saw the queue empty, so a later read()
                    // starts a new thread and its job is not stranded.
                    running_ = false;
                } else {
                    reading_ = std::move(waiting_.front());
                    waiting_.pop_front();
                    env = reading_->env;
                }
            }
            answer(expired);
            if (!env) return;
            // No lock is held here, so while a read stalls other callers can still join this job
            // or queue their own.
            const NetworkSettings::Loaded loaded = read_(*env);
            std::vector<Waiter> waiters;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Taking the waiters and clearing reading_ in one locked step means a caller
                // either joins in time for this result or queues a new job.
                waiters = std::move(reading_->waiters);
                reading_.reset();
            }
            for (auto& waiter : waiters) {
                try {
                    waiter.done(loaded);
                } catch (...) {
                }
            }
        } catch (...) {
            abandon();
            return;
        }
    }
}

// Out of memory on the reader's thread: what waits is answered as not read in time, and the next read
// starts a thread anew.
void SettingsReader::abandon() noexcept {
    std::vector<Late> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            if (reading_) {
                for (auto& w : reading_->waiters) dropped.push_back(Late{std::move(w.done), reading_->env});
            }
            for (auto& job : waiting_) {
                for (auto& w : job.waiters) dropped.push_back(Late{std::move(w.done), job.env});
            }
        } catch (...) {
        }
        reading_.reset();
        waiting_.clear();
        running_ = false;
    }
    answer(dropped);
}

}  // namespace sdk
