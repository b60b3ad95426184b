/*
 * Serves the configuration that tells the client which address to use under each key. install
 * fills the addresses with this platform's HTTPS URL, and each request without a script builds its
 * body from the addresses held at that moment, so setAddresses takes effect from the next one.
 * State is shared by handler and object, and its mutex guards the other fields.
 */
#include "sim/platform/ServerConfigRoutes.h"

#include <mutex>
#include <utility>

namespace sim {

struct ServerConfigRoutes::State {
    mutable std::mutex mutex;
    std::map<std::string, std::string> addresses;
    RouteHandler script;
    std::vector<RecordedRequest> requests;
};

namespace {
// Escapes quotes and backslashes only, so the text must hold no control characters.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

const std::vector<std::string>& ServerConfigRoutes::addressKeys() {
    static const std::vector<std::string> keys = {"api_quarnet",     "auth_quarnet", "bill_quarnet", "sapi_quarnet",
                                                  "sdkpage_quarnet", "apis_tessaro", "logs_tallyhub"};
    return keys;
}

// Without TLS the port is 0, which gives "localhost:0".
std::string ServerConfigRoutes::apiHost(const PlatformService& service) {
    return "localhost:" + std::to_string(service.httpsPort());
}

std::map<std::string, std::string> ServerConfigRoutes::allAddresses(const std::string& url) {
    std::map<std::string, std::string> addresses;
    for (const auto& key : addressKeys()) addresses[key] = url;
    return addresses;
}

std::string ServerConfigRoutes::configBody(const std::map<std::string, std::string>& addresses) {
    std::string urls;
    // Walks addressKeys() rather than the map, so the order is fixed and unknown keys are ignored:
    // given apis_tessaro and bill_quarnet, bill_quarnet comes first, though the map sorts it
    // second.
    for (const auto& key : addressKeys()) {
        const auto found = addresses.find(key);
        if (found == addresses.end()) continue;
        if (!urls.empty()) urls += ",";
        urls += quoted(key) + ":" + quoted(found->second);
    }
    return "{\"result\":0,\"value\":{\"categories\":{\"urls\":{" + urls + "}}}}";
}

std::shared_ptr<ServerConfigRoutes> ServerConfigRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    state->addresses = allAddresses(service.httpsUrl());
    service.route("GET", kPath, [state](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->requests.push_back(request);
        if (state->script) {
            RouteHandler script = state->script;
            // Unlocked first, since std::mutex is not recursive and the script may call back into
            // this object.
            lock.unlock();
            return script(request);
        }
        return Reply::json(200, configBody(state->addresses));
    });
    return std::shared_ptr<ServerConfigRoutes>(new ServerConfigRoutes(std::move(state)));
}

void ServerConfigRoutes::setAddresses(std::map<std::string, std::string> addresses) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->addresses = std::move(addresses);
}

void ServerConfigRoutes::setReply(Reply reply) {
    // Each answer is a copy of reply, but the copies share its hold and sharedBody pointers.
    setScript([reply](const RecordedRequest&) { return reply; });
}

void ServerConfigRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

void ServerConfigRoutes::clearScript() { setScript(nullptr); }

std::vector<RecordedRequest> ServerConfigRoutes::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

}  // namespace sim
