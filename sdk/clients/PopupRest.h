#pragma once
// The popup service over REST: GET host + "/popup-gw/v2.0/mashup-popups?mashup_trigger_type=<trigger>
// &device_type=PCSDK" (OPENING, MANUAL with "&resource_key=<key>" appended, EVENT_NEWS), with the
// bearer token and the game profile's language, world and character in the headers. The answer's
// "value" is an array of popup descriptions.
//
// Make it with std::make_shared: each request's handler holds the client shared, so an answer that
// arrives after its owner let go (OrlixPC_UnInit) still finds it alive.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/PopupService.h"

namespace sdk {

class PopupRest : public PopupService, public std::enable_shared_from_this<PopupRest> {
public:
    PopupRest() = default;

    bool GetAutoPopup(const std::string& host, const std::string& language, const std::string& worldId,
                      std::int64_t characterNo, const std::string& accessToken, GetAutoPopupCallback onSuccess,
                      ErrorClosure onError) override;
    bool GetManualPopup(const std::string& host, const std::string& language, const std::string& worldId,
                        std::int64_t characterNo, const std::string& resourceKey, const std::string& accessToken,
                        GetManualPopupCallback onSuccess, ErrorClosure onError) override;
    bool GetNewsPopup(const std::string& host, const std::string& language, const std::string& worldId,
                      std::int64_t characterNo, const std::string& accessToken, GetNewsPopupCallback onSuccess,
                      ErrorClosure onError) override;

    // The handlers of one request, given that request's closures. Never throw.
    void GetAutoPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                              const GetAutoPopupCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void GetManualPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const GetManualPopupCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void GetNewsPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                              const GetNewsPopupCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The parsers: a copy of the answer's "value" array in, the result out (never a null text). Throw
    // when a popup has a text member that is not a string, or a "ui" that is not an object or lacks a
    // numeric "disallowed_day"; what they made is freed before the exception leaves them.
    static AutoPopupResult _parseGetAutoPopup(const web::json::value& payload);
    static ManualPopupResult _parseGetManualPopup(const web::json::value& payload);
    static NewsPopupResult _parseGetNewsPopup(const web::json::value& payload);

private:
    static std::string _popupUrl(const std::string& host, const char* trigger);
    static RequestOptions _requestOptions(const std::string& language, const std::string& worldId,
                                          std::int64_t characterNo, const std::string& accessToken);

    Restful restful_;
};

}  // namespace sdk
