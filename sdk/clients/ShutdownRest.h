#pragma once
// The shutdown-policy service over REST: GET host + "/shutdown-new/v2.0/shutdown_check" with the
// bearer token. Besides the policy it hands to the request's success closure, a good answer leaves
// its notice texts in the language resource it shares with the core, per language ("shutdown_message.ko").
//
// Make it with std::make_shared: the request's handler holds the client shared.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/ShutdownService.h"

namespace web::json {
class value;
}

namespace sdk {

class ShutdownRest : public ShutdownService, public std::enable_shared_from_this<ShutdownRest> {
public:
    // The core's language (for the debug print of the texts) and its language resource (where the
    // texts go). Either may be null: the texts are then neither stored nor translated.
    ShutdownRest(const Shared<InternalLanguage>& language, const std::shared_ptr<InternalLanguageResource>& resource);
    using ShutdownService::GetShutdown;

    bool GetShutdown(const std::string& host, const std::string& accessToken, GetShutdownCallback onSuccess,
                     ErrorClosure onError) override;

    // The handler of one request, given that request's closures. Never throws.
    void GetShutdownResponse(const HttpResponse& response, const std::exception_ptr& failure,
                             const GetShutdownCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // A copy of the answer's "value" object in, the policy out; the notice texts go to the language
    // resource first. Throws on an in-advance minute that is not a number (the texts stay stored).
    InternalShutdown _parseGetShutdown(const web::json::value& payload);

private:
    Restful restful_;
    std::shared_ptr<InternalLanguageResource> resource_;
    Shared<InternalLanguage> language_;
};

}  // namespace sdk
