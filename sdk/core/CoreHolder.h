#pragma once
// The process-wide holder of the core. Every export reaches the core through it.
//
// A caller gets shared use of the held core for the duration of its call: replacing the core (only
// OrlixPC_Init and OrlixPC_UnInit do) never destroys an object that another thread, such as the
// initialisation thread, is still calling. The replaced core is destroyed when its last user lets go.
#include <memory>
#include <mutex>

#include "sdk/core/ICore.h"

namespace sdk {

class CoreHolder {
  public:
    // Starts with a new NullCore.
    CoreHolder();
    ~CoreHolder();
    CoreHolder(const CoreHolder&) = delete;
    CoreHolder& operator=(const CoreHolder&) = delete;

    // The held core (never empty). Callers that must not throw test IsNull themselves.
    std::shared_ptr<ICore> get() const;

    // Installs core (an empty pointer installs a new NullCore). The replaced core is released
    // outside the lock, so its destructor may use the holder.
    void install(std::shared_ptr<ICore> core);

    // Installs core and answers the replaced one, for a caller that must finish with it first.
    std::shared_ptr<ICore> exchange(std::shared_ptr<ICore> core);

    // Runs fn under the holder's lock when core is the installed core and has not been retired;
    // answers whether it ran. A thread that outlives its session (the initialisation thread) writes
    // the shared state only this way, so its check and its write are one step against a swap. fn
    // must be short and must not use the holder.
    template <class Fn>
    bool runIfCurrent(const ICore* core, Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (core == nullptr || core_.get() != core || retired_) return false;
        fn();
        return true;
    }

    // True when core is installed and not retired (a snapshot).
    bool isCurrent(const ICore* core) const;

    // From now on runIfCurrent no longer runs for core, although it stays installed until it is
    // replaced: OrlixPC_UnInit retires the core before it shuts it down, so no late write of its
    // session lands between the shutdown and the swap. Installing a core ends the retirement.
    void retire(const ICore* core);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<ICore> core_;
    bool retired_ = false;
};

// The process-wide holder. Valid from library load until the process ends: it is never destroyed, so
// a thread still running at exit never finds a destroyed lock. At the process's exit the load-time
// globals take the held core out of it and end its session (sdk/core/Globals.cpp).
CoreHolder& coreHolder();

// The installed core, shared for the duration of the caller's use. Throws OrlixException(100) while
// the holder holds the null object.
std::shared_ptr<ICore> getCore();

}  // namespace sdk
