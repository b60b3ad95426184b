#include "sdk/clients/ServerConfigService.h"

namespace sdk {

ServerConfigService::ServerConfigService()
    : path_("/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/"), record_(std::make_shared<ServerConfig>()) {}

bool ServerConfigService::Start(const Shared<InternalConfig>&) { return true; }

ServerConfig ServerConfigService::serverConfig() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *record_;
}

std::string ServerConfigService::apiHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_->api_quarnet;
}

void ServerConfigService::setServerConfig(const ServerConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    *record_ = config;
}

void ServerConfigService::setFailedStatus(std::int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_->status = status;
}

}  // namespace sdk
