#pragma once
// The authentication routes of the simulated platform:
//   POST /v1.0/common/renew?refresh_token=<token>&ip=127.0.0.1   token renewal
//   POST /sign/v1.0/game/refresh                                 guid-token renewal (JSON body)
//   GET  /auth/v3/online/token?game_id=<id>                      online token (bearer token)
// Default answers (n counts the answers of that route, from 1):
//   renew    200 {"result":"000","value":{"access_token":"access-<n>","refresh_token":"refresh-<n>","expire_in":<lifetime>}}
//   refresh  200 {"code":0,"value":{ same members, "guid-access-<n>", "guid-refresh-<n>" }}
//   online   200 {"return_code":0,"access_token":"online-<n>"}
// Each route is scripted on its own (status, body, delay, silence, a wrong payload) and records every
// request it receives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class AuthRoutes {
public:
    enum class Endpoint { renew, guidRefresh, onlineToken };
    static constexpr const char* kRenewPath = "/v1.0/common/renew";
    static constexpr const char* kGuidRefreshPath = "/sign/v1.0/game/refresh";
    static constexpr const char* kOnlineTokenPath = "/auth/v3/online/token";

    static std::shared_ptr<AuthRoutes> install(PlatformService& service);

    // The expire_in of the default answers (3600 at first).
    void setLifetime(std::int64_t seconds);
    // Answer every request of the endpoint with this reply until cleared.
    void setReply(Endpoint endpoint, Reply reply);
    // Answer every request of the endpoint through script until cleared (an empty function clears).
    void setScript(Endpoint endpoint, RouteHandler script);
    void clearScripts();

    std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    std::size_t requestCount(Endpoint endpoint) const;

    struct State;

private:
    explicit AuthRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
