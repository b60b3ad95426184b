#pragma once
// The per-environment server configuration: the service URLs fetched from the configuration
// endpoint. The library keeps one process-wide copy (read by the token tasks and the launcher
// bridge from their own threads); it is copied in and out whole, all nine fields under one lock.
#include <cstdint>
#include <memory>
#include <string>

namespace sdk {

struct ServerConfig {
    // True when a fetch succeeded.
    bool valid = false;
    // Service URLs, named after the keys of the configuration answer: API, authentication, billing,
    // secondary API, SDK web pages, play API and log service.
    std::string api_quarnet;
    std::string auth_quarnet;
    std::string bill_quarnet;
    std::string sapi_quarnet;
    std::string sdkpage_quarnet;
    std::string apis_tessaro;
    std::string logs_tallyhub;
    // HTTP status of a failed fetch, 0 otherwise.
    std::int32_t status = 0;
};

// Replaces the process-wide copy by config, all nine fields (the status included) under one lock,
// so that no reader sees the URLs of one fetch with the flag or status of another.
void setGlobalServerConfig(const ServerConfig& config);

// A copy of the process-wide configuration; invalid, empty texts and status 0 until the first set.
ServerConfig getGlobalServerConfig();

// A shared pointer to a new copy of config, all nine fields copied.
std::shared_ptr<ServerConfig> makeServerConfig(const ServerConfig& config);

}  // namespace sdk
