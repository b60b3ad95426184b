/*
 * Supplies default bodies for the service's three operations, which send nothing and answer true
 * without running either closure, so a real client has to override them. The overloads without
 * closures fetch the stored handlers when called and pass them to the virtual overloads, which is
 * how a derived client's version comes to run.
 */
#include "sdk/clients/AuthService.h"

#include <utility>

namespace sdk {

bool AuthService::RenewToken(const std::string&, const std::string&, TokenCallback, ErrorClosure) { return true; }

bool AuthService::RenewGuidToken(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const InternalKvrInfo&, const std::string&, TokenCallback, ErrorClosure) {
    return true;
}

bool AuthService::ConvertToOnlineToken(const std::string&, const std::string&, const std::string&, TokenCallback,
                                       ErrorClosure) {
    return true;
}

// The stored handlers must be set before this call, since they are fetched before the request
// starts. The error handler is common to all three short overloads.
bool AuthService::RenewToken(const std::string& host, const std::string& refreshToken) {
    return RenewToken(host, refreshToken, renewTokenHandler.get(), errorHandler.get());
}

bool AuthService::RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                                 const std::string& refreshToken, const InternalKvrInfo& policy,
                                 const std::string& platformType) {
    return RenewGuidToken(host, clientId, serviceId, refreshToken, policy, platformType, renewGuidTokenHandler.get(),
                          errorHandler.get());
}

bool AuthService::ConvertToOnlineToken(const std::string& host, const std::string& gameId,
                                       const std::string& accessToken) {
    return ConvertToOnlineToken(host, gameId, accessToken, convertToOnlineTokenHandler.get(), errorHandler.get());
}

}  // namespace sdk
