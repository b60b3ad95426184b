/*
 * Answers three token endpoints with numbered tokens and logs what they receive, so a test can
 * tell one renewal from the next. install registers one handler per endpoint; the handlers and the
 * returned AuthRoutes share one State. A request is recorded first, then goes to the endpoint's
 * script if one is set, else to the default reply.
 */
#include "sim/platform/AuthRoutes.h"

#include <array>
#include <mutex>
#include <utility>

namespace sim {

// Slot i of each array belongs to the Endpoint whose value is i, so a further Endpoint needs all
// three arrays enlarged.
struct AuthRoutes::State {
    mutable std::mutex mutex;
    std::int64_t lifetime = 3600;
    std::array<RouteHandler, 3> scripts;
    std::array<std::vector<RecordedRequest>, 3> requests;
    // Counts default answers only: default, scripted, default on the renew route yields access-1,
    // then access-2.
    std::array<std::uint64_t, 3> answered{};
};

namespace {

std::size_t indexOf(AuthRoutes::Endpoint endpoint) { return static_cast<std::size_t>(endpoint); }

std::string tokenValue(const std::string& accessToken, const std::string& refreshToken, std::int64_t lifetime) {
    return "{\"access_token\":\"" + accessToken + "\",\"refresh_token\":\"" + refreshToken +
           "\",\"expire_in\":" + std::to_string(lifetime) + "}";
}

Reply defaultReply(AuthRoutes::Endpoint endpoint, std::uint64_t n, std::int64_t lifetime) {
    const std::string count = std::to_string(n);
    switch (endpoint) {
        case AuthRoutes::Endpoint::renew:
            return Reply::json(200, "{\"result\":\"000\",\"value\":" +
                                        tokenValue("access-" + count, "refresh-" + count, lifetime) + "}");
        case AuthRoutes::Endpoint::guidRefresh:
            return Reply::json(200, "{\"code\":0,\"value\":" +
                                        tokenValue("guid-access-" + count, "guid-refresh-" + count, lifetime) + "}");
        case AuthRoutes::Endpoint::onlineToken:
            // Leaves the switch for the return below, which also gives every path a result.
            break;
    }
    return Reply::json(200, "{\"return_code\":0,\"access_token\":\"online-" + count + "\"}");
}

}  // namespace

std::shared_ptr<AuthRoutes> AuthRoutes::install(PlatformService& service) {
    auto state = std::make_shared<State>();
    const auto handlerOf = [state](Endpoint endpoint) {
        return [state, endpoint](const RecordedRequest& request) {
            const std::size_t i = indexOf(endpoint);
            std::unique_lock<std::mutex> lock(state->mutex);
            // Recorded ahead of the script check, so scripted requests are counted too.
            state->requests[i].push_back(request);
            if (state->scripts[i]) {
                RouteHandler script = state->scripts[i];
                // Released first so that the script may call requests, requestCount or the
                // setters, which lock the same mutex.
                lock.unlock();
                return script(request);
            }
            return defaultReply(endpoint, ++state->answered[i], state->lifetime);
        };
    };
    service.route("POST", kRenewPath, handlerOf(Endpoint::renew));
    service.route("POST", kGuidRefreshPath, handlerOf(Endpoint::guidRefresh));
    service.route("GET", kOnlineTokenPath, handlerOf(Endpoint::onlineToken));
    return std::shared_ptr<AuthRoutes>(new AuthRoutes(std::move(state)));
}

void AuthRoutes::setLifetime(std::int64_t seconds) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lifetime = seconds;
}

void AuthRoutes::setReply(Endpoint endpoint, Reply reply) {
    // A fixed reply is a script that ignores its request. It shares the slot with setScript, so
    // the later call wins.
    setScript(endpoint, [reply](const RecordedRequest&) { return reply; });
}

void AuthRoutes::setScript(Endpoint endpoint, RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scripts[indexOf(endpoint)] = std::move(script);
}

void AuthRoutes::clearScripts() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Recorded requests and answer counters stay, so the token numbering continues where it
    // stopped.
    for (auto& script : state_->scripts) script = nullptr;
}

std::vector<RecordedRequest> AuthRoutes::requests(Endpoint endpoint) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The copy is made under the lock, so the caller can read it while further requests arrive.
    return state_->requests[indexOf(endpoint)];
}

std::size_t AuthRoutes::requestCount(Endpoint endpoint) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests[indexOf(endpoint)].size();
}

}  // namespace sim
