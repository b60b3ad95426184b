#pragma once
// The server configuration over HTTPS: GET "https://" + the environment's API host + the path, whose
// answer names the seven service URLs. Make it with std::make_shared.
#include <exception>
#include <memory>
#include <string>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/ServerConfigService.h"

namespace sdk {

class ServerConfigRest : public ServerConfigService, public std::enable_shared_from_this<ServerConfigRest> {
public:
    ServerConfigRest() = default;

    bool Start(const Shared<InternalConfig>& config) override;

    // The response handler: a 200 answer goes to _readJson, any other status is kept in the record.
    // Never throws.
    void Response(const HttpResponse& response, const std::exception_ptr& failure) noexcept;

    // Reads an answer body into the record; true when the record became valid. All seven addresses
    // are read first; only then are they stored, with the valid flag set last, so a bad answer never
    // leaves half of a configuration behind. Throws on a body that is not JSON.
    bool _readJson(const std::string& body);

private:
    Restful restful_;
};

}  // namespace sdk
