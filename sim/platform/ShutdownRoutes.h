#pragma once
// The shutdown-policy route of the simulated platform: GET /shutdown-new/v2.0/shutdown_check with the
// bearer token. Answers, by default:
//   200 {"code":0,"value":<policy>}   with <policy> as set (a user not to be shut down until set)
//   401 {"code":401}                  without a bearer token
// A test scripts other answers with setScript.
#include <memory>
#include <utility>
#include <string>

#include "sim/platform/PlatformService.h"

namespace sim {

class ShutdownRoutes {
public:
    static constexpr const char* kPath = "/shutdown-new/v2.0/shutdown_check";

    // The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<ShutdownRoutes> install(PlatformService& service);

    // The JSON text of the default answer's "value".
    void setPolicy(std::string valueJson);
    // While set, every shutdown request is answered by script; an empty function returns to the default.
    void setScript(RouteHandler script);

    struct State;

private:
    explicit ShutdownRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
