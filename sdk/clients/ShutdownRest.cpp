/*
 * Asks the service for the shutdown policy and turns the answer into an InternalShutdown.
 * GetShutdown sends the request with its closures bound into the handler; GetShutdownResponse
 * gives the answer to ServiceAnswer::handle with _parseGetShutdown as the parser. Parsing also has
 * a side effect: it writes the notice texts into the shared language resource, before the minutes
 * that may still make it throw.
 */
#include "sdk/clients/ShutdownRest.h"

#include <cpprest/json.h>

#include <stdexcept>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/http/CheckedNumber.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kShutdownClient{"ShutdownRest", "shutdown", ORLIX_PC_RESULT_SHUTDOWN_HTTP_ERROR,
                                        ORLIX_PC_RESULT_SHUTDOWN_RESPONSE_ERROR};
constexpr ServiceOperation kGetShutdown =
    valueObjectOperation(&kShutdownClient, ORLIX_PC_FUNC_INTERNAL_GET_SHUTDOWN, "-parseGetShutdown");

constexpr const char* kAlertKey = "shutdown_alert_message";
constexpr const char* kShutdownKey = "shutdown_message";

// The value is read in its own form before it is narrowed to 32 bits: 10 goes through to_int64,
// 10.5 through to_double, and 9223372036854775808, one above the signed 64-bit range, through
// to_uint64.
std::int32_t minutesOf(const web::json::value& element) {
    if (!element.is_number()) throw std::runtime_error("inadvance_minutes holds an element that is not a number");
    const web::json::number& n = element.as_number();
    if (!n.is_integral()) return saturatingCast<std::int32_t>(n.to_double());
    if (n.is_int64()) return saturatingCast<std::int32_t>(n.to_int64());
    return saturatingCast<std::int32_t>(n.to_uint64());
}

// Used for the debug print: 30, 10 and 5 give "30, 10, 5", and an empty list gives an empty text.
std::string joinMinutes(const std::vector<std::int32_t>& minutes) {
    std::string text;
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(minutes[i]);
    }
    return text;
}

}  // namespace

ShutdownRest::ShutdownRest(const Shared<InternalLanguage>& language,
                           const std::shared_ptr<InternalLanguageResource>& resource)
    : resource_(resource), language_(language) {}

bool ShutdownRest::GetShutdown(const std::string& host, const std::string& accessToken,
                               GetShutdownCallback onSuccess, ErrorClosure onError) {
    const std::string url = host + "/shutdown-new/v2.0/shutdown_check";
    LOG_DEBUG << "    URL: " << url;
    // The closures move into the handler, so requests in flight at once keep their own, and the
    // shared hold keeps this client valid while GetShutdownResponse runs.
    restful_.RequestSync(url, serviceRequestOptions(ServiceQueue::shutdown, 0, accessToken),
                         [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                             const HttpResponse& response, std::exception_ptr failure) {
                             self->GetShutdownResponse(response, failure, onSuccess, onError);
                         });
    return true;
}

void ShutdownRest::GetShutdownResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                       const GetShutdownCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetShutdown, response, failure,
        ServiceAnswer::recordParser(onSuccess, [this](const web::json::value& payload) { return _parseGetShutdown(payload); }),
        onError);
}

InternalShutdown ShutdownRest::_parseGetShutdown(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalShutdown policy;
    policy.shutdown_user = reader.boolean("shutdown_user");
    policy.shutdown_time = reader.int64("shutdown_time");
    policy.current_time = reader.int64("current_time");

    // The texts are stored before the minutes are read: a bad minute fails the answer but keeps them.
    if (const web::json::value* messages = presentMember(payload, "messages");
        messages && messages->is_array()) {
        for (const web::json::value& element : messages->as_array()) {
            // A missing or non-text language leaves this empty, and the texts are then passed on
            // with an empty language rather than skipped.
            std::string language;
            if (const web::json::value* lang = presentMember(element, "language");
                lang && lang->is_string()) {
                language = Util::sanitizeUtf8(lang->as_string());
            }
            // Each key is handled on its own: an element with only one of the two texts still
            // stores that one and logs a warning for the other.
            for (const char* key : {kAlertKey, kShutdownKey}) {
                const web::json::value* text = presentMember(element, key);
                if (text && text->is_string()) {
                    if (resource_) resource_->update(key, language, Util::fromUtf8(text->as_string()));
                } else {
                    LOG_WARN << "    " << key << " parsing warning : " << language;
                }
            }
        }
    }

    // An absent list, or one that is not an array, leaves the minutes empty without an error. A
    // bad element inside an array throws out of the parser, and the policy read so far is lost.
    if (const web::json::value* minutes = presentMember(payload, "inadvance_minutes");
        minutes && minutes->is_array()) {
        for (const web::json::value& element : minutes->as_array()) policy.inadvance_minutes.push_back(minutesOf(element));
    }
    policy.exposure_time = reader.int32("exposure_time");

    // The translations and the joined minutes serve the log line alone, so they are skipped when
    // debug is off. The texts are read back from the resource for the current language, so they
    // are not necessarily ones this answer brought.
    if (log::isEnabled(log::Severity::debug)) {
        const std::string code = language_ ? language_->get().languageCode : std::string();
        const std::wstring alert = resource_ ? resource_->translate(kAlertKey, code) : std::wstring();
        const std::wstring notice = resource_ ? resource_->translate(kShutdownKey, code) : std::wstring();
        LOG_DEBUG << "    <InternalShutdown> shutdown_user : " << (policy.shutdown_user ? "true" : "false")
                  << ", shutdown_time : " << policy.shutdown_time
                  << ", current_time : " << policy.current_time << ", shutdown_alert_message : " << alert
                  << ", shutdown_message : " << notice
                  << ", inadvance_minutes : " << joinMinutes(policy.inadvance_minutes)
                  << ", exposure_time : " << policy.exposure_time;
    }
    return policy;
}

}  // namespace sdk
