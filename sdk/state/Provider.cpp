/*
 * Checks the game's configuration and callback table and gives a shortcut to the access token.
 * Both checks stop at the first failure, so one call logs at most one message.
 */
#include "sdk/state/Provider.h"

#include "OrlixPCSDK.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"

namespace sdk {

bool Provider<OrlixPCConfig>::isValid(const OrlixPCConfig* config) {
    if (!config) return false;
    // The pointer is tested before its first character, so a null key and an empty one both fail
    // without a null dereference.
    if (!config->appKey || !*config->appKey) {
        LOG_ERROR << "OrlixPCConfig appkey invalid";
        return false;
    }
    if (!config->secretKey || !*config->secretKey) {
        LOG_ERROR << "OrlixPCConfig secretkey invalid";
        return false;
    }
    if (!config->gameId || !*config->gameId) {
        LOG_ERROR << "OrlixPCConfig gameid invalid";
        return false;
    }
    if (config->logLevel < 0) {
        LOG_ERROR << "OrlixPCConfig loglevel invalid";
        return false;
    }
    return true;
}

bool Provider<OrlixPCCallback>::isValid(const OrlixPCCallback* callback) {
    if (!callback) return false;
    if (!callback->OnError) {
        LOG_ERROR << "OrlixPCCallback OnError invalid";
        return false;
    }
    if (!callback->OnInitComplete) {
        LOG_ERROR << "OrlixPCConfig OnInitComplete invalid";
        return false;
    }
    return true;
}

std::string currentAccessToken() {
    // The local shared pointer keeps the record alive during the read, even if the slot is
    // replaced meanwhile.
    const auto token = Provider<InternalToken>::get();
    return token ? token->read([](const InternalToken& t) { return t.accessToken; }) : std::string();
}

}  // namespace sdk
