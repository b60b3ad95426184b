#pragma once
// The authentication service over REST. Every request goes through RequestSync, so an operation
// returns only after its answer was judged and one closure (or, for a good envelope whose token
// payload is missing or of another type, none) has run.
//
// Make it with makeAuthRest (std::make_shared): each request's handler holds the client shared.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/AuthService.h"

namespace web::json {
class value;
}

namespace sdk {

class AuthRest : public AuthService, public std::enable_shared_from_this<AuthRest> {
public:
    AuthRest() = default;

    using AuthService::ConvertToOnlineToken;
    using AuthService::RenewGuidToken;
    using AuthService::RenewToken;

    bool RenewToken(const std::string& host, const std::string& refreshToken, TokenCallback onSuccess,
                    ErrorClosure onError) override;
    bool RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                        const std::string& refreshToken, const InternalKvrInfo& policy, const std::string& platformType,
                        TokenCallback onSuccess, ErrorClosure onError) override;
    bool ConvertToOnlineToken(const std::string& host, const std::string& gameId, const std::string& accessToken,
                              TokenCallback onSuccess, ErrorClosure onError) override;

    // The handlers of one request, given that request's closures. Never throw.
    void RenewTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                            const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void RenewGuidTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void ConvertToOnlineTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                      const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The token members of a payload (the "value" object, or the whole document for the online
    // token). Throw on a token member that is not a text.
    static InternalAuthToken _parseRenewToken(const web::json::value& payload);
    static InternalAuthToken _parseRenewGuidToken(const web::json::value& payload);
    static InternalAuthToken _parseConvertToOnlineToken(const web::json::value& payload);

    // The RenewGuidToken body (members in the JSON library's order).
    static std::string renewGuidTokenBody(const std::string& clientId, const std::string& serviceId,
                                          const std::string& refreshToken, const InternalKvrInfo& policy);

private:
    // A URL the transport rejects is answered through onError as an exception (900): the operations
    // never throw.
    void send(const char* restOperation, const std::string& url, const RequestOptions& options,
              ResponseHandler handler, int functionType, const ErrorClosure& onError) noexcept;

    Restful restful_;
};

// A new client, held as its service.
std::shared_ptr<AuthService> makeAuthRest();

}  // namespace sdk
