#include "sdk/clients/StatsRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/http/RecordText.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/http/UrlRefusal.h"

namespace sdk {
namespace {

constexpr ServiceClient kStatsClient{"StatsRest", "stats", ORLIX_PC_RESULT_STAT_HTTP_ERROR,
                                     ORLIX_PC_RESULT_STAT_RESPONSE_ERROR};
constexpr ServiceOperation kGetStat{&kStatsClient, ORLIX_PC_FUNC_GET_STAT, "- parseGetStat", log::Severity::error,
                                    PayloadKind::object};
constexpr ServiceOperation kSetStat{&kStatsClient, ORLIX_PC_FUNC_SET_STAT, "- parseSetStat", log::Severity::debug,
                                    PayloadKind::object};

}  // namespace

std::string StatsRest::_statUrl(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                const std::string& statId) {
    // The ids go in as they are, each as one segment: the transport percent-encodes the finished URL.
    const std::string member = std::to_string(memberNo);
    std::string url;
    url.reserve(host.size() + gameId.size() + member.size() + statId.size() + 40);
    url.append(host).append("/stats/v2.0/service/");
    transport::appendSegment(url, gameId);
    url.append("/member/").append(member).append("/");
    transport::appendSegment(url, statId);
    return url;
}

bool StatsRest::refusesUrl(const std::string& host, const std::string& gameId,
                           const std::string& statId) const noexcept {
    // The rest of _statUrl (its words and the member number) holds none of what is refused.
    return UrlRefusal().host(host).segment(gameId).segment(statId).refused();
}

RequestOptions StatsRest::_requestOptions(const std::string& url, std::int32_t method, const std::string& accessToken,
                                         std::string body) {
    RequestOptions options = serviceRequestOptions(ServiceQueue::stats, method, accessToken, std::move(body));
    // A stat's requests keep the game's order across a set: a set is sent once the set before it of
    // that stat ended, so the service applies them in the game's order, and a get reads what the sets
    // before it stored. A set made while another waits takes its place (the newest value wins, both
    // answered alike): a stat set every frame costs one set on its way and one waiting. The transport
    // orders them by the stat the service reads in the URL, however it is spelt.
    options.orderKey = url;
    options.orderRole = method == 1 ? OrderRole::write : OrderRole::read;
    // A set sets a value: sent twice it sets the same, and no later set goes before it ended. It may
    // travel on a kept connection, costing its round trip and no handshake.
    options.resendable = true;
    // A set is what the game set: it goes after UnInit, and the process's exit waits for it.
    options.awaitedAtExit = method == 1;
    return options;
}

bool StatsRest::GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                        const std::string& statId, const std::string& accessToken, GetStatCallback onSuccess,
                        ErrorClosure onError) {
    std::string url = _statUrl(host, gameId, memberNo, statId);
    LOG_DEBUG << "    URL: " << url;
    RequestOptions options = _requestOptions(url, 0, accessToken, std::string());
    restful_.Request(std::move(url), std::move(options),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetStatResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

bool StatsRest::SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                        const std::string& statId, std::int32_t value, const std::string& accessToken,
                        SetStatCallback onSuccess, ErrorClosure onError) {
    std::string url = _statUrl(host, gameId, memberNo, statId);
    LOG_DEBUG << "    URL: " << url;
    RequestOptions options = _requestOptions(url, 1, accessToken, "{\"value\":" + std::to_string(value) + "}");
    restful_.Request(std::move(url), std::move(options),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->SetStatResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

void StatsRest::GetStatResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const GetStatCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetStat, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            StatResult result = _parseGetStat(payload);
            return [&onSuccess, result] { onSuccess(true, result); };
        },
        onError);
}

void StatsRest::SetStatResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const SetStatCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kSetStat, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            StatValueResult result = _parseSetStat(payload);
            return [&onSuccess, result] { onSuccess(true, result); };
        },
        onError);
}

StatResult StatsRest::_parseGetStat(const web::json::value& payload) {
    const PayloadReader reader(payload);
    // Owned from the start, so a member of the wrong type further down frees the texts made so far.
    StatResult result = makeStatResult();
    OrlixPCStat& stat = result.get();

    const PayloadReader fullId = reader.object("stats_full_id");
    stat.statFullId.serviceId = dupWideText(fullId.wideText("service_id"));
    stat.statFullId.statId = dupCString(fullId.text("stats_id"));
    stat.memberNo = reader.uint64("member_no");
    stat.currentValue = reader.int32("current_value");
    // Read as a signed 64-bit number, kept in the record's 64-bit field as it is.
    stat.updatedAt = static_cast<std::uint64_t>(reader.int64("updated_at"));

    LOG_DEBUG << "    <OrlixPCStat> stats_full_id.service_id: " << stat.statFullId.serviceId
              << ", stats_full_id.stats_id: " << stat.statFullId.statId
              << ", member_no: " << std::uint64_t{stat.memberNo}
              << ", current_value: " << std::int32_t{stat.currentValue}
              << ", updated_at: " << std::uint64_t{stat.updatedAt};
    return result;
}

StatValueResult StatsRest::_parseSetStat(const web::json::value& payload) {
    const PayloadReader reader(payload);
    StatValueResult result = makeStatValueResult();
    OrlixPCStatValue& value = result.get();

    value.currentValue = reader.int32("current_value");
    value.updated = reader.boolean("updated");
    value.errorMessage = dupCString(reader.text("error_message"));

    LOG_DEBUG << "    <OrlixPCStatValue> current_value: " << std::int32_t{value.currentValue}
              << ", updated: " << (value.updated ? "true" : "false")
              << ", error_message: " << value.errorMessage;
    return result;
}

}  // namespace sdk
