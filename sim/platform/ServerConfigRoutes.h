#pragma once
// The server-configuration route of the simulated platform:
//   GET /pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/
// By default it answers 200 with a configuration that names this same service for every address
// (HTTPS, so later requests go to the routes installed next to it), which is what an end-to-end test
// needs. A test scripts other answers with setReply / setScript, or other addresses with setAddresses.
//
//   auto config = sim::ServerConfigRoutes::install(platform);
//   internalConfig.apiHost = sim::ServerConfigRoutes::apiHost(platform);   // "localhost:<https port>"
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class ServerConfigRoutes {
public:
    static constexpr const char* kPath = "/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/";
    // The seven address keys of the answer, in their order.
    static const std::vector<std::string>& addressKeys();

    static std::shared_ptr<ServerConfigRoutes> install(PlatformService& service);

    // The host the client puts after "https://": "localhost:<https port>".
    static std::string apiHost(const PlatformService& service);
    // {"result":0,"value":{"categories":{"urls":{<key>:<address>,...}}}} with the given addresses;
    // a key missing from the map is left out of the answer.
    static std::string configBody(const std::map<std::string, std::string>& addresses);
    // Every address set to url.
    static std::map<std::string, std::string> allAddresses(const std::string& url);

    // The addresses of the default answer (initially every one this service's HTTPS URL).
    void setAddresses(std::map<std::string, std::string> addresses);
    // Answer every request with this reply (status, body, delay, silence, ...) until cleared.
    void setReply(Reply reply);
    // Answer every request through script until cleared (an empty function clears).
    void setScript(RouteHandler script);
    void clearScript();

    // The requests this route received, in arrival order.
    std::vector<RecordedRequest> requests() const;

    struct State;

private:
    explicit ServerConfigRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
