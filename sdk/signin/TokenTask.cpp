#include "sdk/signin/TokenTask.h"

#include <utility>

#include "sdk/foundation/Log.h"

namespace sdk {

TokenTask::TokenTask() : stopFlag_(std::make_shared<std::atomic<bool>>(false)) {}

TokenTask::~TokenTask() { stopFlag_->store(true); }

void TokenTask::addAddInCallback(AddInCallback callback) {
    std::lock_guard<std::mutex> lock(addInMutex_);
    addInCallbacks.push_back(std::move(callback));
}

std::vector<TokenTask::AddInCallback> TokenTask::addInCallbacksSnapshot() const {
    std::lock_guard<std::mutex> lock(addInMutex_);
    return addInCallbacks;
}

void TokenTask::notifyAddIns(const std::string& accessToken) const noexcept {
    std::vector<AddInCallback> callbacks;
    try {
        callbacks = addInCallbacksSnapshot();
    } catch (...) {
        LOG_ERROR << "    add-in callbacks could not be copied";
        return;
    }
    for (const auto& callback : callbacks) {
        if (!callback) continue;
        try {
            callback(accessToken.c_str());
        } catch (...) {
            LOG_ERROR << "    add-in callback threw";
        }
    }
}

}  // namespace sdk
