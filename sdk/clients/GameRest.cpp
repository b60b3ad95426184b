#include "sdk/clients/GameRest.h"

#include <cpprest/json.h>

#include <optional>
#include <utility>

#include "sdk/base/Utf8.h"
#include "sdk/log/Log.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kGameClient{"GameRest", "game", ORLIX_PC_RESULT_GAME_HTTP_ERROR,
                                    ORLIX_PC_RESULT_GAME_RESPONSE_ERROR};
constexpr ServiceOperation kSetPlaytime =
    valueObjectOperation(&kGameClient, ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME, "- parseSetPlaytime");

// An answer's verdict (GameService.h) and, for an accepted one, its "value" member when it is an object.
struct Judged {
    ReportVerdict verdict = ReportVerdict::unknown;
    std::optional<web::json::value> record;
};

Judged judge(const HttpResponse& response, const std::exception_ptr& failure) noexcept {
    Judged out;
    try {
        if (failure) {
            if (Restful::wasNeverSent(failure)) out.verdict = ReportVerdict::neverSent;
            return out;
        }
        if (response.status >= 400 && response.status < 500) {
            out.verdict = ReportVerdict::refused;
            return out;
        }
        // A 5xx may come from a gateway after the service took the report; other statuses tell nothing.
        if (response.status < 200 || response.status >= 300) return out;
        // Only a code read from a well-formed envelope tells what the service did.
        if (!Util::isValidUtf8(response.body)) return out;
        web::json::value envelope = web::json::value::parse(response.body);
        if (!envelope.is_object()) return out;
        const std::optional<long long> code = ServiceAnswer::integerCode(envelope, kSetPlaytime.codeKey);
        if (!code) return out;
        if (*code != kSetPlaytime.expectedCode) {
            out.verdict = ReportVerdict::refused;
            return out;
        }
        out.verdict = ReportVerdict::accepted;
        if (envelope.has_field(kSetPlaytime.valueKey) && envelope.at(kSetPlaytime.valueKey).is_object()) {
            out.record = std::move(envelope.at(kSetPlaytime.valueKey));
        }
    } catch (...) {
        // An answer that cannot be read tells nothing (an accepted one stays accepted, without its record).
    }
    return out;
}

// Runs the request's closures as the verdict says (GameRest.h).
void handle(const Judged& judged, const HttpResponse& response, const std::exception_ptr& failure,
            const GameService::SetPlaytimeCallback& onSuccess, const ErrorClosure& onError) noexcept {
    if (judged.verdict != ReportVerdict::accepted) {
        // The record every service makes of a failure; no answer that is not accepted carries a record.
        ServiceAnswer::handle(kSetPlaytime, response, failure, PayloadParser(), onError);
        return;
    }
    try {
        LOG_DEBUG << "    -" << kGameClient.logWord << " rest: response is " << response.status;
        std::optional<InternalPlaytime> record;
        if (judged.record) {
            LOG_INFO << "    " << kSetPlaytime.parseLog;
            try {
                record = GameRest::_parseSetPlaytime(*judged.record);
            } catch (const std::exception& e) {
                LOG_INFO << "    " << kGameClient.restName << ": accepted, its record unusable: " << e.what();
            }
        } else {
            LOG_INFO << "    " << kGameClient.restName << ": accepted without a record";
        }
        if (record && onSuccess) onSuccess(true, std::move(*record));
    } catch (const std::exception& e) {
        try {
            LOG_ERROR << "    " << kGameClient.restName << " result closure threw: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR << "    " << kGameClient.restName << " result closure threw";
        } catch (...) {
        }
    }
}

}  // namespace

std::string GameRest::_playtimeUrl(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                  const std::string& transactionId) {
    // Each text is encoded as one value, so none can end its value and start another parameter.
    const std::string url = host + "/game/v2.0/setgamelog?game_id=" + Restful::encodeComponent(gameId) +
                            "&play_time=" + std::to_string(playTime) +
                            "&transaction_id=" + Restful::encodeComponent(transactionId);
    LOG_DEBUG << "    URL: " << url;
    return url;
}

RequestOptions GameRest::_playtimeOptions(const std::string& accessToken) {
    RequestOptions options = serviceRequestOptions(ServiceQueue::playTime, 1, accessToken);
    // A write: never resent (see the header).
    options.resendable = false;
    return options;
}

bool GameRest::SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                           const std::string& transactionId, const std::string& accessToken,
                           SetPlaytimeCallback onSuccess, ErrorClosure onError) {
    restful_.RequestSync(_playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
                         [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                             const HttpResponse& response, std::exception_ptr failure) {
                             self->SetPlaytimeResponse(response, failure, onSuccess, onError);
                         });
    return true;
}

void GameRest::SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                const std::string& transactionId, const std::string& accessToken,
                                SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                                AnsweredClosure onAnswered) {
    restful_.Request(_playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError),
                      onAnswered = std::move(onAnswered)](const HttpResponse& response, std::exception_ptr failure) {
                         ReportVerdict verdict = ReportVerdict::unknown;
                         {
                             const Judged judged = judge(response, failure);
                             verdict = judged.verdict;
                             handle(judged, response, failure, onSuccess, [&onError, verdict](OrlixPCError error) {
                                 if (onError) onError(error, verdict);
                             });
                         }
                         if (onAnswered) onAnswered(verdict);
                     });
}

ReportVerdict GameRest::SetPlaytimeResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                            const SetPlaytimeCallback& onSuccess, const ErrorClosure& onError) noexcept {
    const Judged judged = judge(response, failure);
    handle(judged, response, failure, onSuccess, onError);
    return judged.verdict;
}

InternalPlaytime GameRest::_parseSetPlaytime(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalPlaytime record;
    record.game_name = reader.wideText("game_name");
    record.genre = reader.wideText("genre");
    record.game_no = reader.int64("game_no");
    record.play_time = reader.int32("play_time");
    record.last_play_date = reader.int64("last_play_date");
    record.game_id = reader.wideText("game_id");
    LOG_DEBUG << "    <InternalPlaytime> game_name : " << record.game_name << ", genre : " << record.genre
              << ", game_no : " << record.game_no << ", play_time : " << record.play_time
              << ", last_play_date : " << record.last_play_date << ", game_id : " << record.game_id;
    return record;
}

}  // namespace sdk
