/*
 * Posts one game event to the log service and reports the outcome through the closures given with
 * that call. StashCustomEvent builds the event value, has the feed wrap it in a whole log record,
 * and hands that record to the transport as the request body. The answer comes back through the
 * request's handler to StashCustomEventResponse, where ServiceAnswer::handle judges it by the
 * operation set up at the top. The closures travel in the handler and not in members, so
 * overlapping requests cannot mix them up.
 */
#include "sdk/clients/CustomLogRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"

namespace sdk {
namespace {

constexpr ServiceClient kCustomLogClient{"CustomLogRest", "customlog", ORLIX_PC_RESULT_CUSTOM_EVENT_HTTP_ERROR,
                                         ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR};

ServiceOperation stashOperation() {
    ServiceOperation op{&kCustomLogClient, ORLIX_PC_FUNC_STASH_CUSTOM_EVENT, "- parseStashCustomEvent",
                        log::Severity::error, PayloadKind::none, "result"};
    // Compared with the code in the answer's body, under "result", which is separate from the HTTP
    // status.
    op.expectedCode = 200;
    return op;
}

const ServiceOperation kStashCustomEvent = stashOperation();

web::json::value jsonText(const std::string& text) { return web::json::value::string(Util::sanitizeUtf8(text)); }

}  // namespace

CustomLogRest::CustomLogRest(std::shared_ptr<OrlixLogFeed> feed) : feed_(std::move(feed)) {}

web::json::value CustomLogRest::_customEvent(const std::string& name, const std::string& category1,
                                             const std::string& category2, float simpleValue, const Params& params) {
    web::json::value parameters = web::json::value::object();
    // Keys are sanitized too, so two keys that become equal share one member and the later value
    // stays. Empty params give an empty object, not null.
    for (const auto& [key, value] : params) parameters[Util::sanitizeUtf8(key)] = jsonText(value);

    web::json::value event = web::json::value::object();
    event["action_type"] = jsonText(name);
    event["action_category1"] = jsonText(category1);
    event["action_category2"] = jsonText(category2);
    // Widening keeps the float's exact value, so 0.1f is sent as about 0.100000001 and not as 0.1.
    event["action_simple_value"] = web::json::value::number(static_cast<double>(simpleValue));
    event["action_param"] = std::move(parameters);
    return event;
}

bool CustomLogRest::StashCustomEvent(const std::string& url, const std::string& name, const std::string& category1,
                                     const std::string& category2, float simpleValue, const Params& params,
                                     StashCustomEventCallback onSuccess, ErrorClosure onError) {
    LOG_DEBUG << "    URL: " << url;
    web::json::value event = _customEvent(name, category1, category2, simpleValue, params);
    const std::string time = Util::getLocalTimeText();
    // Only one branch runs, so event is moved from once. Without a feed, a temporary one makes the
    // record.
    std::string body =
        feed_ ? feed_->makeDocument(OrlixLogFeed::custom_action_info, std::move(event), time)
              : OrlixLogFeed().makeDocument(OrlixLogFeed::custom_action_info, std::move(event), time);

    RequestOptions options;
    options.method = 1;
    options.headers = {
        {"Content-Type", "application/json"},
        {"x-device-type", "C02"},
    };
    options.body = std::move(body);
    options.timeout = 120;
    options.queue = ServiceQueue::customEvents;
    // What the game sent: it goes after UnInit, and the process's exit waits for it.
    options.awaitedAtExit = true;
    restful_.Request(url, std::move(options),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->StashCustomEventResponse(response, failure, onSuccess, onError);
                     });
    // True says only that the transport took the request; whether the service took the event is
    // known when a closure runs.
    return true;
}

void CustomLogRest::StashCustomEventResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                             const StashCustomEventCallback& onSuccess,
                                             const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kStashCustomEvent, response, failure,
        [&onSuccess](const web::json::value&) -> Delivery {
            // The delivery refers to onSuccess and does not copy it, so it must run before the
            // handler that owns the closure is gone.
            return [&onSuccess] {
                if (onSuccess) onSuccess(true);
            };
        },
        onError);
}

}  // namespace sdk
