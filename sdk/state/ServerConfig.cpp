#include "sdk/state/ServerConfig.h"

#include "sdk/base/Guarded.h"

namespace sdk {
namespace {
Guarded<ServerConfig>& globalServerConfig() {
    // Never destroyed: token threads that outlive the core may read it during unload.
    static auto* config = new Guarded<ServerConfig>;
    return *config;
}
}  // namespace

void setGlobalServerConfig(const ServerConfig& config) { globalServerConfig().set(config); }

ServerConfig getGlobalServerConfig() { return globalServerConfig().get(); }

std::shared_ptr<ServerConfig> makeServerConfig(const ServerConfig& config) {
    return std::make_shared<ServerConfig>(config);
}

}  // namespace sdk
