#pragma once
// The custom-event service over REST: a POST to the log service's URL of a whole remote event-log
// record (the shared feed's twenty fields) whose custom_action_info holds the event. No access token.
// The service answers {"result":200} when it took the event.
//
// Make it with std::make_shared: each request's handler holds the client shared, so an answer that
// arrives after its owner let go (OrlixPC_UnInit) still finds it alive.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/CustomLogService.h"

namespace sdk {

class CustomLogRest : public CustomLogService, public std::enable_shared_from_this<CustomLogRest> {
public:
    // Shares the feed of the remote event log: a custom event carries the fields remote events carry
    // at the moment it is sent. A null feed sends the record with every field null.
    explicit CustomLogRest(std::shared_ptr<OrlixLogFeed> feed);

    using CustomLogService::StashCustomEvent;
    bool StashCustomEvent(const std::string& url, const std::string& name, const std::string& category1,
                          const std::string& category2, float simpleValue, const Params& params,
                          StashCustomEventCallback onSuccess, ErrorClosure onError) override;

    // The handler of one request, given the closures it was sent with. Never throws.
    void StashCustomEventResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                  const StashCustomEventCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The custom event as the record's custom_action_info: "action_type", "action_category1",
    // "action_category2", "action_simple_value" and "action_param" (one text member per pair; a later
    // pair with the same key wins).
    static web::json::value _customEvent(const std::string& name, const std::string& category1,
                                         const std::string& category2, float simpleValue, const Params& params);

private:
    Restful restful_;
    std::shared_ptr<OrlixLogFeed> feed_;
};

}  // namespace sdk
