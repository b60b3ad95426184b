#include "sdk/state/InternalConfig.h"

#include <string_view>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/base/HostAndPort.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"

namespace sdk {
namespace {

// The host settings of the build may be written as URLs; the API host is a bare host name, so a
// scheme given there is dropped.
std::string bareHost(std::string_view setting) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (setting.substr(0, scheme.size()) == scheme) {
            setting.remove_prefix(scheme.size());
            break;
        }
    }
    while (!setting.empty() && setting.back() == '/') setting.remove_suffix(1);
    return std::string(setting);
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

}  // namespace

EnvironmentChoice chooseEnvironment(const std::string& env) {
    if (env == "dev") return {bareHost(ORLIX_HOST_DEV), L"DEV"};
    if (env == "dev2") return {bareHost(ORLIX_HOST_DEV2), L"DEV2"};
    if (env == "qa") return {bareHost(ORLIX_HOST_QA), L"QA"};
    if (env == "qa2") return {bareHost(ORLIX_HOST_QA2), L"QA2"};
    if (env == "sandbox" || env.empty()) return {bareHost(ORLIX_HOST_ZEPH7), L"ZEPH7"};
    if (env == "live") return {bareHost(ORLIX_HOST_LIVE), L""};
    if (isHostAndPort(env)) return {env, L"ETC"};
    return {std::string(), L"ETC", true};
}

InternalConfig::InternalConfig(const OrlixPCConfig& config)
    : env(Util::toLower(text(config.env))),
      appKey(text(config.appKey)),
      secretKey(text(config.secretKey)),
      // UTF-8 rather than a byte-wise narrowing, which would corrupt a non-ASCII id.
      gameId(config.gameId ? Util::toUtf8Lossy(config.gameId) : std::string()),
      logLevel(config.logLevel),
      logPath(config.logPath ? std::wstring(config.logPath) : std::wstring()) {
    EnvironmentChoice choice = chooseEnvironment(env);
    apiHost = std::move(choice.apiHost);
    environmentLabel = std::move(choice.environmentLabel);
    environmentRefused = choice.refused;
    if (environmentRefused) env.clear();
}

}  // namespace sdk
