/*
 * Guards the fetched record and its API host with one mutex; readers get a copy or a shared text,
 * so nothing they hold changes when a later fetch replaces the record.
 */
#include "sdk/clients/ServerConfigService.h"

#include <utility>

namespace sdk {

ServerConfigService::ServerConfigService()
    : path_("/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/"), record_(std::make_shared<ServerConfig>()) {}

bool ServerConfigService::Start(const Shared<InternalConfig>&) { return true; }

ServerConfig ServerConfigService::serverConfig() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *record_;
}

SharedText ServerConfigService::apiHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return apiHost_;
}

void ServerConfigService::setServerConfig(const ServerConfig& config) {
    // Built before locking and declared ahead of the lock, so after the swap the previous host is
    // released once the mutex is free.
    SharedText host(config.api_quarnet);
    std::lock_guard<std::mutex> lock(mutex_);
    *record_ = config;
    std::swap(apiHost_, host);
}

void ServerConfigService::setFailedStatus(std::int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_->status = status;
}

}  // namespace sdk
