#include "sdk/core/CoreServerConfig.h"

#include "sdk/core/Core.h"
#include "sdk/signin/ServerConfigService.h"

namespace sdk {

ServerConfig serverConfigOf(const Core& core) {
    const auto& service = core.getServerConfigService();
    return service ? service->serverConfig() : ServerConfig();
}

std::string apiHostOf(const Core& core) {
    const auto& service = core.getServerConfigService();
    return service ? service->apiHost() : std::string();
}

}  // namespace sdk
