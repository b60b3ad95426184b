#pragma once
// The library's own copy of the game's OrlixPCConfig, with the API host and environment label
// chosen from the environment name. One per core; published through Provider<InternalConfig>
// inside a Guarded (the shop key is written later, from the game's thread, while tasks read it).
#include <cstdint>
#include <string>

struct OrlixPCConfig;

namespace sdk {

struct InternalConfig {
    InternalConfig() = default;
    // Copies the configuration; a missing text gives an empty one. Never fails on missing texts.
    explicit InternalConfig(const OrlixPCConfig& config);

    // The configuration's environment name, lower-cased; empty when refused.
    std::string env;
    // Bare host name (no scheme, no path) of the platform's API for this environment; the server
    // configuration fetch puts "https://" before it. Empty when the environment was refused.
    std::string apiHost;
    // The environment was neither a named one nor a host (see chooseEnvironment): the initialisation
    // ends before any request. Its text is kept nowhere, so no log line or event can show it.
    bool environmentRefused = false;
    std::string appKey;
    // Only stored and passed on; never logged unmasked.
    std::string secretKey;
    // The wide game id as UTF-8.
    std::string gameId;
    std::int32_t logLevel = 0;
    std::wstring logPath;
    // "DEV", "DEV2", "QA", "QA2", "ZEPH7", "ETC" or empty (live); names the caller-detail key.
    std::wstring environmentLabel;
    // Empty until OrlixPC_IAPInit stores the shop key.
    std::string shopKey;
};

// The API host and label an environment name (already lower-cased) selects: the named environments
// their configured hosts, "sandbox" and the empty name the ZEPH7 service, a host (isHostAndPort,
// sdk/base/HostAndPort.h) itself. Any other text is refused: it would make the requests' URLs name
// another resource, carry user information or split the request.
struct EnvironmentChoice {
    std::string apiHost;
    std::wstring environmentLabel;
    bool refused = false;
};
EnvironmentChoice chooseEnvironment(const std::string& lowerCaseEnv);

}  // namespace sdk
