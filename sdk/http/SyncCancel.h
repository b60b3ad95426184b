#pragma once
// A way for one thread to give up the synchronous requests of another. A thread installs a token for
// a stretch of its work (Scope). While it is installed, Restful::RequestSync and Restful::Download on
// that thread fail at once with a cancelled token: status 0, the failure "cancelled", the handler
// called once, nothing sent. A cancel() while one of them waits ends the wait the same way at once;
// the answer that comes later reaches nobody. This is how a session's background thread (the
// initialisation, the token renewal) ends with its session instead of a request's deadline later.
#include <memory>
#include <mutex>
#include <vector>

namespace sdk {

class SyncCancel {
  public:
    // For good: ends every wait under this token and fails every later request. Never waits for the
    // thread it wakes, never throws.
    void cancel() noexcept;
    bool cancelled() const noexcept;

    // Installs token on the calling thread until the scope ends; the token it replaced (or none) is
    // installed again then.
    class Scope {
      public:
        explicit Scope(std::shared_ptr<SyncCancel> token) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        std::shared_ptr<SyncCancel> token_;
        SyncCancel* previous_;
    };
    // The token installed on the calling thread, or null. Valid while its scope lasts.
    static SyncCancel* current() noexcept;

    // The transport's side: a wait that cancel() ends.
    class Waiter {
      public:
        // Called by cancel() with the token's lock held: quick, and never taking a lock that is held
        // around enter() or leave().
        virtual void cancelWait() noexcept = 0;

      protected:
        ~Waiter() = default;
    };
    // Registers waiter; false, and not registered, when the token is cancelled already. The check and
    // the registration are one step against cancel(), so no cancel falls between them.
    bool enter(Waiter& waiter);
    void leave(Waiter& waiter) noexcept;

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<Waiter*> waiters_;
};

}  // namespace sdk
