/*
 * Answers the policy-totals route from a State that the route handler and the PolicyRoutes object
 * own together, so the route works on after the object is dropped.
 */
#include "sim/platform/PolicyRoutes.h"

#include <mutex>
#include <utility>

namespace sim {

struct PolicyRoutes::State {
    mutable std::mutex mutex;
    RouteHandler script;
    std::vector<RecordedRequest> requests;
};

std::shared_ptr<PolicyRoutes> PolicyRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    service.route("GET", kPath, [state](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->requests.push_back(request);
        // The script is copied and run with the mutex released, so it may call setScript or
        // requests() itself, and a slow one does not block other requests.
        if (state->script) {
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        return Reply::json(200, kDefaultBody);
    });
    return std::shared_ptr<PolicyRoutes>(new PolicyRoutes(std::move(state)));
}

void PolicyRoutes::setReply(Reply reply) {
    setScript([reply](const RecordedRequest&) { return reply; });
}

void PolicyRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

std::vector<RecordedRequest> PolicyRoutes::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

}  // namespace sim
