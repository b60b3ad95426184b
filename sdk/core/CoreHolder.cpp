#include "sdk/core/CoreHolder.h"

#include <utility>

#include "sdk/core/NullCore.h"
#include "sdk/core/OrlixException.h"

namespace sdk {

CoreHolder::CoreHolder() : core_(std::make_shared<NullCore>()) {}

CoreHolder::~CoreHolder() = default;

std::shared_ptr<ICore> CoreHolder::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_;
}

std::shared_ptr<ICore> CoreHolder::exchange(std::shared_ptr<ICore> core) {
    if (!core) core = std::make_shared<NullCore>();
    std::lock_guard<std::mutex> lock(mutex_);
    core_.swap(core);
    retired_ = false;
    return core;
}

bool CoreHolder::isCurrent(const ICore* core) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core != nullptr && core_.get() == core && !retired_;
}

void CoreHolder::retire(const ICore* core) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (core_.get() == core) retired_ = true;
}

void CoreHolder::install(std::shared_ptr<ICore> core) {
    // The old core dies here, after the lock is released, unless another thread still uses it.
    exchange(std::move(core)).reset();
}

std::shared_ptr<ICore> getCore() {
    std::shared_ptr<ICore> core = coreHolder().get();
    if (core->IsNull()) throw OrlixException(ORLIX_PC_RESULT_NOT_INITIALIZED);
    return core;
}

// The holder object itself is never destroyed: the detached initialisation thread may still reach it
// while the process exits. Ending a core still installed at exit (its last play-time report, the
// disallowed-popup store) is done by the load-time globals, in their order (sdk/core/Globals.cpp).
CoreHolder& coreHolder() {
    static CoreHolder* const holder = new CoreHolder();
    return *holder;
}

}  // namespace sdk
