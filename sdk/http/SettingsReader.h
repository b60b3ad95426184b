#pragma once
// The trust store is read off the caller's thread, by one reader at a time. A read may stall (a store
// on a network drive that stopped answering): nothing waits for it past its own deadline, and it ends
// by itself whenever the drive answers. Every read asked for meanwhile waits behind it, in order, on
// the same thread, instead of starting another that would stall as well; a read of the same
// environment as one running or waiting is answered by that one.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/http/NetworkSettings.h"

namespace sdk {

class SettingsReader {
  public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<NetworkSettings::Loaded(const NetworkEnvironment&)>;
    // Called once, on the reader's thread, or on a thread calling read when the wait had ended
    // already; it must not block.
    using Done = std::function<void(NetworkSettings::Loaded)>;

    // The process's reader, reading with NetworkSettings::load.
    static SettingsReader& instance();
    explicit SettingsReader(Read read);

    // Reads env's settings and calls done with them, waiting for them until deadline: once it has
    // passed, done gets why they were not read instead (the caller stops waiting by itself then; done
    // comes when the reader next looks). False when no thread could start: done is not called. Never
    // throws.
    bool read(NetworkEnvironment env, Clock::time_point deadline, Done done) noexcept;

    // Reading threads started so far.
    std::size_t threadsStarted() const;

    // Why a read was not made by its deadline, for a log line.
    static std::string lateFailure(const NetworkEnvironment& env);

  private:
    struct Waiter {
        Clock::time_point deadline;
        Done done;
    };
    struct Job {
        NetworkEnvironment env;
        std::vector<Waiter> waiters;
    };
    // A waiter answered without a read, and the environment it asked for.
    struct Late {
        Done done;
        NetworkEnvironment env;
    };

    void run() noexcept;
    void abandon() noexcept;
    // Under mutex_: the waiters whose deadline passed, taken out of their jobs (jobs left with none go).
    std::vector<Late> takeExpired(Clock::time_point now);
    static void answer(std::vector<Late>& late) noexcept;

    const Read read_;
    mutable std::mutex mutex_;
    std::deque<Job> waiting_;
    std::optional<Job> reading_;
    bool running_ = false;  // a thread runs (or is about to)
    std::size_t threadsStarted_ = 0;
};

}  // namespace sdk
