/*
 * Answers the shutdown route with a policy kept as JSON text, or through a script, which runs
 * before the token check. Handler and object share State, and the mutex covers both fields as
 * requests come in on several threads.
 */
#include "sim/platform/ShutdownRoutes.h"

#include <mutex>
#include <optional>
#include <utility>

namespace sim {

struct ShutdownRoutes::State {
    std::mutex mutex;
    // Put into the answer as it is, so setPolicy must be given a complete JSON value, such as an
    // object or null.
    std::string policy = R"({"shutdown_user":false,"shutdown_time":0,"current_time":1700000000,)"
                         R"("messages":[],"inadvance_minutes":[],"exposure_time":10})";
    RouteHandler script;
};

std::shared_ptr<ShutdownRoutes> ShutdownRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    service.route("GET", kPath, [state](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            RouteHandler script = state->script;
            // Released so that the script can call setPolicy or setScript without a deadlock.
            lock.unlock();
            return script(request);
        }
        const std::optional<std::string> bearer = request.header("Authorization");
        if (!bearer || bearer->size() <= 7 || bearer->compare(0, 7, "Bearer ") != 0) {
            return Reply::json(401, R"({"code":401})");
        }
        return Reply::json(200, "{\"code\":0,\"value\":" + state->policy + "}");
    });
    return std::shared_ptr<ShutdownRoutes>(new ShutdownRoutes(state));
}

void ShutdownRoutes::setPolicy(std::string valueJson) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->policy = std::move(valueJson);
}

void ShutdownRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

}  // namespace sim
