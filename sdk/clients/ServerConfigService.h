#pragma once
// The per-environment server configuration: where the service URLs are fetched from, and the record
// they are fetched into. The initialisation calls Start once and then reads the record; the report
// task keeps the same service.
#include <memory>
#include <mutex>
#include <string>

#include "sdk/base/SharedText.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/Provider.h"
#include "sdk/state/ServerConfig.h"

namespace sdk {

class ServerConfigService {
public:
    ServerConfigService();
    virtual ~ServerConfigService() = default;
    ServerConfigService(const ServerConfigService&) = delete;
    ServerConfigService& operator=(const ServerConfigService&) = delete;

    // Fetches the configuration into the record. Answers false only when no request could be made
    // (the initialisation's "request" failure); whether the fetch succeeded is the record's valid
    // flag (its "response" failure, with the record's HTTP status). Never throws. This base fetches
    // nothing and answers true.
    virtual bool Start(const Shared<InternalConfig>& config);

    // "/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/".
    const std::string& path() const noexcept { return path_; }

    // A copy of the record, taken under its lock.
    ServerConfig serverConfig() const;
    // Only the API host of the record (what most requests need), shared: no copy of the text.
    SharedText apiHost() const;

protected:
    // Replaces the record whole.
    void setServerConfig(const ServerConfig& config);
    // Sets only the status of a failed fetch (the valid flag keeps its value).
    void setFailedStatus(std::int32_t status);

private:
    const std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<ServerConfig> record_;
    SharedText apiHost_;  // the record's api_quarnet
};

}  // namespace sdk
