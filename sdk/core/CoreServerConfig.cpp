/*
 * Reads single values out of a core for its request code. A reader fetches the service or record
 * it needs and falls back to an empty value when the pointer is null; parseGuid works on text
 * alone and throws rather than fall back.
 */
#include "sdk/core/CoreServerConfig.h"

#include <limits>
#include <stdexcept>

#include "sdk/core/Core.h"
#include "sdk/clients/ServerConfigService.h"

namespace sdk {

ServerConfig serverConfigOf(const Core& core) {
    const auto& service = core.getServerConfigService();
    return service ? service->serverConfig() : ServerConfig();
}

std::string gameIdOf(const Core& core) {
    const auto& config = core.getConfig();
    return config ? config->read([](const InternalConfig& c) { return c.gameId; }) : std::string();
}

std::string languageOf(Core& core) {
    const auto language = core.getLanguage();
    return language ? language->read([](const InternalLanguage& l) { return l.languageCode; }) : std::string();
}

std::uint64_t parseGuid(const std::string& guid) {
    std::uint64_t value = 0;
    for (const char c : guid) {
        if (c < '0' || c > '9') throw std::invalid_argument("guid is not a decimal number");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic wraps silently: after
        // 1844674407370955161 a last digit 5 passes, while 6 lowers the limit to
        // 1844674407370955160 and throws.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            throw std::out_of_range("guid is beyond 64 bits");
        }
        value = value * 10 + digit;
    }
    return value;
}

SharedText apiHostOf(const Core& core) {
    const auto& service = core.getServerConfigService();
    return service ? service->apiHost() : SharedText();
}

}  // namespace sdk
