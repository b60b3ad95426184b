/*
 * Takes POSTs to one path, keeps the bodies of custom events and answers either by default or
 * through a script. The handler and the CustomLogRoutes object share a State, so readers and
 * setScript work on the same events and script under one mutex. An event is stored before its
 * script runs, so scripted events are counted too.
 */
#include "sim/platform/CustomLogRoutes.h"

#include <mutex>
#include <utility>

namespace sim {

struct CustomLogRoutes::State {
    mutable std::mutex mutex;
    std::vector<std::string> events;
    RouteHandler script;
};

CustomLogRoutes::CustomLogRoutes(PlatformService& service, std::string path)
    : service_(service), path_(std::move(path)), state_(std::make_shared<State>()) {}

std::shared_ptr<CustomLogRoutes> CustomLogRoutes::install(PlatformService& service, std::string path) {
    std::shared_ptr<CustomLogRoutes> routes(new CustomLogRoutes(service, std::move(path)));
    const std::shared_ptr<State> state = routes->state_;
    service.route("POST", routes->path_, [state](const RecordedRequest& request) {
        // A custom event's record holds the event under "custom_action_info" (the feed's remote-event
        // field "action_info" is null there); the documents are compact with sorted members.
        const bool custom = request.body.find("\"custom_action_info\":{") != std::string::npos;
        std::unique_lock<std::mutex> lock(state->mutex);
        // A body with "custom_action_info":null lacks the opening brace, so it is answered but not
        // stored.
        if (!custom) return Reply::json(200, R"({"result":200})");
        state->events.push_back(request.body);
        if (state->script) {
            // Copied under the lock and run after unlocking, so the script may itself call
            // customEvents or setScript without deadlocking on the mutex.
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        return Reply::json(200, R"({"result":200})");
    });
    return routes;
}

void CustomLogRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

std::vector<std::string> CustomLogRoutes::customEvents() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

std::size_t CustomLogRoutes::customEventCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events.size();
}

}  // namespace sim
