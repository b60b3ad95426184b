/*
 * Sends the three token requests (two renewals and a conversion to an online token) and hands
 * their answers to one shared token parser. Each public method builds its URL and options and goes
 * through send, which turns a request that could not be made into an onError call. Answers come
 * back through the matching Response method, which pairs the shared parser with that request's
 * ServiceOperation. The operations hold what differs between the services: where the code stands,
 * what it must be and what kind of payload follows.
 */
#include "sdk/clients/AuthRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kAuthClient{"AuthRest", "auth", ORLIX_PC_RESULT_AUTH_HTTP_ERROR,
                                    ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR};

// A good envelope without a usable token runs neither closure: the callers decide what that means.
ServiceOperation renewTokenOperation() {
    // Sets up an answer whose "result" member carries the code, compared as the text "000" and not
    // as a number.
    ServiceOperation op{&kAuthClient, ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN, "- parseRenewToken", log::Severity::error,
                        PayloadKind::object};
    op.codeKey = "result";
    op.codeRule = CodeRule::resultText;
    op.expectedText = "000";
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

ServiceOperation renewGuidTokenOperation() {
    ServiceOperation op{&kAuthClient, ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN, "- parseRenewGuidToken",
                        log::Severity::debug, PayloadKind::object};
    // Code key and rule keep their defaults here, unlike in the other two operations.
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

// Looks for the code under "return_code" and names "access_token" as the value, where the two
// renewals expect an object as payload.
ServiceOperation convertToOnlineTokenOperation() {
    ServiceOperation op{&kAuthClient, ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, "- parseConvertToOnlineToken",
                        log::Severity::debug, PayloadKind::text};
    op.codeKey = "return_code";
    op.valueKey = "access_token";
    op.codeRule = CodeRule::documentCode;
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

// Built by functions because some fields are set after the initial braces. They may be initialised
// at program start, so static initialisers in other source files must not send token requests.
const ServiceOperation kRenewToken = renewTokenOperation();
const ServiceOperation kRenewGuidToken = renewGuidTokenOperation();
const ServiceOperation kConvertToOnlineToken = convertToOnlineTokenOperation();

// Gives the three requests the same timeout and the auth queue; method, headers and body are what
// varies. Headers and body are taken by value and moved on, so a caller can give up a large body
// without a copy.
RequestOptions options(std::int32_t method, std::map<std::string, std::string> headers, std::string body) {
    RequestOptions o;
    o.method = method;
    o.headers = std::move(headers);
    o.body = std::move(body);
    o.timeout = 120;
    o.queue = ServiceQueue::auth;
    return o;
}

// The single place where token members are read, whichever request they answer. An "expire_in" of
// 3000000000 becomes 2147483647. Both tokens pass through maskKey before they are logged; keep
// that for any secret added here.
InternalAuthToken parseToken(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalAuthToken token;
    token.accessToken = reader.text("access_token");
    token.refreshToken = reader.text("refresh_token");
    // A lifetime beyond 32 bits saturates instead of wrapping into a short or negative one.
    token.expireIn = reader.int32("expire_in");
    LOG_DEBUG << "    <InternalAuthToken> access_token : " << maskKey(token.accessToken)
              << ", refresh_token : " << maskKey(token.refreshToken) << ", expire_in : " << token.expireIn;
    return token;
}

// Parses in the outer function and calls back in the inner one, so a parse error is thrown before
// onSuccess is entered. Both hold onSuccess by reference: the parser and its delivery must be done
// before the caller's closure goes away.
PayloadParser tokenParser(const AuthService::TokenCallback& onSuccess) {
    return [&onSuccess](const web::json::value& payload) -> Delivery {
        InternalAuthToken token = parseToken(payload);
        return [&onSuccess, token = std::move(token)] {
            if (onSuccess) onSuccess(true, token);
        };
    };
}

}  // namespace

// Shared ownership is required, because the request methods call shared_from_this for their
// handlers.
std::shared_ptr<AuthService> makeAuthRest() { return std::make_shared<AuthRest>(); }

// Lets no exception out: a failure to make the request is logged and then reported through onError
// under functionType. The Response methods are noexcept, so an exception raised while answering
// cannot come back through here and cause a second answer.
void AuthRest::send(const char* restOperation, const std::string& url, const RequestOptions& requestOptions,
                    ResponseHandler handler, int functionType, const ErrorClosure& onError) noexcept {
    try {
        restful_.RequestSync(url, requestOptions, std::move(handler));
        return;
    } catch (const std::exception& e) {
        LOG_ERROR << "    AuthRest exception: " << restOperation << ": " << e.what();
    } catch (...) {
        LOG_ERROR << "    AuthRest exception " << restOperation;
    }
    // The request was never made (a URL the transport rejects): answered like a failed one.
    try {
        // A minimal operation made on the spot, since send knows just the function type; no
        // payload is involved.
        ServiceOperation op{&kAuthClient, functionType, "", log::Severity::error, PayloadKind::none};
        if (onError) onError(ServiceAnswer::error(op, ORLIX_PC_RESULT_EXCEPTION, 0));
    } catch (...) {
        LOG_ERROR << "    AuthRest error closure threw";
    }
}

// Returns true whatever happens to the request; the outcome arrives through the closures. They are
// copied into the handler, not moved, because send needs onError itself when the request cannot be
// made.
bool AuthRest::RenewToken(const std::string& host, const std::string& refreshToken, TokenCallback onSuccess,
                          ErrorClosure onError) {
    // The service reads the refresh token from the query; it is logged masked only. Encoded as one
    // value: a '&', '#' or '+' in it must not start another parameter, cut the query or turn into a blank.
    const std::string path = "/v1.0/common/renew?refresh_token=";
    // Path and tail are shared by the log line and the request, so the logged URL differs from the
    // sent one only in the token.
    const std::string tail = "&ip=127.0.0.1";
    LOG_DEBUG << "    URL: " << host << path << maskKey(refreshToken) << tail;
    send("RenewToken", host + path + Restful::encodeComponent(refreshToken) + tail,
         options(1, {{"Content-Type", "application/json"}, {"x-device-type", "C02"}}, std::string()),
         [self = shared_from_this(), onSuccess, onError](const HttpResponse& response, std::exception_ptr failure) {
             self->RenewTokenResponse(response, failure, onSuccess, onError);
         },
         ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN, onError);
    return true;
}

// Throws when a text cannot be written as JSON, which RenewGuidToken turns into an error answer.
// The result contains the refresh token unmasked, so it must not be logged.
std::string AuthRest::renewGuidTokenBody(const std::string& clientId, const std::string& serviceId,
                                         const std::string& refreshToken, const InternalKvrInfo& policy) {
    web::json::value body = web::json::value::object();
    body["client_id"] = web::json::value::string(clientId);
    body["service_id"] = web::json::value::string(serviceId);
    body["refresh_token"] = web::json::value::string(refreshToken);
    // The policy is sent only when it was obtained without an error. Otherwise "kvr_info" is left
    // out entirely, instead of going out with empty or default members.
    if (policy.externalError == 0) {
        web::json::value kvr = web::json::value::object();
        kvr["is_default"] = web::json::value::boolean(policy.isDefault);
        kvr["nation"] = web::json::value::string(policy.nation);
        kvr["regulation"] = web::json::value::string(policy.regulation);
        kvr["timezone"] = web::json::value::string(policy.timeZone);
        kvr["utc_offset"] = web::json::value::number(policy.utcOffset);
        kvr["lang"] = web::json::value::string(policy.lang);
        body["kvr_info"] = kvr;
    }
    return body.serialize();
}

// Carries the refresh token in the body, so the URL can be logged unmasked. The "platform-type"
// header is particular to this request.
bool AuthRest::RenewGuidToken(const std::string& host, const std::string& clientId, const std::string& serviceId,
                              const std::string& refreshToken, const InternalKvrInfo& policy,
                              const std::string& platformType, TokenCallback onSuccess, ErrorClosure onError) {
    const std::string url = host + "/sign/v1.0/game/refresh";
    LOG_DEBUG << "    URL: " << url;
    std::string body;
    // Built ahead of the call to send, whose own handlers do not cover the evaluation of its
    // arguments.
    try {
        body = renewGuidTokenBody(clientId, serviceId, refreshToken, policy);
    } catch (const std::exception& e) {
        // Texts that are not UTF-8 cannot be written as JSON: answered as a failed request.
        LOG_ERROR << "    AuthRest exception: " << e.what();
        if (onError) {
            onError(ServiceAnswer::error(kRenewGuidToken, ORLIX_PC_RESULT_EXCEPTION, 0));
        }
        // Still true, as the caller has already had its answer through onError.
        return true;
    }
    send("RenewGuidToken", url,
         options(1, {{"Content-Type", "application/json"}, {"x-device-type", "C02"}, {"platform-type", platformType}},
                 std::move(body)),
         [self = shared_from_this(), onSuccess, onError](const HttpResponse& response, std::exception_ptr failure) {
             self->RenewGuidTokenResponse(response, failure, onSuccess, onError);
         },
         ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN, onError);
    return true;
}

// The game id goes into the query, encoded as one value; the access token travels in the
// Authorization header and so stays out of the logged URL.
bool AuthRest::ConvertToOnlineToken(const std::string& host, const std::string& gameId,
                                    const std::string& accessToken, TokenCallback onSuccess, ErrorClosure onError) {
    const std::string url = host + "/auth/v3/online/token?game_id=" + Restful::encodeComponent(gameId);
    LOG_DEBUG << "    URL: " << url;
    send("ConvertToOnlineToken", url,
         options(0,
                 {{"Authorization", "Bearer " + accessToken},
                  {"Content-Type", "application/json"},
                  {"x-device-type", "C02"}},
                 std::string()),
         [self = shared_from_this(), onSuccess, onError](const HttpResponse& response, std::exception_ptr failure) {
             self->ConvertToOnlineTokenResponse(response, failure, onSuccess, onError);
         },
         ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, onError);
    return true;
}

// The parser refers to onSuccess, which the request's handler keeps alive for the length of this
// call. The next two differ from it only in the operation, so a change in how an answer is judged
// belongs there.
void AuthRest::RenewTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                  const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(kRenewToken, response, failure, tokenParser(onSuccess), onError);
}

void AuthRest::RenewGuidTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                      const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(kRenewGuidToken, response, failure, tokenParser(onSuccess), onError);
}

void AuthRest::ConvertToOnlineTokenResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                            const TokenCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(kConvertToOnlineToken, response, failure, tokenParser(onSuccess), onError);
}

// These three give the shared parser a name per request. The handlers reach parseToken through
// tokenParser instead, so a change to the reading of tokens must go into parseToken to affect both
// ways.
InternalAuthToken AuthRest::_parseRenewToken(const web::json::value& payload) { return parseToken(payload); }
InternalAuthToken AuthRest::_parseRenewGuidToken(const web::json::value& payload) { return parseToken(payload); }
InternalAuthToken AuthRest::_parseConvertToOnlineToken(const web::json::value& payload) {
    return parseToken(payload);
}

}  // namespace sdk
