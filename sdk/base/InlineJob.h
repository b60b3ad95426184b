#pragma once
// A move-only void() job that keeps a callable of up to Capacity bytes inside itself and only a larger
// one on the heap. std::function keeps anything over two pointers on the heap: a thread handing jobs
// to another would pay an allocation for each, and the other thread would free it, so the handing
// thread's allocator cache never refills and its next allocation takes the slow path.
//
//   InlineJob<128> job = [event = std::move(event)]() mutable { post(std::move(event)); };
//   job();
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace sdk {

template <std::size_t Capacity>
class InlineJob {
public:
    InlineJob() noexcept = default;
    InlineJob(std::nullptr_t) noexcept {}  // NOLINT: as std::function, for an empty slot

    template <class F, class Fn = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<Fn, InlineJob> && std::is_invocable_v<Fn&>>>
    InlineJob(F&& f) {  // NOLINT: as std::function, a lambda converts
        if constexpr (fitsInside<Fn>()) {
            ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
            ops_ = &kInside<Fn>;
        } else {
            ::new (static_cast<void*>(storage_)) Fn*(new Fn(std::forward<F>(f)));
            ops_ = &kOnHeap<Fn>;
        }
    }

    InlineJob(InlineJob&& other) noexcept { takeFrom(other); }
    InlineJob& operator=(InlineJob&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    InlineJob& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    InlineJob(const InlineJob&) = delete;
    InlineJob& operator=(const InlineJob&) = delete;
    ~InlineJob() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Calls the job, which must not be empty. Const as std::function's call is: the callable itself
    // may change (a mutable lambda that moves out what it holds).
    void operator()() const { ops_->call(storage_); }

    // Whether a callable of type F is kept inside the job.
    template <class F>
    static constexpr bool fitsInside() noexcept {
        return sizeof(F) <= Capacity && alignof(F) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<F>;
    }

private:
    struct Ops {
        void (*call)(void*);
        // Moves the callable from one storage to another and destroys it in the first.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void*) noexcept;
    };

    template <class F>
    static constexpr Ops kInside{
        [](void* p) { (*static_cast<F*>(p))(); },
        [](void* from, void* to) noexcept {
            ::new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        },
        [](void* p) noexcept { static_cast<F*>(p)->~F(); },
    };
    template <class F>
    static constexpr Ops kOnHeap{
        [](void* p) { (**static_cast<F**>(p))(); },
        [](void* from, void* to) noexcept { ::new (to) F*(*static_cast<F**>(from)); },
        [](void* p) noexcept { delete *static_cast<F**>(p); },
    };

    void takeFrom(InlineJob& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    const Ops* ops_ = nullptr;
    static constexpr std::size_t kStorage = Capacity < sizeof(void*) ? sizeof(void*) : Capacity;
    alignas(std::max_align_t) mutable unsigned char storage_[kStorage];
};

}  // namespace sdk
