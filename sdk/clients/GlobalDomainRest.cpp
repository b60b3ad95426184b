/*
 * Fetches the policy record for a policy group, language and nation, blocking the caller until the
 * answer is handled. GetTotal builds the URL and sends it with RequestSync, whose handler calls
 * GetTotalResponse. There ServiceAnswer::handle judges the envelope by kGetTotal, and
 * _parseGetTotal turns its "res_data" into the record for onSuccess. An exception thrown while
 * sending is turned into an error record for onError, so callers have one way to learn of
 * failures.
 */
#include "sdk/clients/GlobalDomainRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kGlobalDomainClient{"GlobalDomainRest", "global domain", ORLIX_PC_RESULT_TOTAL_HTTP_ERROR,
                                            ORLIX_PC_RESULT_TOTAL_RESPONSE_ERROR};

// Without a usable "res_data" no closure runs: the caller's record stays as it was and the
// initialisation goes on.
ServiceOperation getTotalOperation() {
    ServiceOperation op{&kGlobalDomainClient, ORLIX_PC_FUNC_INTERNAL_GET_TOTAL, "- parseGetTotal",
                        log::Severity::error, PayloadKind::object};
    // This service names its envelope members in its own way, so both keys are set here; the
    // expected code stays at ServiceOperation's default.
    op.codeKey = "res_code";
    op.valueKey = "res_data";
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

const ServiceOperation kGetTotal = getTotalOperation();

}  // namespace

// The client has to be owned by a shared_ptr: GetTotal calls shared_from_this, which throws on an
// object that has no such owner.
std::shared_ptr<GlobalDomainService> makeGlobalDomainRest() { return std::make_shared<GlobalDomainRest>(); }

bool GlobalDomainRest::GetTotal(const std::string& host, const std::string& policyGroup,
                                const std::string& clientLanguage, const std::string& deviceNation,
                                GetTotalCallback onSuccess, ErrorClosure onError) {
    // Each value stays one query value: the language and nation come from the user's environment.
    const std::string url = host + "/kvr/v2/client/policy/total" +
                            "?policy_grp=" + Restful::encodeComponent(policyGroup) +
                            "&client_lang=" + Restful::encodeComponent(clientLanguage) +
                            "&device_nation=" + Restful::encodeComponent(deviceNation);
    LOG_DEBUG << "    URL: " << url;
    RequestOptions options;
    options.method = 0;
    // No token of any kind: the totals are not the user's.
    options.headers = {{"Content-Type", "application/json"}, {"x-device-type", "C02"}};
    options.timeout = 120;
    options.queue = ServiceQueue::policy;
    try {
        // The closures are copied into the handler and not moved, because the catch blocks below
        // still need onError if the transport throws. Moving it would leave them an unspecified
        // closure, and the failure might go unreported.
        restful_.RequestSync(url, options,
                             [self = shared_from_this(), onSuccess, onError](const HttpResponse& response,
                                                                             std::exception_ptr failure) {
                                 self->GetTotalResponse(response, failure, onSuccess, onError);
                             });
    } catch (const std::exception& e) {
        // A URL the transport rejects: answered like a request that failed.
        LOG_ERROR << "    GlobalDomainRest exception: " << e.what();
        // The external code is 0 because there is neither an HTTP status nor a service code to
        // pass on.
        if (onError) onError(ServiceAnswer::error(kGetTotal, ORLIX_PC_RESULT_EXCEPTION, 0));
    } catch (...) {
        LOG_ERROR << "    GlobalDomainRest exception ";
        if (onError) onError(ServiceAnswer::error(kGetTotal, ORLIX_PC_RESULT_EXCEPTION, 0));
    }
    // Reached after failures too, so the result does not tell whether a record was delivered; only
    // the closures do.
    return true;
}

void GlobalDomainRest::GetTotalResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                        const GetTotalCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetTotal, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            // Parsing happens before the delivery is handed back, so a member of the wrong type
            // fails the answer while onSuccess has not yet run. The delivery then owns the
            // finished record and no longer needs the payload.
            InternalKvrInfo info = _parseGetTotal(payload);
            return [&onSuccess, info = std::move(info)] {
                if (onSuccess) onSuccess(true, info);
            };
        },
        onError);
}

InternalKvrInfo GlobalDomainRest::_parseGetTotal(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalKvrInfo info;
    // "is_default" of any other type than a boolean fails the answer.
    if (reader.has("is_default")) info.isDefault = payload.at("is_default").as_bool();
    info.nation = reader.text("nation");
    info.regulation = reader.text("regulation");
    info.timeZone = reader.text("timezone");
    info.utcOffset = reader.int32("utc_offset");
    info.lang = reader.text("lang");
    // Not read from the payload: parsing is reached only for an answer already accepted, so there
    // is no external error to carry.
    info.externalError = 0;
    LOG_DEBUG << "    <InternalKvrInfo> is_default : " << (info.isDefault ? "true" : "false")
              << ", nation : " << info.nation << ", regulation : " << info.regulation
              << ", timezone : " << info.timeZone << ", utc_offset : " << info.utcOffset
              << ", lang : " << info.lang;
    return info;
}

}  // namespace sdk
