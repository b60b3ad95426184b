// The service task's synchronous fetches of the initialisation thread: policy totals, member,
// shutdown policy. They write the core's published records and send remote events; the game hears
// of a failure only through the initialisation thread, which reads the returned code and the
// externalError stored here.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/base/Utf8.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/clients/GlobalDomainService.h"
#include "sdk/services/HttpTask.h"
#include "sdk/services/HttpTaskSupport.h"
#include "sdk/clients/MemberService.h"
#include "sdk/clients/ShutdownService.h"

namespace sdk {
namespace {

// The outcome of one fetch: written by the request's error closure on an HTTP worker while the
// calling thread waits in the synchronous request, read by the caller after it returned. Shared, so
// it stays valid whatever the transport does with the closure.
struct FetchOutcome {
    // Stays 0 unless an error closure stores a code, so a fetch whose error closure never ran
    // returns 0 to its caller.
    int result = 0;
};

// Changes externalError alone and leaves the rest of the record as it was. A null record is
// skipped, so a failure can be reported even when there is nowhere to store its code.
template <class Record>
void setExternalError(const std::shared_ptr<Guarded<Record>>& record, std::int32_t externalError) {
    if (record) record->update([&](Record& r) { r.externalError = externalError; });
}

// Builds the list for the shutdown log line. The separator goes before the second and later
// entries, so {30, 10, 5} becomes "30, 10, 5", one value stands alone and an empty vector gives an
// empty text.
std::string joinInts(const std::vector<std::int32_t>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text;
}

}  // namespace

// Passes a success and an error closure to the domain client and returns the code the error
// closure left in outcome, or 0 if it did not run. The policy values do not come back through the
// return value: callers read them from the published InternalKvrInfo. With no service the method
// returns before a closure exists, so neither the record nor the remote events are touched.
int HttpTask::GetTotal(const std::string& host) {
    if (!globalDomainService) {
        LOG_ERROR << "    policy totals service is missing";
        return ORLIX_PC_RESULT_TOTAL_TASK_MISSING;
    }
    // Both closures capture this shared pointer, so the record lives as long as either of them,
    // whatever happens to the provider's own reference.
    const auto record = Provider<InternalKvrInfo>::get();
    const auto outcome = std::make_shared<FetchOutcome>();
    GlobalDomainService::GetTotalCallback onSuccess = [record](bool, InternalKvrInfo kvr) {
        // Sent before the record is checked, so the answer is announced even when there is no
        // record to fill.
        sendRemoteEvent("pcsdk.ongettotal", {{"nation", kvr.nation}, {"lang", kvr.lang}});
        if (!record) return;
        // The six policy fields change in a single update call. The lambda returns r by value, so
        // the log below prints the record as this answer left it, without a second read that could
        // see a later change.
        const InternalKvrInfo stored = record->update([&](InternalKvrInfo& r) {
            r.isDefault = kvr.isDefault;
            r.nation = kvr.nation;
            r.regulation = kvr.regulation;
            r.timeZone = kvr.timeZone;
            r.utcOffset = kvr.utcOffset;
            r.lang = kvr.lang;
            return r;
        });
        LOG_DEBUG << "    <InternalKvr> isDefault : " << (stored.isDefault ? "true" : "false")
                  << ", nation : " << stored.nation << ", regulation : " << stored.regulation
                  << ", timeZone : " << stored.timeZone << ", utcOffset : " << stored.utcOffset
                  << ", lang : " << stored.lang;
    };
    ErrorClosure onError = [record, outcome](OrlixPCError error) {
        // The two codes travel separately: result goes back through outcome as the return value of
        // GetTotal, while externalError is left in the record for the initialisation thread to
        // read.
        outcome->result = error.result;
        setExternalError(record, error.externalError);
        taskSupport::sendErrorEvent(error, "INTERNAL_GET_TOTAL");
        // The message may be null, and a null char pointer must not be streamed, hence the empty
        // text in its place.
        LOG_ERROR << "    get total api error occurred : " << (error.message ? error.message : "") << "("
                  << error.externalError << ")";
    };
    // The slots must be set before the request below, which moves both closures away and leaves
    // these locals in an unspecified state.
    globalDomainService->getTotalCallback.set(onSuccess);
    globalDomainService->errorCallback.set(onError);
    // Language and nation come from the operating system here, not from the record, because the
    // record's own values are what this request is about to fill.
    globalDomainService->GetTotal(host, "launcher", Util::toUtf8(Util::Environment::getOSLanguage()),
                                  Util::toUtf8(Util::Environment::getOSNation()), std::move(onSuccess),
                                  std::move(onError));
    return outcome->result;
}

// Follows the same course as GetTotal, but the request carries the access token current at the
// time of the call, so the token has to be in place beforehand. The missing-service code differs
// from the one of GetTotal, which lets the caller tell which fetch could not start.
int HttpTask::GetMember(const std::string& host) {
    if (!memberService) {
        LOG_ERROR << "    member service is missing";
        return ORLIX_PC_RESULT_MEMBER_TASK_MISSING;
    }
    const auto record = Provider<InternalUserInfo>::get();
    const auto outcome = std::make_shared<FetchOutcome>();
    MemberService::GetMemberCallback onSuccess = [record](bool, InternalMember member) {
        sendRemoteEvent("pcsdk.onmember", {});
        if (!record) return;
        // Takes two fields from the answer; anything else the record holds, externalError
        // included, keeps its value.
        const InternalUserInfo stored = record->update([&](InternalUserInfo& r) {
            r.memberNo = member.memberNo;
            r.nickname = member.nickname;
            return r;
        });
        LOG_DEBUG << "    <InternalUser> memberNo : " << stored.memberNo
                  << ", nickname : " << stored.nickname;
    };
    // A failure does not clear memberNo or nickname: the record keeps what it held before, so the
    // returned code has to be checked before those fields are relied on.
    ErrorClosure onError = [record, outcome](OrlixPCError error) {
        outcome->result = error.result;
        setExternalError(record, error.externalError);
        taskSupport::sendErrorEvent(error, "INTERNAL_GET_MEMBER");
        LOG_ERROR << "    get member api error occurred : " << (error.message ? error.message : "") << "("
                  << error.externalError << ")";
    };
    memberService->getMemberCallback.set(onSuccess);
    memberService->errorCallback.set(onError);
    memberService->GetMember(host, currentAccessToken(), std::move(onSuccess), std::move(onError));
    return outcome->result;
}

// Works like GetMember, access token included, and fills the shutdown record. The texts of the
// shutdown messages are not part of the answer; they are looked up locally, and just for the log.
int HttpTask::GetShutdown(const std::string& host) {
    if (!shutdownService) {
        LOG_ERROR << "    shutdown service is missing";
        return ORLIX_PC_RESULT_SHUTDOWN_TASK_MISSING;
    }
    const auto record = Provider<InternalShutdownInfo>::get();
    const auto outcome = std::make_shared<FetchOutcome>();
    ShutdownService::GetShutdownCallback onSuccess = [record](bool, InternalShutdown policy) {
        sendRemoteEvent("pcsdk.onshutdown", {});
        if (!record) return;
        // needShutdownCheck is not set from the answer, so the log below shows whatever value the
        // record already had.
        const InternalShutdownInfo stored = record->update([&](InternalShutdownInfo& r) {
            r.shutdownUser = policy.shutdown_user;
            r.shutdownTime = policy.shutdown_time;
            r.currentTime = policy.current_time;
            r.vecInadvanceMinutes = policy.inadvance_minutes;
            r.exposureTimeInSec = policy.exposure_time;
            return r;
        });
        // The provider lookups and translations serve the debug line alone, so they are skipped
        // when that severity is off.
        if (log::isEnabled(log::Severity::debug)) {
            const auto language = Provider<InternalLanguage>::get();
            const auto resource = Provider<InternalLanguageResource>::get();
            // Language and resource may each be missing; the line is then still logged, with empty
            // texts in their place.
            const std::string code = language ? language->get().languageCode : std::string();
            const std::wstring alert =
                resource ? resource->translate("shutdown_alert_message", code) : std::wstring();
            const std::wstring notice = resource ? resource->translate("shutdown_message", code) : std::wstring();
            LOG_DEBUG << "    <InternalShutdownInfo> needShutdownCheck : "
                      << (stored.needShutdownCheck ? "true" : "false")
                      << ", shutdownUser : " << (stored.shutdownUser ? "true" : "false")
                      << ", shutdownTime : " << stored.shutdownTime
                      << ", currentTime : " << stored.currentTime << ", shutdownAlertMessage : " << alert
                      << ", shutdownMessage : " << notice
                      << ", vecInadvanceMinutes : " << joinInts(stored.vecInadvanceMinutes)
                      << ", exposureTimeInSec : " << stored.exposureTimeInSec;
        }
    };
    ErrorClosure onError = [record, outcome](OrlixPCError error) {
        outcome->result = error.result;
        setExternalError(record, error.externalError);
        taskSupport::sendErrorEvent(error, "INTERNAL_GET_SHUTDOWN");
        LOG_ERROR << "    get shutdown api error occurred : " << (error.message ? error.message : "") << "("
                  << error.externalError << ")";
    };
    shutdownService->getShutdownCallback.set(onSuccess);
    shutdownService->errorCallback.set(onError);
    shutdownService->GetShutdown(host, currentAccessToken(), std::move(onSuccess), std::move(onError));
    return outcome->result;
}

}  // namespace sdk
