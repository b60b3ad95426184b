#pragma once
// The authentication service: renewing an access token from its refresh token (RenewToken), renewing
// the token of a user who signed in with a guid (RenewGuidToken), and turning the access token into an
// online token for a web page (ConvertToOnlineToken). Every operation is synchronous: when it returns,
// the request's success closure or its error closure has run once, or neither (a good envelope whose
// token payload is missing or of another JSON type; the caller decides what that means).
//
// The closures of a request are given with it and are bound into that request alone, so two threads
// using one client (a renewal and the community page) never swap outcomes. The stored handlers are
// only the defaults of the overloads that take no closures.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// A token as the authentication service answers it.
struct InternalAuthToken {
    std::string accessToken;   // UTF-8; empty when the answer has none
    std::string refreshToken;  // UTF-8; empty when the answer has none
    std::int32_t expireIn = 0; // lifetime in seconds; 0 when the answer has none
};

class AuthService {
public:
    // The bool is the success flag (always true).
    using TokenCallback = std::function<void(bool, InternalAuthToken)>;

    virtual ~AuthService() = default;

    // POST host + "/v1.0/common/renew?refresh_token=<token>&ip=127.0.0.1". Answers true.
    virtual bool RenewToken(const std::string& host, const std::string& refreshToken, TokenCallback onSuccess,
                            ErrorClosure onError);
    // POST host + "/sign/v1.0/game/refresh" with client_id, service_id, refresh_token and, when the
    // policy record's externalError is 0, kvr_info. Answers true.
    virtual bool RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                                const std::string& refreshToken, const InternalKvrInfo& policy,
                                const std::string& platformType, TokenCallback onSuccess, ErrorClosure onError);
    // GET host + "/auth/v3/online/token?game_id=<id>" with the bearer token. Answers true.
    virtual bool ConvertToOnlineToken(const std::string& host, const std::string& gameId,
                                      const std::string& accessToken, TokenCallback onSuccess, ErrorClosure onError);

    // The same with the stored handlers.
    bool RenewToken(const std::string& host, const std::string& refreshToken);
    bool RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                        const std::string& refreshToken, const InternalKvrInfo& policy,
                        const std::string& platformType);
    bool ConvertToOnlineToken(const std::string& host, const std::string& gameId, const std::string& accessToken);

    LockedClosure<TokenCallback> renewTokenHandler;
    LockedClosure<TokenCallback> renewGuidTokenHandler;
    LockedClosure<TokenCallback> convertToOnlineTokenHandler;
    LockedClosure<ErrorClosure> errorHandler;

protected:
    AuthService() = default;
};

}  // namespace sdk
