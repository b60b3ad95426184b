#pragma once
// A closure that one thread stores and others read: a service's stored closures are replaced on the
// game's thread before each request and copied by the REST client when it sends that request.
#include <mutex>
#include <utility>

namespace sdk {

template <class Fn>
class LockedClosure {
public:
    LockedClosure() = default;
    LockedClosure(const LockedClosure&) = delete;
    LockedClosure& operator=(const LockedClosure&) = delete;

    // Replaces the closure; the previous one is destroyed outside the lock.
    void set(Fn fn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(fn_, fn);
        }
    }

    // A copy, taken under the lock.
    Fn get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn_;
    }

private:
    mutable std::mutex mutex_;
    Fn fn_;
};

}  // namespace sdk
