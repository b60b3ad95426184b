#pragma once
// A value that several threads share: the game's thread, the initialisation thread, token timers and
// HTTP workers all read and write the same records. Every access goes through one lock owned by the
// value, and a change is applied to a copy that replaces the value only when the change completed,
// so no reader ever sees a half-written record (not even when the change throws halfway).
//
//   auto token = sdk::Provider<sdk::InternalToken>::get();      // std::shared_ptr<Guarded<InternalToken>>
//   std::string access = token->get().accessToken;              // a copy, taken under the lock
//   token->update([&](sdk::InternalToken& t) { t.accessToken = a; t.refreshToken = r; });
//   auto [a, r] = token->read([](const sdk::InternalToken& t) { return std::pair(t.accessToken, t.refreshToken); });
#include <mutex>
#include <type_traits>
#include <utility>

namespace sdk {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the whole value.
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    // Replaces the whole value. The old value is destroyed after the lock is released.
    void set(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(value_, value);
        }
    }

    // Calls fn(T&) on a copy of the value and stores the copy when fn returns; when fn throws, the
    // value is left as it was. Answers what fn answers, by value (a reference would outlive the
    // lock). fn must not call back into this object.
    template <class Fn>
    auto update(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        T next = value_;
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&, T&>>) {
            fn(next);
            value_ = std::move(next);
        } else {
            auto result = fn(next);
            value_ = std::move(next);
            return result;
        }
    }

    // Calls fn(const T&) under the lock, for a reader that needs several fields of one state without
    // copying the rest. Answers what fn answers, by value. fn must not call back into this object.
    template <class Fn>
    auto read(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const T&>>) {
            fn(std::as_const(value_));
        } else {
            return fn(std::as_const(value_));
        }
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace sdk
